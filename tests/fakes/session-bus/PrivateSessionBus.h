#pragma once

// Tests that talk to the session bus run on a private one, so they neither
// need a desktop nor disturb the user's. ensure() re-executes
// the test under dbus-run-session once; CORVANTA_PRIVATE_BUS marks the second
// run. Without dbus-run-session the test goes on and its bus cases skip.

#include "platform/Keyring.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusReply>
#include <QFile>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QtGlobal>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

// A secret as the Secret Service carries it: session, parameters, value,
// content type.
struct PlainSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};
Q_DECLARE_METATYPE(PlainSecret)

inline QDBusArgument& operator<<(QDBusArgument& a, const PlainSecret& s)
{
    a.beginStructure();
    a << s.session << s.parameters << s.value << s.contentType;
    a.endStructure();
    return a;
}

inline const QDBusArgument& operator>>(const QDBusArgument& a, PlainSecret& s)
{
    a.beginStructure();
    a >> s.session >> s.parameters >> s.value >> s.contentType;
    a.endStructure();
    return a;
}

namespace PrivateSessionBus {

inline bool active() { return qEnvironmentVariable("CORVANTA_PRIVATE_BUS") == QLatin1String("1"); }

inline void ensure(int argc, char** argv)
{
    if (active()) return;
    // Whatever the bus starts on demand (a keyring's password prompt) must
    // not find a display to open a window on.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (::access("/usr/bin/dbus-run-session", X_OK) != 0) return;
    ::setenv("CORVANTA_PRIVATE_BUS", "1", 1);
    std::vector<char*> args;
    args.push_back(const_cast<char*>("dbus-run-session"));
    args.push_back(const_cast<char*>("--"));
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/usr/bin/dbus-run-session", args.data());
    ::unsetenv("CORVANTA_PRIVATE_BUS"); // exec failed: run here, bus cases skip
}

// The unique process id of whoever owns a bus name, 0 when nobody does.
inline uint ownerPid(const QString& name)
{
    auto* iface = QDBusConnection::sessionBus().interface();
    if (!iface) return 0;
    const QDBusReply<uint> r = iface->servicePid(name);
    return r.isValid() ? r.value() : 0;
}

inline bool waitForName(const QString& name, bool present, int ms = 60000)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        auto* iface = QDBusConnection::sessionBus().interface();
        const QDBusReply<bool> r = iface ? iface->isServiceRegistered(name) : QDBusReply<bool>();
        if (r.isValid() && r.value() == present) return true;
        QThread::msleep(20);
    }
    return false;
}

