/*
 * Starts throwaway IMAP servers for tests, along with the tools they need. makeAuthority runs
 * openssl to produce a CA and a signed server key pair; Dovecot::start and ScriptedIMAP::start
 * both take that Authority, and clients trust Authority::certificates(). Dovecot picks a port with
 * freePort, writes a configuration holding it, runs the daemon in the foreground and polls the
 * port with waitForListener, whereas ScriptedIMAP lets its script choose the port and reads it
 * back from a file. endWithParent ties each child to the test process, and run is the common way
 * to call openssl, chown and doveadm.
 */
#pragma once

// IMAP servers for the email suites and benchmark, all on 127.0.0.1 over
// TLS with certificates made at run time: a real Dovecot with a generated
// maildir, and a scripted server (scripted-imap-server beside this file)
// for what Dovecot will not do.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <optional>

#include <csignal>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace MailServers {

// Built from the compile-time source folder; ScriptedIMAP::start runs this file with python3.
inline QString scriptedServerPath()
{
    return QStringLiteral(CORVANTA_SOURCE_DIR "/tests/fakes/imap/scripted-imap-server");
}

// Returns the exit code, or -1 when the program fails to start within 60 s, runs past 120 s (it is
// then killed and reaped) or crashes. Only standard output is captured, and only when out is
// given.
inline int run(const QString& program, const QStringList& args, const QString& cwd = QString(), QByteArray* out = nullptr)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(program, args);
    if (!p.waitForStarted(60000)) return -1;
    // Programs that read standard input see end of file at once instead of waiting out the
    // timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out) *out = p.readAllStandardOutput();
    // A crash maps to -1, so callers that compare with 0 count it as failure.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A certificate authority and a server certificate it signed for 127.0.0.1
// and localhost, made with openssl in `dir`.
struct Authority {
    QString caCert;
    QString serverCert;
    QString serverKey;

    // Loads the CA certificate from its PEM file for a client to add as a trusted root; an
    // unreadable file gives an empty list.
    QList<QSslCertificate> certificates() const { return QSslCertificate::fromPath(caCert); }
};

