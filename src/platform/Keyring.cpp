#include "platform/Keyring.h"
#include "platform/KeyringUnlock.h"
#include "platform/SessionBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <dlfcn.h>

#ifdef CORVANTA_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace Keyring {

namespace {

std::atomic<int> g_timeoutMs{10000};
std::atomic<int> g_probeMs{1000};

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

// Why a service counts as silent: it left a short question unanswered, or
// a call of the keyring library.
enum class Silence { question, library };

// The unique names of the services that left a question or a call
// unanswered. A unique name is never given out twice, so a mark made or
// checked with an owner looked up a while ago cannot touch the service
// running now. Allocated once and never destroyed: the askers' thread may
// still mark an owner while exit() runs the static destructors.
struct SilentOwners {
    QMutex mutex;
    QHash<QString, Silence> owners;
    std::function<void()> handler;
    bool proberArranged = false;
};

SilentOwners& silentOwners()
{
    static SilentOwners* const owners = new SilentOwners;
    return *owners;
}

void markSilent(const QString& owner, Silence why)
{
    SilentOwners& s = silentOwners();
    std::function<void()> handler;
    bool arrangeProber = false;
    {
        QMutexLocker lock(&s.mutex);
        const auto known = s.owners.find(owner);
        if (known != s.owners.end()) {
            // An unanswered library call outweighs an unanswered question.
            if (why == Silence::library) *known = Silence::library;
            return;
        }
        s.owners.insert(owner, why);
        handler = s.handler;
        arrangeProber = !handler && !s.proberArranged;
        if (arrangeProber) s.proberArranged = true;
    }
    if (handler) {
        handler();
    } else if (arrangeProber) {
        // Whoever asked first, the service is asked again later: the one
        // that does so is made on the main thread, and is told then.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] { (void)KeyringUnlocked::shared(); }, Qt::QueuedConnection);
    }
}

// Whether `owner`, the service running now, is a silent one.
bool silentNow(const QString& owner)
{
    SilentOwners& s = silentOwners();
    QMutexLocker lock(&s.mutex);
    return s.owners.contains(owner);
}

std::optional<Silence> silenceOf(const QString& owner)
{
    SilentOwners& s = silentOwners();
    QMutexLocker lock(&s.mutex);
    const auto known = s.owners.constFind(owner);
    if (known == s.owners.cend()) return std::nullopt;
    return *known;
}

bool endSilence(const QString& owner)
{
    SilentOwners& s = silentOwners();
    QMutexLocker lock(&s.mutex);
    return s.owners.remove(owner);
}

// One short question to the service, which `owner` runs now. No answer in
// time marks it silent. `answered` tells whether the service itself sent
// the reply: an error made up on this side (no reply, a lost connection) or
// by the bus is no word from it.
std::expected<QDBusMessage, KeyringError> ask(QDBusMessage message, const QString& owner, bool* answered = nullptr)
{
    if (answered) *answered = false;
    QDBusConnection bus = SessionBus::connection();
    if (!bus.isConnected()) return std::unexpected(KeyringError::unavailable);
    message.setAutoStartService(false);
    const QDBusMessage reply = bus.call(message, QDBus::Block, std::min(g_probeMs.load(), g_timeoutMs.load()));
    if (answered) *answered = reply.type() == QDBusMessage::ReplyMessage
                              || (reply.type() == QDBusMessage::ErrorMessage && reply.service() == owner);
    if (reply.type() == QDBusMessage::ReplyMessage) return reply;
    switch (QDBusError(reply).type()) {
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut: markSilent(owner, Silence::question); return std::unexpected(KeyringError::timedOut);
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected: return std::unexpected(KeyringError::unavailable);
    default: break;
    }
    return std::unexpected(KeyringError(KeyringError::failed, reply.errorMessage()));
}

std::expected<QString, KeyringError> askDefaultCollection(const QString& owner, bool* answered = nullptr)
{
    QDBusMessage alias = QDBusMessage::createMethodCall(kSecretsName, QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const auto reply = ask(alias, owner, answered);
    if (!reply) return std::unexpected(reply.error());
    const QDBusReply<QDBusObjectPath> path(*reply);
    if (!path.isValid()) return std::unexpected(KeyringError(KeyringError::failed));
    return path.value().path();
}

// The keyring library reports a locked keyring as "no such item". Asked
// before a call and after a miss: is the keyring it writes to there and
// open?
std::expected<bool, KeyringError> defaultCollectionUsable(const QString& owner)
{
    const auto path = askDefaultCollection(owner);
    if (!path) return std::unexpected(path.error());
    if (*path == u"/") return true; // no keyring yet: nothing can be stored in it
    QDBusMessage get = QDBusMessage::createMethodCall(kSecretsName, *path,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const auto reply = ask(get, owner);
    if (!reply) return std::unexpected(reply.error());
    const QDBusReply<QDBusVariant> locked(*reply);
    if (!locked.isValid()) return std::unexpected(KeyringError(KeyringError::failed));
    return !locked.value().variant().toBool();
}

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

// The keyring library talks to the service over GLib's own connection to
// the session bus, and its messages let the bus start a service that is not
// running. A call of the library still under way when its service went away
// (one that never answered, say) would have the bus start a keyring daemon,
// which may ask for its password in a window of its own. A filter on that
// connection makes every message to the service carry the flag that forbids
// starting one, and points a request to start the service at a name that no
// service provides.
class StartForbidder {
public:
    static void install()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            // GLib would launch a bus of its own when none is configured.
            if (!SessionBus::isConfigured()) return;
            static StartForbidder self;
            if (!self.resolve()) return;
            void* bus = self.busGetSync(2 /* session */, nullptr, nullptr);
            // Kept for the life of the process: the library uses this one.
            if (bus) self.addFilter(bus, &StartForbidder::filter, &self, nullptr);
        });
    }

private:
    bool resolve()
    {
        void* gio = ::dlopen("libgio-2.0.so.0", RTLD_LAZY);
        void* gobject = ::dlopen("libgobject-2.0.so.0", RTLD_LAZY);
        void* glib = ::dlopen("libglib-2.0.so.0", RTLD_LAZY);
        if (!gio || !gobject || !glib) return false;
        const auto get = [](void* lib, const char* name, auto& fn) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        return get(gio, "g_bus_get_sync", busGetSync) && get(gio, "g_dbus_connection_add_filter", addFilter)
               && get(gio, "g_dbus_message_get_message_type", messageType)
               && get(gio, "g_dbus_message_get_destination", destination)
               && get(gio, "g_dbus_message_get_member", member) && get(gio, "g_dbus_message_get_arg0", arg0)
               && get(gio, "g_dbus_message_get_flags", flags) && get(gio, "g_dbus_message_set_flags", setFlags)
               && get(gio, "g_dbus_message_set_body", setBody) && get(gio, "g_dbus_message_copy", copy)
               && get(glib, "g_variant_new", variantNew) && get(glib, "g_error_free", errorFree)
               && get(gobject, "g_object_unref", unref);
    }

