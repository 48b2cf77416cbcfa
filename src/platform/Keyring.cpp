#include "platform/Keyring.h"
#include "platform/SessionBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QMutex>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <dlfcn.h>

#ifdef CORVANTA_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace Keyring {

namespace {

std::atomic<int> g_timeoutMs{10000};

#ifdef CORVANTA_HAVE_KEYCHAIN

// The keyring library answers through callbacks on the event loop of the
// thread that started the job; this thread runs that loop so callers do not
// have to spin their own.
class Worker {
public:
    static QObject* context()
    {
        static QMutex mutex;
        QMutexLocker lock(&mutex);
        if (!s_thread) {
            s_thread = new QThread;
            s_thread->setObjectName(QStringLiteral("corvanta-keyring"));
            s_context = new QObject;
            s_context->moveToThread(s_thread);
            QObject::connect(s_thread, &QThread::finished, s_context, &QObject::deleteLater);
            s_thread->start();
            qAddPostRoutine(&Worker::shutdown);
        }
        return s_context;
    }

private:
    static void shutdown()
    {
        if (!s_thread) return;
        s_thread->quit();
        s_thread->wait(5000);
        delete s_thread;
        s_thread = nullptr;
        s_context = nullptr;
    }

    static inline QThread* s_thread = nullptr;
    static inline QObject* s_context = nullptr;
};

// The keyring library keeps its connection to the service (with a session
// opened by the daemon) for the life of the process. A restarted daemon
// knows nothing of that session, so the library's first call to it fails;
// and while the keyring is locked no call reaches the library at all, so
// the first read after an unlock was the one to fail. The connection is
// dropped before a call whenever the service's owner changed, and after any
// call that did not end well (a time-out too), so the next call connects
// afresh. Only touches the library when the keyring code has already loaded
// it.
void dropStaleSecretServiceConnection()
{
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return;
    using Disconnect = void (*)();
    if (auto fn = reinterpret_cast<Disconnect>(::dlsym(lib, "secret_service_disconnect"))) fn();
    ::dlclose(lib);
}

const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");

// The unique name of the running Secret Service; none when nobody owns the
// name. Asks the bus itself, which never starts a service for this.
std::optional<QString> serviceOwner()
{
    QDBusConnection bus = SessionBus::connection();
    if (!bus.isConnected() || !bus.interface()) return std::nullopt;
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(kSecretsName);
    if (!owner.isValid() || owner.value().isEmpty()) return std::nullopt;
    return owner.value();
}

// The owner the library's connection was last used with.
QMutex g_ownerMutex;
QString g_libraryOwner;

struct Outcome {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
    QString errorString;
    bool finished = false;
};

// Runs one job on the worker thread and blocks the caller until it ends.
template <typename MakeJob>
Outcome runJob(MakeJob makeJob)
{
    Outcome out;
    QObject* ctx = Worker::context();
    if (QThread::currentThread() == ctx->thread()) return out;
    const int timeout = g_timeoutMs.load();
    QMetaObject::invokeMethod(
        ctx,
        [&out, &makeJob, timeout] {
            QKeychain::Job* job = makeJob();
            job->setAutoDelete(true);
            QEventLoop loop;
            QPointer<QKeychain::Job> guard(job);
            QObject::connect(job, &QKeychain::Job::finished, &loop, [&out, &loop](QKeychain::Job* j) {
                out.error = j->error();
                out.errorString = j->errorString();
                if (auto* r = qobject_cast<QKeychain::ReadPasswordJob*>(j)) out.data = r->binaryData();
                out.finished = true;
                loop.quit();
            });
            QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
            job->start();
            if (!out.finished) loop.exec();
            if (!out.finished || (out.error != QKeychain::NoError && out.error != QKeychain::EntryNotFound))
                dropStaleSecretServiceConnection();
            // A job that outlived the wait deletes itself when it ends.
            if (!out.finished && guard) QObject::disconnect(guard, nullptr, &loop, nullptr);
        },
        Qt::BlockingQueuedConnection);
    return out;
}

// The keyring library reports a locked keyring as "no such item". Asked
// after a miss: is the keyring it writes to there and open? Absent when the
// service cannot be asked.
std::optional<bool> defaultCollectionUsable()
{
    QDBusConnection bus = SessionBus::connection();
    if (!bus.isConnected()) return std::nullopt;
    const QString& service = kSecretsName;
    QDBusMessage alias = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias.setAutoStartService(false);
    alias << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> path = bus.call(alias, QDBus::Block, g_timeoutMs.load());
    if (!path.isValid()) return std::nullopt;
    if (path.value().path() == u"/") return true; // no keyring yet: nothing can be stored in it
    QDBusMessage get = QDBusMessage::createMethodCall(service, path.value().path(),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setAutoStartService(false);
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusReply<QDBusVariant> locked = bus.call(get, QDBus::Block, g_timeoutMs.load());
    if (!locked.isValid()) return std::nullopt;
    return !locked.value().variant().toBool();
}

// `refused`: what the service refused, e.g. "the keyring refused the write".
KeyringError mapError(const Outcome& o, const QString& refused)
{
    switch (o.error) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser: return KeyringError::accessDenied;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return KeyringError::unavailable;
    default: break;
    }
    // The service went away during the call.
    if (!serviceOwner()) return KeyringError::unavailable;
    const QString said = o.errorString.trimmed();
    return KeyringError(KeyringError::failed, said.isEmpty() ? refused : refused + QStringLiteral(": ") + said);
}

#endif

} // namespace

