#pragma once

// SMTP servers for the sender's suite, on 127.0.0.1 over implicit TLS with
// certificates made at run time (MailServers::makeAuthority): the npm
// smtp-server package (tests/peers/smtp-server.mjs), which records each
// session as one JSON line, and a scripted server (scripted-smtp-server
// beside this file) for what that package will not do.

#include "fakes/imap/MailServers.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <csignal>

namespace SMTPServers {

inline QString peersDir() { return QStringLiteral(CORVANTA_SOURCE_DIR "/tests/peers"); }

// How long a server may take to start listening: node or python on a loaded
// machine, while the test waits for nothing else.
inline constexpr int kStartMs = 120000;

inline quint16 waitForPortFile(const QString& file, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && !QFile::exists(file)) QThread::msleep(20);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return quint16(f.readAll().trimmed().toUInt());
}

// The smtp-server package with AUTH LOGIN for one user.
class PeerSMTP {
public:
    // Without eightBitMime the server's EHLO reply does not offer 8BITMIME.
    PeerSMTP(QString dir, QString user, QString password, bool eightBitMime = true)
        : m_dir(std::move(dir)), m_user(std::move(user)), m_password(std::move(password)), m_eightBitMime(eightBitMime)
    {
    }

    ~PeerSMTP()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    static bool installed() { return QFile::exists(peersDir() + QStringLiteral("/node_modules/smtp-server/package.json")); }

    bool start(const MailServers::Authority& authority)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        MailServers::endWithParent(m_process, SIGKILL);
        m_process.start(QStringLiteral("/usr/bin/env"),
                        {QStringLiteral("node"), peersDir() + QStringLiteral("/smtp-server.mjs"), QStringLiteral("--cert"),
                         authority.serverCert, QStringLiteral("--key"), authority.serverKey, QStringLiteral("--port-file"),
                         m_dir + QStringLiteral("/port"), QStringLiteral("--log"), logFile(), QStringLiteral("--user"),
                         m_user, QStringLiteral("--password"), m_password, QStringLiteral("--hide-8bitmime"),
                         m_eightBitMime ? QStringLiteral("0") : QStringLiteral("1")});
        if (!m_process.waitForStarted(60000)) return false;
        m_port = waitForPortFile(m_dir + QStringLiteral("/port"), kStartMs);
        return m_port != 0;
    }

    quint16 port() const { return m_port; }

    // Every session recorded so far, oldest first.
    QList<QJsonObject> sessions() const
    {
        QList<QJsonObject> out;
        QFile f(logFile());
        if (!f.open(QIODevice::ReadOnly)) return out;
        // Only whole lines: the peer may be in the middle of appending one.
        QList<QByteArray> lines = f.readAll().split('\n');
        lines.removeLast();
        for (const QByteArray& line : std::as_const(lines))
            if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
        return out;
    }

    // Waits until `count` sessions are recorded: a minute at least, whatever
    // the caller asks, as it fails only when they never come.
    bool waitForSessions(qsizetype count, int ms) const
    {
        QDeadlineTimer deadline(std::max(ms, 60000));
        while (sessions().size() < count) {
            if (deadline.hasExpired()) return false;
            QThread::msleep(20);
        }
        return true;
    }

private:
    QString logFile() const { return m_dir + QStringLiteral("/log"); }

    QString m_dir;
    QString m_user;
    QString m_password;
    bool m_eightBitMime;
    QProcess m_process;
    quint16 m_port = 0;
};

// The scripted server: one scenario per connection, read from a file the
// test rewrites.
class ScriptedSMTP {
public:
    explicit ScriptedSMTP(QString dir) : m_dir(std::move(dir)) {}

    ~ScriptedSMTP()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool start(const MailServers::Authority& authority, double lingerSecs = 30)
    {
        setScenario(QStringLiteral("normal"));
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        MailServers::endWithParent(m_process, SIGKILL);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(CORVANTA_SOURCE_DIR "/tests/fakes/smtp/scripted-smtp-server"),
                         QStringLiteral("--cert"), authority.serverCert, QStringLiteral("--key"), authority.serverKey,
                         QStringLiteral("--port-file"), m_dir + QStringLiteral("/port"),
                         QStringLiteral("--scenario-file"), m_dir + QStringLiteral("/scenario"), QStringLiteral("--log"),
                         logFile(), QStringLiteral("--linger"), QString::number(lingerSecs)});
        if (!m_process.waitForStarted(60000)) return false;
        m_port = waitForPortFile(m_dir + QStringLiteral("/port"), kStartMs);
        return m_port != 0;
    }

    quint16 port() const { return m_port; }

    void setScenario(const QString& name)
    {
        QFile f(m_dir + QStringLiteral("/scenario"));
        if (f.open(QIODevice::WriteOnly)) f.write(name.toUtf8());
    }

    // "connection", "C: <line>" per line received, "closed".
    QStringList log() const
    {
        QFile f(logFile());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    void clearLog() { QFile::remove(logFile()); }

private:
    QString logFile() const { return m_dir + QStringLiteral("/log"); }

    QString m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace SMTPServers