// Writes dir/name-ca.pem, -ca.key, -server.key, -server.csr, -ext.cnf and -server.pem; any openssl
// step that exits non-zero, or a failed write of the extension file, yields nullopt. Keys are
// unencrypted P-256 (-nodes), so the servers read them without a passphrase, and both certificates
// last 2 days.
inline std::optional<Authority> makeAuthority(const QString& dir, const QString& name)
{
    QDir().mkpath(dir);
    const QString openssl = QStringLiteral("/usr/bin/openssl");
    const QString p = dir + u'/' + name;
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // req -x509 makes the self-signed CA certificate in one step.
    if (run(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                         + QStringList{QStringLiteral("-keyout"), p + QStringLiteral("-ca.key"), QStringLiteral("-out"),
                                       p + QStringLiteral("-ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                       QStringLiteral("-subj"), QStringLiteral("/CN=") + name + QStringLiteral(" test CA")})
        != 0)
        return std::nullopt;
    // A fresh server key and a signing request with common name 127.0.0.1.
    if (run(openssl, QStringList{QStringLiteral("req")} + ec
                         + QStringList{QStringLiteral("-keyout"), p + QStringLiteral("-server.key"), QStringLiteral("-out"),
                                       p + QStringLiteral("-server.csr"), QStringLiteral("-subj"),
                                       QStringLiteral("/CN=127.0.0.1")})
        != 0)
        return std::nullopt;
    QFile ext(p + QStringLiteral("-ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly)
        || ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                     "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
               < 0)
        return std::nullopt;
    ext.close();
    // The CA signs the request with those extensions; -CAcreateserial writes a serial file next to
    // the CA.
    if (run(openssl, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), p + QStringLiteral("-server.csr"),
                      QStringLiteral("-CA"), p + QStringLiteral("-ca.pem"), QStringLiteral("-CAkey"),
                      p + QStringLiteral("-ca.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                      p + QStringLiteral("-server.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                      QStringLiteral("-extfile"), ext.fileName()})
        != 0)
        return std::nullopt;
    return Authority{p + QStringLiteral("-ca.pem"), p + QStringLiteral("-server.pem"), p + QStringLiteral("-server.key")};
}

// A server started here goes when the test goes, however it ends.
inline void endWithParent(QProcess& p, int signal)
{
    // The modifier runs in the child between fork and exec; PR_SET_PDEATHSIG sends the signal when
    // the thread that started the child exits.
    p.setChildProcessModifier([signal] { ::prctl(PR_SET_PDEATHSIG, signal); });
}

// A port nobody listens on at the moment.
inline quint16 freePort()
{
    // Port 0 lets the system choose; the probe closes on return, freeing the port for the server.
    // Returns 0 when listening fails.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

inline bool waitForListener(quint16 port, int ms)
{
    // Tries a fresh connection each round, waiting up to 200 ms plus a 20 ms pause, until one
    // succeeds or the deadline passes.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200)) return true;
        QThread::msleep(20);
    }
    return false;
}

// Dovecot on 127.0.0.1 serving one user's maildir, with its own
// configuration, run and state folders. Its tree is under the system's
// temporary folder and open to other users: when run as root, Dovecot reads
// the mail as the user "nobody" (it never serves mail as root).
class Dovecot {
public:
    static bool available()
    {
        // Lets suites skip when the daemon or its admin tool is absent.
        return QFile::exists(QStringLiteral("/usr/sbin/dovecot")) && QFile::exists(QStringLiteral("/usr/bin/doveadm"));
    }

    Dovecot(QString user, QString password) : m_user(std::move(user)), m_password(std::move(password))
    {
        // QTemporaryDir creates a folder open only to its owner, so it is widened to 0755 for the
        // other users Dovecot runs as; cur, new and tmp form the maildir layout.
        m_root = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvanta-dovecot-XXXXXX"));
        ::chmod(QFile::encodeName(m_root->path()).constData(), 0755);
        for (const char* d : {"run", "state", "mail/Maildir/cur", "mail/Maildir/new", "mail/Maildir/tmp"})
            QDir().mkpath(path(QString::fromLatin1(d)));
    }

    // Stops the daemon first; m_root then removes the whole tree.
    ~Dovecot() { stop(); }

    QString path(const QString& rel) const { return m_root->path() + u'/' + rel; }
    QString maildir() const { return path(QStringLiteral("mail/Maildir")); }
    quint16 port() const { return m_port; }
    QString logText() const
    {
        QFile f(path(QStringLiteral("dovecot.log")));
        // Empty when the log does not exist yet.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Message `index` (server order follows it) with its arrival time.
    bool addMessage(int index, const QByteArray& raw, qint64 arrivalSecs)
    {
        // Index 3 gives "1000000003.M3P1.corvanta:2,": a maildir name in cur with an empty flag
        // list, so the message starts with no flags.
        const QString name = QStringLiteral("%1.M%2P1.corvanta:2,").arg(1000000000 + index).arg(index);
        const QString file = maildir() + QStringLiteral("/cur/") + name;
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(raw) != raw.size()) return false;
        f.close();
        // Sets both access and modification time to arrivalSecs; a short write or a failed utime
        // returns false.
        struct utimbuf t{time_t(arrivalSecs), time_t(arrivalSecs)};
        return ::utime(QFile::encodeName(file).constData(), &t) == 0;
    }

    bool start(const Authority& authority)
    {
        // Up to three tries, each with a new port and a configuration rewritten for it; a failed
        // configuration write ends at once without retrying.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = freePort();
            if (!writeConfig(authority)) return false;
            m_process = std::make_unique<QProcess>();
            m_process->setProcessChannelMode(QProcess::MergedChannels);
            endWithParent(*m_process, SIGTERM);
            // -F keeps the daemon in the foreground so QProcess tracks it; -c points it at this
            // instance's own configuration.
            m_process->start(QStringLiteral("/usr/sbin/dovecot"), {QStringLiteral("-F"), QStringLiteral("-c"), config()});
            if (m_process->waitForStarted(60000) && waitForListener(m_port, 60000)) return true;
            // Clears the failed process before the next try.
            stop();
        }
        return false;
    }

    void stop()
    {
        // Returns at once without a process, so the destructor after an explicit stop does
        // nothing.
        if (!m_process) return;
        // SIGTERM first, allowing 10 s; then SIGKILL with 5 more.
        m_process->terminate();
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }

    // "doveadm index": the mailbox indexed once, before anything is timed.
    bool index() { return doveadm({QStringLiteral("index"), QStringLiteral("-u"), m_user, QStringLiteral("INBOX")}); }

    // The flags of every message, one entry each, in mailbox order.
    std::optional<QStringList> flags()
    {
        QByteArray out;
        if (!doveadm({QStringLiteral("fetch"), QStringLiteral("-u"), m_user, QStringLiteral("flags"),
                      QStringLiteral("mailbox"), QStringLiteral("INBOX"), QStringLiteral("all")},
                     &out))
            return std::nullopt;
        QStringList list;
        // A line "flags: \Seen" yields "\Seen": the six-character prefix is cut and the rest
        // trimmed; nullopt when doveadm fails.
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("flags:")) list << QString::fromUtf8(line.mid(6).trimmed());
        return list;
    }

private:
    QString config() const { return path(QStringLiteral("dovecot.conf")); }

    bool doveadm(const QStringList& args, QByteArray* out = nullptr)
    {
        // -c makes doveadm use this instance's configuration instead of the system one.
        return run(QStringLiteral("/usr/bin/doveadm"), QStringList{QStringLiteral("-c"), config()} + args, QString(), out)
            == 0;
    }

    bool writeConfig(const Authority& authority)
    {
        QString internalUser, loginUser, chroot;
        uint mailUid = ::getuid(), mailGid = ::getgid();
        // As root, Dovecot's packaged users run the internal and login processes and the mail tree
        // is chowned to nobody (root's own ids stay when nobody is missing); otherwise every role
        // uses the current user and chroot is blanked, since an unprivileged process cannot
        // chroot.
        if (::geteuid() == 0) {
            // Dovecot's own users from its package; mail read as nobody.
            internalUser = QStringLiteral("dovecot");
            loginUser = QStringLiteral("dovenull");
            if (const passwd* nobody = ::getpwnam("nobody")) {
                mailUid = nobody->pw_uid;
                mailGid = nobody->pw_gid;
            }
            if (run(QStringLiteral("/bin/chown"), {QStringLiteral("-R"), QStringLiteral("%1:%2").arg(mailUid).arg(mailGid),
                                                  path(QStringLiteral("mail"))})
                != 0)
                return false;
        } else {
            const passwd* me = ::getpwuid(::getuid());
            if (!me) return false;
            internalUser = loginUser = QString::fromLocal8Bit(me->pw_name);
            chroot = QStringLiteral("  chroot =\n");
        }
        QFile pw(path(QStringLiteral("passwd")));
        if (!pw.open(QIODevice::WriteOnly)) return false;
        // One passwd-file line, e.g. user u with password p gives "u:{PLAIN}p".
        pw.write(m_user.toUtf8() + ":{PLAIN}" + m_password.toUtf8() + '\n');
        pw.close();
        // The first arg call fills %1 to %8 and each later one the lowest marker left, %9 to %13,
        // every occurrence of a marker at once (%3 and %13 appear twice). Only the imaps listener
        // gets a port; the plain imap and stats listeners get port 0. The home is the mail folder,
        // so ~/Maildir resolves to maildir().
        const QString conf = QStringLiteral(
                                 "base_dir = %1\nstate_dir = %2\nlog_path = %3\ninfo_log_path = %3\n"
                                 "protocols = imap\nlisten = 127.0.0.1\nssl = required\n"
                                 "ssl_cert = <%4\nssl_key = <%5\ndisable_plaintext_auth = no\n"
                                 "default_internal_user = %6\ndefault_login_user = %7\nfirst_valid_uid = 1\n"
                                 "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u %8\n}\n"
                                 "userdb {\n  driver = static\n  args = uid=%9 gid=%10 home=%11\n}\n"
                                 "mail_location = maildir:~/Maildir\n"
                                 "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                                 "  inet_listener imaps {\n    port = %12\n    ssl = yes\n  }\n%13}\n"
                                 "service stats {\n  inet_listener http {\n    port = 0\n  }\n}\n"
                                 "service anvil {\n%13}\n")
                                 .arg(path(QStringLiteral("run")), path(QStringLiteral("state")),
                                      path(QStringLiteral("dovecot.log")), authority.serverCert, authority.serverKey,
                                      internalUser, loginUser, path(QStringLiteral("passwd")))
                                 .arg(mailUid)
                                 .arg(mailGid)
                                 .arg(path(QStringLiteral("mail")))
                                 .arg(m_port)
                                 .arg(chroot);
        QFile f(config());
        if (!f.open(QIODevice::WriteOnly)) return false;
        // Rewritten on every start attempt, since the port inside it changes.
        f.write(conf.toUtf8());
        return true;
    }

    QString m_user;
    QString m_password;
    std::unique_ptr<QTemporaryDir> m_root;
    // Null whenever no daemon is running.
    std::unique_ptr<QProcess> m_process;
    // 0 until start picks a port.
    quint16 m_port = 0;
};