bool isAvailable()
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    QDBusConnection bus = SessionBus::connection();
    if (!bus.isConnected() || !bus.interface()) return false;
    const QDBusReply<bool> r = bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
    return r.isValid() && r.value();
#else
    return false;
#endif
}

#ifdef CORVANTA_HAVE_KEYCHAIN
namespace {
// Before each call. The keyring library would have the bus start a service
// that is not running (which then asks for its password in a window of its
// own), and unlocks a locked keyring on its own through the service's
// password prompt. Only the user's click on "Unlock…" may raise that
// prompt: both are refused here instead, at once.
std::optional<KeyringError> refusedBeforeCall()
{
    const std::optional<QString> owner = serviceOwner();
    if (!owner) return KeyringError(KeyringError::unavailable);
    {
        QMutexLocker lock(&g_ownerMutex);
        if (*owner != g_libraryOwner) {
            dropStaleSecretServiceConnection();
            g_libraryOwner = *owner;
        }
    }
    const std::optional<bool> usable = defaultCollectionUsable();
    if (usable == std::optional<bool>(false)) return KeyringError(KeyringError::accessDenied);
    if (!usable && !serviceOwner()) return KeyringError(KeyringError::unavailable);
    return std::nullopt;
}
} // namespace
#endif

std::expected<std::optional<QString>, KeyringError> read(const QString& service, const QString& account)
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    if (const auto refused = refusedBeforeCall()) return std::unexpected(*refused);
    const Outcome o = runJob([&] {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (!o.finished) return std::unexpected(KeyringError::timedOut);
    if (o.error == QKeychain::EntryNotFound) {
        const auto usable = defaultCollectionUsable();
        if (!usable || !*usable) dropStaleSecretServiceConnection();
        if (!usable && !serviceOwner()) return std::unexpected(KeyringError::unavailable);
        if (!usable)
            return std::unexpected(
                KeyringError(KeyringError::failed, QStringLiteral("the keyring did not say whether it is locked")));
        if (!*usable) return std::unexpected(KeyringError::accessDenied);
        return std::optional<QString>();
    }
    if (o.error != QKeychain::NoError)
        return std::unexpected(mapError(o, QStringLiteral("the keyring refused the read")));
    // Bytes that are not UTF-8 are no text of ours.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(o.data);
    if (utf8.hasError()) return std::optional<QString>();
    return std::optional<QString>(text);
#else
    Q_UNUSED(service);
    Q_UNUSED(account);
    return std::unexpected(KeyringError::unavailable);
#endif
}

std::expected<void, KeyringError> write(const QString& service, const QString& account, const QString& value)
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    if (const auto refused = refusedBeforeCall()) return std::unexpected(*refused);
    const Outcome o = runJob([&] {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(account);
        job->setTextData(value);
        return job;
    });
    if (!o.finished) return std::unexpected(KeyringError::timedOut);
    if (o.error != QKeychain::NoError)
        return std::unexpected(mapError(o, QStringLiteral("the keyring refused the write")));
    return {};
#else
    Q_UNUSED(service);
    Q_UNUSED(account);
    Q_UNUSED(value);
    return std::unexpected(KeyringError::unavailable);
#endif
}

std::expected<void, KeyringError> remove(const QString& service, const QString& account)
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    if (const auto refused = refusedBeforeCall()) return std::unexpected(*refused);
    const Outcome o = runJob([&] {
        auto* job = new QKeychain::DeletePasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (!o.finished) return std::unexpected(KeyringError::timedOut);
    if (o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound) return {};
    return std::unexpected(mapError(o, QStringLiteral("the keyring refused the removal")));
#else
    Q_UNUSED(service);
    Q_UNUSED(account);
    return std::unexpected(KeyringError::unavailable);
#endif
}

std::optional<bool> isLocked()
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    const std::optional<bool> usable = defaultCollectionUsable();
    if (!usable) return std::nullopt;
    return !*usable;
#else
    return std::nullopt;
#endif
}

void setTimeoutMs(int ms) { g_timeoutMs.store(ms); }

QString errorText(const KeyringError& e)
{
    switch (e.kind) {
    case KeyringError::unavailable: return QStringLiteral("no keyring service is running");
    case KeyringError::accessDenied: return QStringLiteral("the keyring is locked");
    case KeyringError::failed:
        return e.detail.isEmpty() ? QStringLiteral("the keyring answered with an error") : e.detail;
    case KeyringError::timedOut: return QStringLiteral("the keyring did not answer");
    }
    return QString();
}

} // namespace Keyring