    static void* filter(void*, void* message, int incoming, void* data)
    {
        auto* self = static_cast<StartForbidder*>(data);
        constexpr int methodCall = 1;
        constexpr int noAutoStart = 1 << 1;
        if (incoming || self->messageType(message) != methodCall) return message;
        const char* to = self->destination(message);
        if (!to) return message;
        const bool toService = std::strcmp(to, "org.freedesktop.secrets") == 0;
        const bool startsService = !toService && std::strcmp(to, "org.freedesktop.DBus") == 0
                                   && self->member(message)
                                   && std::strcmp(self->member(message), "StartServiceByName") == 0
                                   && self->arg0(message)
                                   && std::strcmp(self->arg0(message), "org.freedesktop.secrets") == 0;
        if (toService && (self->flags(message) & noAutoStart)) return message;
        if (!toService && !startsService) return message;
        void* error = nullptr;
        void* changed = self->copy(message, &error);
        if (!changed) {
            if (error) self->errorFree(error);
            return message;
        }
        self->unref(message);
        if (toService) self->setFlags(changed, self->flags(changed) | noAutoStart);
        else self->setBody(changed, self->variantNew("(su)", "org.corvanta.keyring.never-started", 0u));
        return changed;
    }

    void* (*busGetSync)(int, void*, void**) = nullptr;
    unsigned (*addFilter)(void*, void* (*)(void*, void*, int, void*), void*, void (*)(void*)) = nullptr;
    int (*messageType)(void*) = nullptr;
    const char* (*destination)(void*) = nullptr;
    const char* (*member)(void*) = nullptr;
    const char* (*arg0)(void*) = nullptr;
    int (*flags)(void*) = nullptr;
    void (*setFlags)(void*, int) = nullptr;
    void (*setBody)(void*, void*) = nullptr;
    void* (*copy)(void*, void**) = nullptr;
    void* (*variantNew)(const char*, ...) = nullptr;
    void (*errorFree)(void*) = nullptr;
    void (*unref)(void*) = nullptr;
};

// The owner the library's connection was last used with; never destroyed,
// like the silent owners.
struct LibraryOwner {
    QMutex mutex;
    QString owner;
};