// Starts (or replaces) gnome-keyring's Secret Service on the private bus with
// the login keyring unlocked by the password; the keyring lives in the test's
// own data folder. False when gnome-keyring is not installed.
inline bool startKeyring(const QByteArray& password = "test-password")
{
    if (!QFile::exists(QStringLiteral("/usr/bin/gnome-keyring-daemon"))) return false;
    QProcess p;
    p.start(QStringLiteral("/usr/bin/gnome-keyring-daemon"),
            {QStringLiteral("--replace"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!p.waitForStarted()) return false;
    p.write(password);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return false;
    return waitForName(QStringLiteral("org.freedesktop.secrets"), true);
}

// Locks the keyring that secrets go to by default, through the Secret
// Service's Lock call, as the desktop does when the session locks; reading
// it then needs the password, which nobody is there to type. False when no
// keyring runs or it did not end up locked.
inline bool lockKeyring()
{
    const QString service = QStringLiteral("org.freedesktop.secrets");
    const QString root = QStringLiteral("/org/freedesktop/secrets");
    QDBusMessage alias = QDBusMessage::createMethodCall(service, root, QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> collection = QDBusConnection::sessionBus().call(alias);
    if (!collection.isValid() || collection.value().path() == u"/") return false;
    QDBusMessage lock = QDBusMessage::createMethodCall(service, root, QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("Lock"));
    lock << QVariant::fromValue(QList<QDBusObjectPath>{collection.value()});
    if (QDBusConnection::sessionBus().call(lock).type() != QDBusMessage::ReplyMessage) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(service, collection.value().path(),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusReply<QDBusVariant> locked = QDBusConnection::sessionBus().call(get);
    return locked.isValid() && locked.value().variant().toBool();
}

// Unlocks the keyring that secrets go to by default with its password,
// through gnome-keyring's own call for that, as its prompt does once the
// user typed the password (no prompt window can open on the private bus).
// A keyring still busy with a prompt that was just dismissed may refuse or
// answer late: asked again until it is open, for a minute at most. False
// when it did not end up unlocked.
inline bool unlockKeyringOnce(const QByteArray& password)
{
    qDBusRegisterMetaType<PlainSecret>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    constexpr int callMs = 60000;
    const QString service = QStringLiteral("org.freedesktop.secrets");
    const QString root = QStringLiteral("/org/freedesktop/secrets");
    QDBusMessage alias = QDBusMessage::createMethodCall(service, root, QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> collection = bus.call(alias, QDBus::Block, callMs);
    if (!collection.isValid() || collection.value().path() == u"/") return false;
    // The password travels unencrypted, which the private bus allows.
    QDBusMessage open = QDBusMessage::createMethodCall(service, root, QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("OpenSession"));
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = bus.call(open, QDBus::Block, callMs);
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2) return false;
    PlainSecret secret{opened.arguments().at(1).value<QDBusObjectPath>(), {}, password, QStringLiteral("text/plain")};
    QDBusMessage unlock = QDBusMessage::createMethodCall(
        service, root, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"));
    unlock << QVariant::fromValue(collection.value()) << QVariant::fromValue(secret);
    if (bus.call(unlock, QDBus::Block, callMs).type() != QDBusMessage::ReplyMessage) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(service, collection.value().path(),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusReply<QDBusVariant> locked = bus.call(get, QDBus::Block, callMs);
    return locked.isValid() && !locked.value().variant().toBool();
}
inline bool unlockKeyring(const QByteArray& password = "test-password")
{
    QDeadlineTimer deadline(60000);
    while (!unlockKeyringOnce(password)) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(100);
    }
    return true;
}

// Kills the running Secret Service outright, as a crash would, and waits
// until the bus no longer names it as the owner. A call made meanwhile may
// already have had the bus start another one on demand.
inline bool killKeyring()
{
    const QString name = QStringLiteral("org.freedesktop.secrets");
    const uint pid = ownerPid(name);
    if (pid == 0) return false;
    ::kill(pid_t(pid), SIGKILL);
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (ownerPid(name) != pid) return true;
        QThread::msleep(20);
    }
    return false;
}

// Stops the running Secret Service (SIGSTOP), as a daemon that hangs is:
// it keeps its name and answers nothing. Its process id, 0 when none runs.
inline uint pauseKeyring()
{
    const uint pid = ownerPid(QStringLiteral("org.freedesktop.secrets"));
    if (pid != 0) ::kill(pid_t(pid), SIGSTOP);
    return pid;
}

// Lets a paused Secret Service go on (SIGCONT).
inline void resumeKeyring(uint pid)
{
    if (pid != 0) ::kill(pid_t(pid), SIGCONT);
}

// The keyring's short questions get a generous wait in tests: a live
// service that misses a 1 s question on a loaded machine counts as silent,
// and every keyring call then fails at once.
constexpr int generousProbeMs = 60000;
inline void useGenerousKeyringProbes() { Keyring::setProbeMs(generousProbeMs); }

// Why no case can use the real keyring here; empty when one can.
inline QString keyringUnusable()
{
#ifndef CORVANTA_HAVE_KEYCHAIN
    return QStringLiteral("built without the keyring library");
#else
    return active() ? QString() : QStringLiteral("no private session bus");
#endif
}

// The short wait the app uses, for a test that makes a service silent,
// until end() or the end of the scope.
class ShortKeyringProbes {
public:
    ShortKeyringProbes() { Keyring::setProbeMs(1000); }
    ~ShortKeyringProbes() { end(); }
    ShortKeyringProbes(const ShortKeyringProbes&) = delete;
    ShortKeyringProbes& operator=(const ShortKeyringProbes&) = delete;
    void end()
    {
        if (m_active) Keyring::setProbeMs(generousProbeMs);
        m_active = false;
    }

private:
    bool m_active = true;
};

} // namespace PrivateSessionBus

// QTEST_GUILESS_MAIN / QTEST_MAIN on a private session bus.
#define CORVANTA_DBUS_TEST_MAIN_IMPL(AppClass, TestObject)                                                    \
    int main(int argc, char** argv)                                                                       \
    {                                                                                                     \
        PrivateSessionBus::ensure(argc, argv);                                                            \
        PrivateSessionBus::useGenerousKeyringProbes();                                                    \
        AppClass app(argc, argv);                                                                         \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                          \
        TestObject tc;                                                                                    \
        QTEST_SET_MAIN_SOURCE_PATH                                                                        \
        return QTest::qExec(&tc, argc, argv);                                                             \
    }
#define CORVANTA_DBUS_TEST_GUILESS_MAIN(TestObject) CORVANTA_DBUS_TEST_MAIN_IMPL(QCoreApplication, TestObject)
#define CORVANTA_DBUS_TEST_MAIN(TestObject) CORVANTA_DBUS_TEST_MAIN_IMPL(QApplication, TestObject)
