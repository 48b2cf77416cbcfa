#pragma once

// Counts the method calls one connection makes on the private session bus,
// as the bus sees them: dbus-monitor watches the connection's unique name,
// and a marker call (a NameHasOwner query for a name nobody owns) closes
// each stretch, so what lies between two marks is exactly what the code
// under test sent.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

class BusCallMonitor {
public:
    explicit BusCallMonitor(const QDBusConnection& watched) : m_bus(watched) {}

    ~BusCallMonitor()
    {
        if (m_monitor.state() != QProcess::NotRunning) {
            m_monitor.kill();
            m_monitor.waitForFinished(2000);
        }
    }

    // Starts dbus-monitor and waits until it sees the connection's calls.
    bool start()
    {
        if (!QFile::exists(QStringLiteral("/usr/bin/dbus-monitor"))) return false;
        m_monitor.start(QStringLiteral("/usr/bin/dbus-monitor"),
                        {QStringLiteral("--session"),
                         QStringLiteral("type='method_call',sender='%1'").arg(m_bus.baseService())});
        if (!m_monitor.waitForStarted(60000)) return false;
        // Calls made before the monitor is in place are never seen: mark
        // until one mark shows up.
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            const QString token = sendMark();
            if (readUntil(token, QDeadlineTimer(200))) {
                m_seen.clear();
                return true;
            }
        }
        return false;
    }

    // "interface.member" of every call since the previous mark, in order.
    QStringList callsSinceLastMark()
    {
        const QString token = sendMark();
        if (!readUntil(token, QDeadlineTimer(60000))) return {QStringLiteral("(monitor lost the mark)")};
        QStringList calls;
        for (const QString& call : std::as_const(m_seen))
            if (!call.startsWith(QStringLiteral("mark:"))) calls << call;
        m_seen.clear();
        return calls;
    }

private:
    QString sendMark()
    {
        const QString token = QStringLiteral("org.corvanta.test.mark%1").arg(++m_marks);
        m_bus.interface()->isServiceRegistered(token);
        return token;
    }

    // Collects calls until the mark with this token has been seen.
    bool readUntil(const QString& token, const QDeadlineTimer& deadline)
    {
        for (;;) {
            while (m_monitor.canReadLine()) {
                const QString line = QString::fromUtf8(m_monitor.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("method call "))) {
                    const QString iface = field(line, QStringLiteral("interface="));
                    const QString member = field(line, QStringLiteral("member="));
                    m_seen << iface + u'.' + member;
                } else if (line.startsWith(QStringLiteral("string \"org.corvanta.test.mark"))) {
                    // The argument of the NameHasOwner just recorded: a mark.
                    if (!m_seen.isEmpty()) m_seen.last() = QStringLiteral("mark:") + line;
                    if (line == QStringLiteral("string \"%1\"").arg(token)) return true;
                }
            }
            if (deadline.hasExpired()) return false;
            m_monitor.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(100, deadline.remainingTime()))));
        }
    }

    static QString field(const QString& line, const QString& key)
    {
        const qsizetype at = line.indexOf(key);
        if (at < 0) return QString();
        const qsizetype from = at + key.size();
        qsizetype to = line.indexOf(u';', from);
        const qsizetype space = line.indexOf(u' ', from);
        if (to < 0 || (space >= 0 && space < to)) to = space;
        return line.mid(from, to < 0 ? -1 : to - from);
    }

    QDBusConnection m_bus;
    QProcess m_monitor;
    QStringList m_seen;
    int m_marks = 0;
};