// The scripted server: one scenario per connection, read from a file the
// test rewrites.
class ScriptedIMAP {
public:
    ScriptedIMAP(QString dir, QString address, QString password)
        : m_dir(std::move(dir)), m_address(std::move(address)), m_password(std::move(password))
    {
        // Holds the port, scenario and log files shared with the script.
        QDir().mkpath(m_dir);
    }

    ~ScriptedIMAP()
    {
        // Killed outright rather than terminated; waits up to 5 s.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool start(const Authority& authority, double lingerSecs = 20)
    {
        // A scenario exists before the first connection, and the old port file is removed so the
        // wait below sees only the one this run writes.
        setScenario(QStringLiteral("normal"));
        QFile::remove(portFile());
        // The script's errors appear in the test output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // SIGKILL on parent death, where Dovecot gets SIGTERM.
        endWithParent(m_process, SIGKILL);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {scriptedServerPath(), QStringLiteral("--cert"), authority.serverCert, QStringLiteral("--key"),
                         authority.serverKey, QStringLiteral("--port-file"), portFile(), QStringLiteral("--scenario-file"),
                         m_dir + QStringLiteral("/scenario"), QStringLiteral("--log"), logFile(),
                         QStringLiteral("--address"), m_address, QStringLiteral("--password"), m_password,
                         QStringLiteral("--linger"), QString::number(lingerSecs)});
        if (!m_process.waitForStarted(60000)) return false;
        QDeadlineTimer deadline(120000);
        while (!deadline.hasExpired() && !QFile::exists(portFile())) QThread::msleep(20);
        QFile f(portFile());
        if (!f.open(QIODevice::ReadOnly)) return false;
        // Text that does not parse as a number gives 0, and start returns false.
        m_port = quint16(f.readAll().toUInt());
        return m_port != 0;
    }

    quint16 port() const { return m_port; }

    void setScenario(const QString& name)
    {
        QFile f(m_dir + QStringLiteral("/scenario"));
        // Opening for writing truncates, so the file holds only the new name; a failed open is
        // ignored.
        if (f.open(QIODevice::WriteOnly)) f.write(name.toUtf8());
    }

    // Every LOGIN line received and a "connection" line per connection.
    QStringList log() const
    {
        QFile f(logFile());
        // Empty when no log exists yet; blank lines are dropped.
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    QString portFile() const { return m_dir + QStringLiteral("/port"); }
    QString logFile() const { return m_dir + QStringLiteral("/log"); }

    QString m_dir;
    QString m_address;
    QString m_password;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace MailServers