LibraryOwner& libraryOwner()
{
    static LibraryOwner* const last = new LibraryOwner;
    return *last;
}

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
    StartForbidder::install();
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
// prompt: both are refused here instead, at once. So is a call to a service
// that is silent, or turns out so now. `owner` is set to the service asked.
std::optional<KeyringError> refusedBeforeCall(QString& owner, bool evenIfSilent = false)
{
    const std::optional<QString> running = serviceOwner();
    if (!running) return KeyringError(KeyringError::unavailable);
    owner = *running;
    if (!evenIfSilent && silentNow(owner)) return KeyringError(KeyringError::timedOut);
    {
        LibraryOwner& last = libraryOwner();
        QMutexLocker lock(&last.mutex);
        if (owner != last.owner) {
            dropStaleSecretServiceConnection();
            last.owner = owner;
        }
    }
    const auto usable = defaultCollectionUsable(owner);
    if (usable) return *usable ? std::nullopt : std::optional<KeyringError>(KeyringError::accessDenied);
    if (usable.error().kind == KeyringError::timedOut) return usable.error();
    if (usable.error().kind == KeyringError::unavailable || !serviceOwner())
        return KeyringError(KeyringError::unavailable);
    // It answered, with an error: the library's call says more.
    return std::nullopt;
}

// A library call that got no answer in its time leaves the service silent.
KeyringError unanswered(const QString& owner)
{
    markSilent(owner, Silence::library);
    return KeyringError::timedOut;
}
} // namespace
#endif

std::expected<std::optional<QString>, KeyringError> read(const QString& service, const QString& account)
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    QString owner;
    if (const auto refused = refusedBeforeCall(owner)) return std::unexpected(*refused);
    const Outcome o = runJob([&] {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (!o.finished) return std::unexpected(unanswered(owner));
    if (o.error == QKeychain::EntryNotFound) {
        const auto usable = defaultCollectionUsable(owner);
        if (!usable || !*usable) dropStaleSecretServiceConnection();
        if (!usable && usable.error().kind == KeyringError::timedOut) return std::unexpected(usable.error());
        if (!usable && (usable.error().kind == KeyringError::unavailable || !serviceOwner()))
            return std::unexpected(KeyringError::unavailable);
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
    QString owner;
    if (const auto refused = refusedBeforeCall(owner)) return std::unexpected(*refused);
    const Outcome o = runJob([&] {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(account);
        job->setTextData(value);
        return job;
    });
    if (!o.finished) return std::unexpected(unanswered(owner));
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
    QString owner;
    if (const auto refused = refusedBeforeCall(owner)) return std::unexpected(*refused);
    const Outcome o = runJob([&] {
        auto* job = new QKeychain::DeletePasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (!o.finished) return std::unexpected(unanswered(owner));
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
    const std::optional<QString> owner = serviceOwner();
    if (!owner || silentNow(*owner)) return std::nullopt;
    const auto usable = defaultCollectionUsable(*owner);
    if (!usable) return std::nullopt;
    return !*usable;
#else
    return std::nullopt;
#endif
}

std::expected<QString, KeyringError> defaultCollection()
{
    const std::optional<QString> owner = serviceOwner();
    if (!owner) return std::unexpected(KeyringError::unavailable);
    if (silentNow(*owner)) return std::unexpected(KeyringError::timedOut);
    return askDefaultCollection(*owner);
}

bool isSilent()
{
    const std::optional<QString> owner = serviceOwner();
    return owner && silentNow(*owner);
}

ProbeOutcome probeSilentService()
{
    const std::optional<QString> owner = serviceOwner();
    if (!owner) return ProbeOutcome::notSilent;
    const std::optional<Silence> why = silenceOf(*owner);
    if (!why) return ProbeOutcome::notSilent;
    bool answered = false;
    // An error the service sent is an answer too; one made up on this side
    // or by the bus is not.
    (void)askDefaultCollection(*owner, &answered);
    if (!answered) return ProbeOutcome::silent;
    // A service that answers the questions but left the library's call
    // unanswered is silent until it answers one of those.
    if (*why == Silence::library) return ProbeOutcome::answersQuestionsOnly;
    return endSilence(*owner) ? ProbeOutcome::answered : ProbeOutcome::notSilent;
}

bool answersLibraryCall()
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread());
    // The same questions as before any call (which also keep a locked
    // keyring from raising its prompt), asked of a silent service too.
    QString owner;
    if (refusedBeforeCall(owner, true)) return false;
    // Through the library, as every read is: an item nobody stores.
    const Outcome o = runJob([] {
        auto* job = new QKeychain::ReadPasswordJob(QStringLiteral("corvanta.keyring-check"));
        job->setKey(QStringLiteral("none"));
        return job;
    });
    if (!o.finished) {
        markSilent(owner, Silence::library);
        return false;
    }
    const bool answered = o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound;
    if (answered) endSilence(owner);
    return answered;
#else
    return false;
#endif
}

void setSilentHandler(std::function<void()> handler)
{
    SilentOwners& s = silentOwners();
    bool anySilent = false;
    {
        QMutexLocker lock(&s.mutex);
        s.handler = std::move(handler);
        anySilent = s.handler && !s.owners.isEmpty();
        handler = s.handler;
    }
    // A service that fell silent before anyone listened is asked again too.
    if (anySilent) handler();
}

void setTimeoutMs(int ms) { g_timeoutMs.store(ms); }

void setProbeMs(int ms) { g_probeMs.store(ms); }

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
