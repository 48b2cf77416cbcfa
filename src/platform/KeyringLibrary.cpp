#include "platform/KeyringLibrary.h"

#ifdef CORVANTA_HAVE_KEYCHAIN

#include "platform/KeyringBus.h"
#include "platform/KeyringNoAutostart.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <dlfcn.h>

namespace KeyringLibrary {

namespace {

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

// Held for the whole of a job, and by a drop of the connection asked for
// from outside one: a connection dropped in the middle of a job would fail
// it. Never destroyed, like the owner.
QMutex& jobs()
{
    static QMutex* const mutex = new QMutex;
    return *mutex;
}

// Has the library's next call connect afresh; the caller holds jobs().
void disconnectLibrary()
{
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return;
    using Disconnect = void (*)();
    if (auto fn = reinterpret_cast<Disconnect>(::dlsym(lib, "secret_service_disconnect"))) fn();
    ::dlclose(lib);
}

// Runs one job on the worker thread and blocks the caller until it ends.
template <typename MakeJob>
Outcome runJob(MakeJob makeJob)
{
    Outcome out;
    KeyringNoAutostart::install();
    QObject* ctx = Worker::context();
    if (QThread::currentThread() == ctx->thread()) return out;
    QMutexLocker oneJob(&jobs());
    const int timeout = KeyringBasics::timeoutMs();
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
                disconnectLibrary();
            // A job that outlived the wait deletes itself when it ends.
            if (!out.finished && guard) QObject::disconnect(guard, nullptr, &loop, nullptr);
        },
        Qt::BlockingQueuedConnection);
    return out;
}

} // namespace

// The keyring library keeps its connection to the service (with a session
// opened by the daemon) for the life of the process. A restarted daemon
// knows nothing of that session, so the library's first call to it fails;
// and while the keyring is locked no call reaches the library at all, so
// the first read after an unlock was the one to fail. The connection is
// dropped before a call whenever the service's owner changed, and after any
// call that did not end well (a time-out too), so the next call connects
// afresh. Only touches the library when the keyring code has already loaded
// it.
void dropStaleConnection()
{
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return;
    ::dlclose(lib);
    // On the library's own thread, where its objects also take the service's
    // signals: dropped from another, one of them could go while in use.
    QMutexLocker noJob(&jobs());
    QObject* ctx = Worker::context();
    if (QThread::currentThread() == ctx->thread()) disconnectLibrary();
    else QMetaObject::invokeMethod(ctx, &disconnectLibrary, Qt::BlockingQueuedConnection);
}

void useConnectionTo(const QString& owner)
{
    LibraryOwner& last = libraryOwner();
    QMutexLocker lock(&last.mutex);
    if (owner == last.owner) return;
    dropStaleConnection();
    last.owner = owner;
}

Outcome readItem(const QString& service, const QString& account)
{
    return runJob([&] {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return job;
    });
}

Outcome writeItem(const QString& service, const QString& account, const QString& value)
{
    return runJob([&] {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(account);
        job->setTextData(value);
        return job;
    });
}

Outcome removeItem(const QString& service, const QString& account)
{
    return runJob([&] {
        auto* job = new QKeychain::DeletePasswordJob(service);
        job->setKey(account);
        return job;
    });
}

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
    if (!KeyringBus::serviceOwner()) return KeyringError::unavailable;
    const QString said = o.errorString.trimmed();
    return KeyringError(KeyringError::failed, said.isEmpty() ? refused : refused + QStringLiteral(": ") + said);
}

} // namespace KeyringLibrary

#endif
