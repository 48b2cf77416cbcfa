#pragma once

// What the private session bus carries to the Secret Service, as the bus
// itself saw it: dbus-monitor writes every message in wire form, so that
// each one's header (sender, destination, member, and the flag that forbids
// the bus to start a service for it) can be read. A mark (a NameHasOwner
// query for a name nobody owns) ends each stretch, so that what lies between
// two marks is exactly what was sent meanwhile.

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QtEndian>

class SecretServiceTraffic {
public:
    static constexpr int methodCall = 1;
    static constexpr int error = 3;
    static constexpr int noAutoStart = 0x2;

    struct Message {
        int type = 0;
        int flags = 0;
        QString sender;
        QString destination;
        QString interface;
        QString member;
        QString arg0; // the first argument, when it is a text
        bool mayStartService() const { return type == methodCall && !(flags & noAutoStart); }
        QString call() const { return interface + u'.' + member; }
    };

    ~SecretServiceTraffic()
    {
        if (m_monitor.state() != QProcess::NotRunning) {
            m_monitor.kill();
            m_monitor.waitForFinished(2000);
        }
    }

    // Starts watching; true once the monitor sees what is sent.
    bool start()
    {
        if (!QFile::exists(QStringLiteral("/usr/bin/dbus-monitor"))) return false;
        m_monitor.start(QStringLiteral("/usr/bin/dbus-monitor"), {QStringLiteral("--session"), QStringLiteral("--binary")});
        if (!m_monitor.waitForStarted(60000)) return false;
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired())
            if (readUntilMark(QDeadlineTimer(200))) return true;
        return false;
    }

    // Every message since the previous mark.
    QList<Message> sinceLastMark()
    {
        if (!readUntilMark(QDeadlineTimer(60000))) return {Message{0, 0, {}, {}, {}, QStringLiteral("(mark lost)"), {}}};
        QList<Message> out;
        out.swap(m_stretch);
        return out;
    }

    // The calls sent to the Secret Service's name or to `owner` (its unique
    // name), "interface.member" each. Left out: the property loads that
    // GLib's proxies of the keyring library send by themselves whenever the
    // name gets a new owner, which nothing waits for.
    static QStringList callsTo(const QList<Message>& messages, const QString& owner = QString())
    {
        QStringList calls;
        for (const Message& m : messages)
            if (m.type == methodCall && (m.destination == service() || (!owner.isEmpty() && m.destination == owner))
                && m.call() != QStringLiteral("org.freedesktop.DBus.Properties.GetAll"))
                calls << m.call();
        return calls;
    }

    static QString service() { return QStringLiteral("org.freedesktop.secrets"); }

private:
    // Sends a mark and reads until it shows; what came before it is kept.
    bool readUntilMark(const QDeadlineTimer& deadline)
    {
        const QString token = QStringLiteral("org.corvanta.test.trafficmark%1").arg(++m_marks);
        QDBusConnection::sessionBus().interface()->isServiceRegistered(token);
        for (;;) {
            m_buffer += m_monitor.readAllStandardOutput();
            while (auto m = next()) {
                if (m->member == u"NameHasOwner" && m->arg0.startsWith(QStringLiteral("org.corvanta.test.trafficmark"))) {
                    if (m->arg0 == token) return true;
                    continue;
                }
                m_stretch << *m;
            }
            if (deadline.hasExpired()) return false;
            m_monitor.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(100, deadline.remainingTime()))));
        }
    }

    // The next whole message of the buffer, taken off it.
    std::optional<Message> next()
    {
        if (m_buffer.size() < 16) return std::nullopt;
        const bool little = m_buffer[0] == 'l';
        const auto u32 = [&](qsizetype at) -> quint32 {
            const auto* p = reinterpret_cast<const uchar*>(m_buffer.constData() + at);
            return little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
        };
        const auto align = [](qsizetype at, int n) { return (at + n - 1) / n * n; };
        const quint32 bodyLength = u32(4);
        const quint32 fieldsLength = u32(12);
        const qsizetype bodyAt = align(16 + qsizetype(fieldsLength), 8);
        const qsizetype total = bodyAt + qsizetype(bodyLength);
        if (m_buffer.size() < total) return std::nullopt;
        Message m;
        m.type = uchar(m_buffer[1]);
        m.flags = uchar(m_buffer[2]);
        QByteArray signature;
        qsizetype at = 16;
        const qsizetype fieldsEnd = 16 + qsizetype(fieldsLength);
        while (at < fieldsEnd) {
            at = align(at, 8);
            if (at >= fieldsEnd) break;
            const int code = uchar(m_buffer[at]);
            const int sigLength = uchar(m_buffer[at + 1]);
            const char type = m_buffer[at + 2];
            at += 2 + sigLength + 1;
            if (type == 's' || type == 'o') {
                at = align(at, 4);
                const quint32 n = u32(at);
                const QString text = QString::fromUtf8(m_buffer.mid(at + 4, n));
                at += 4 + n + 1;
                if (code == 2) m.interface = text;
                if (code == 3) m.member = text;
                if (code == 6) m.destination = text;
                if (code == 7) m.sender = text;
            } else if (type == 'g') {
                const int n = uchar(m_buffer[at]);
                if (code == 8) signature = m_buffer.mid(at + 1, n);
                at += 1 + n + 1;
            } else {
                at = align(at, 4) + 4; // serials and counts
            }
        }
        if (signature.startsWith('s') && bodyLength >= 4)
            m.arg0 = QString::fromUtf8(m_buffer.mid(bodyAt + 4, u32(bodyAt)));
        m_buffer.remove(0, total);
        return m;
    }

    QProcess m_monitor;
    QByteArray m_buffer;
    QList<Message> m_stretch;
    int m_marks = 0;
};
