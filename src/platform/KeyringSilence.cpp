#include "platform/KeyringSilence.h"
#include "platform/KeyringBus.h"
#include "platform/KeyringLibrary.h"
#include "platform/SessionBus.h"
#include "platform/WhenFinished.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QMutex>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>

namespace {

using Cause = KeyringSilence::Cause;

std::atomic<int> g_retryMs{30000};
std::atomic<int> g_followMs{5000};

// The unique names of the services that left a question or a call
// unanswered. Allocated once and never destroyed: the askers' thread may
// still mark an owner while exit() runs the static destructors.
struct SilentOwners {
    QMutex mutex;
    QHash<QString, Cause> owners;
    std::function<void()> handler;
    bool proberArranged = false;
    // The service whose default keyring was last found locked or missing;
    // empty when none is held closed.
    QString closedOwner;
    // Held closed for having no default keyring, rather than locked.
    bool closedMissing = false;
};

SilentOwners& silentOwners()
{
    static SilentOwners* const owners = new SilentOwners;
    return *owners;
}

std::optional<Cause> causeOf(const QString& owner)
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

enum class ProbeOutcome {
    notSilent,            // none runs, or the one running is not silent
    silent,               // still no answer
    answered,             // it answered, and no longer counts as silent
    answersQuestionsOnly, // it answered, but it left a library call
                          // unanswered: only an answered one ends that
};

// Asks a silent service the short question again, ignoring that it is
// silent. Off the main thread.
ProbeOutcome probeSilentService()
{
    const std::optional<QString> owner = KeyringBus::serviceOwner();
    if (!owner) return ProbeOutcome::notSilent;
    const std::optional<Cause> why = causeOf(*owner);
    if (!why) return ProbeOutcome::notSilent;
    bool answered = false;
    // An error the service sent is an answer too; one made up on this side
    // or by the bus is not.
    (void)KeyringBus::defaultCollection(*owner, &answered);
    if (!answered) return ProbeOutcome::silent;
    // A service that answers the questions but left the library's call
    // unanswered is silent until it answers one of those.
    if (*why == Cause::library) return ProbeOutcome::answersQuestionsOnly;
    return endSilence(*owner) ? ProbeOutcome::answered : ProbeOutcome::notSilent;
}

// Reads, through the keyring library, an item nobody stores from the
// service running now, silent or not, waiting as long as any call; true
// when it answered, and then it no longer counts as silent. Unanswered
// marks it silent. A locked keyring is not asked (its prompt would open).
// Never on the main thread.
bool answersLibraryCall()
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread());
    // The same questions as before any call (which also keep a locked
    // keyring from raising its prompt), asked of a silent service too.
    QString owner;
    if (KeyringSilence::refusedBeforeCall(owner, true)) return false;
    // Through the library, as every read is: an item nobody stores.
    const KeyringLibrary::Outcome o =
        KeyringLibrary::readItem(QStringLiteral("corvanta.keyring-check"), QStringLiteral("none"));
    if (!o.finished) {
        KeyringSilence::mark(owner, Cause::library);
        return false;
    }
    const bool answered = o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound;
    if (answered) endSilence(owner);
    return answered;
#else
    return false;
#endif
}

// Questions to the keyring that may wait on a service that does not answer
// run here, one at a time, never on the main thread.
QThreadPool& askers()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        // A question under way ends before the bus connection goes.
        qAddPostRoutine([] { askers().waitForDone(); });
        return p;
    }();
    return *pool;
}

// Calls of the keyring library made to learn whether a service answers
// them, which may wait the whole time-out of a call: one at a time, beside
// the short questions, never on the main thread.
QThreadPool& callers()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        // Not waited for to its end: the keyring's own thread ends the call
        // as the application quits.
        qAddPostRoutine([] { callers().waitForDone(1000); });
        return p;
    }();
    return *pool;
}

} // namespace

void KeyringSilence::mark(const QString& owner, Cause why)
{
    SilentOwners& s = silentOwners();
    std::function<void()> handler;
    bool arrangeProber = false;
    {
        QMutexLocker lock(&s.mutex);
        const auto known = s.owners.find(owner);
        if (known != s.owners.end()) {
            // An unanswered library call outweighs an unanswered question.
            if (why == Cause::library) *known = Cause::library;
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
            QMetaObject::invokeMethod(app, [] { (void)KeyringSilence::shared(); }, Qt::QueuedConnection);
    }
}

bool KeyringSilence::isMarked(const QString& owner)
{
    SilentOwners& s = silentOwners();
    QMutexLocker lock(&s.mutex);
    return s.owners.contains(owner);
}

std::expected<KeyringBus::CollectionState, KeyringError> KeyringSilence::collectionState(const QString& owner)
{
    const auto state = KeyringBus::defaultCollectionState(owner);
    if (!state) {
        if (state.error().kind == KeyringError::timedOut) {
            mark(owner, Cause::question);
            return state;
        }
        if (state.error().kind == KeyringError::unavailable || !KeyringBus::serviceOwner())
            return std::unexpected(KeyringError::unavailable);
        return state;
    }
    const bool closed = *state != KeyringBus::CollectionState::open;
    bool changed = false;
    {
        SilentOwners& s = silentOwners();
        QMutexLocker lock(&s.mutex);
        if (closed) {
            changed = s.closedOwner != owner;
            s.closedOwner = owner;
            s.closedMissing = *state == KeyringBus::CollectionState::missing;
        } else if (s.closedOwner == owner) {
            s.closedOwner.clear();
            changed = true;
        }
    }
    // Followed, and told, on the main thread.
    if (changed) {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [closed] { KeyringSilence::shared().closedChanged(closed); },
                                      Qt::QueuedConnection);
    }
    return state;
}

std::optional<KeyringError> KeyringSilence::refusedBeforeCall(QString& owner, bool evenIfSilent)
{
    const std::optional<QString> running = KeyringBus::serviceOwner();
    if (!running) return KeyringError(KeyringError::unavailable);
    owner = *running;
    if (!evenIfSilent && isMarked(owner)) return KeyringError(KeyringError::timedOut);
#ifdef CORVANTA_HAVE_KEYCHAIN
    KeyringLibrary::useConnectionTo(owner);
#endif
    const auto state = collectionState(owner);
    if (!state) {
        // It answered, with an error: the library's call says more.
        if (state.error().kind == KeyringError::failed) return std::nullopt;
        return state.error();
    }
    switch (*state) {
    case KeyringBus::CollectionState::open: return std::nullopt;
    case KeyringBus::CollectionState::locked: return KeyringError(KeyringError::accessDenied);
    case KeyringBus::CollectionState::missing: return KeyringError(KeyringError::noDefaultCollection);
    }
    return std::nullopt;
}

std::optional<bool> KeyringSilence::isLocked()
{
    const std::optional<QString> owner = KeyringBus::serviceOwner();
    if (!owner || isMarked(*owner)) return std::nullopt;
    const auto state = collectionState(*owner);
    // No keyring at all is not one to unlock.
    if (!state || *state == KeyringBus::CollectionState::missing) return std::nullopt;
    return *state == KeyringBus::CollectionState::locked;
}

bool KeyringSilence::heldWithoutDefaultCollection()
{
    SilentOwners& s = silentOwners();
    QMutexLocker lock(&s.mutex);
    return !s.closedOwner.isEmpty() && s.closedMissing;
}

void KeyringSilence::setHandler(std::function<void()> handler)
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

KeyringSilence& KeyringSilence::shared()
{
    static KeyringSilence* instance = new KeyringSilence;
    return *instance;
}

KeyringSilence::KeyringSilence()
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &KeyringSilence::probeAgain);
    connect(&m_follow, &QTimer::timeout, this, &KeyringSilence::askClosedAgain);
    // A service that did not answer is asked again later, off this thread.
    setHandler([this] {
        QMetaObject::invokeMethod(
            this, [this] { if (!m_retry.isActive()) m_retry.start(g_retryMs.load()); }, Qt::QueuedConnection);
    });
    QDBusConnection bus = SessionBus::connection();
    if (!bus.isConnected()) return;
    // A keyring made or unlocked by another program, where the service
    // says so.
    for (const QString& signal : {QStringLiteral("CollectionCreated"), QStringLiteral("CollectionChanged")})
        bus.connect(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                    QStringLiteral("org.freedesktop.Secret.Service"), signal, this, SLOT(askClosedAgain()));
    auto* owner = new QDBusServiceWatcher(QStringLiteral("org.freedesktop.secrets"), bus,
                                          QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                // A restarted service that is open already has nothing to
                // ask: what could not be read before is read now.
                tell(!newOwner.isEmpty());
            });
}

void KeyringSilence::tell(bool running)
{
    if (!running) {
        emit keyringChanged(false);
        return;
    }
    // Everyone told that it is open reads through the keyring library on
    // the main thread: a call of the library is answered here first.
    whenFinished(QtConcurrent::run(&callers(),
                                   [] {
                                       return KeyringSilence::isLocked() == std::optional<bool>(false)
                                              && answersLibraryCall();
                                   }),
                 this, [this](const FutureOutcome<bool>& open) { emit keyringChanged(open && *open); });
}

void KeyringSilence::probeAgain()
{
    whenFinished(QtConcurrent::run(&askers(), [] { return probeSilentService(); }), this,
                 [this](const FutureOutcome<ProbeOutcome>& outcome) {
                     switch (outcome.value_or(ProbeOutcome::silent)) {
                     case ProbeOutcome::answered: tell(true); return;
                     // Replaced or gone: the owner watcher has told already.
                     case ProbeOutcome::notSilent: return;
                     case ProbeOutcome::answersQuestionsOnly: callLibrary(); break;
                     case ProbeOutcome::silent: break;
                     }
                     // Still silent: again later.
                     m_retry.start(g_retryMs.load());
                 });
}

void KeyringSilence::callLibrary()
{
    // One call at a time: the questions go on being asked meanwhile.
    if (m_callingLibrary) return;
    m_callingLibrary = true;
    whenFinished(QtConcurrent::run(&callers(), [] { return answersLibraryCall(); }), this,
                 [this](const FutureOutcome<bool>& answered) {
                     m_callingLibrary = false;
                     if (!answered || !*answered) return;
                     m_retry.stop();
                     emit keyringChanged(true);
                 });
}

void KeyringSilence::askLocked(QObject* context, std::function<void(std::optional<bool>)> done)
{
    whenFinished(QtConcurrent::run(&askers(), [] { return isLocked(); }), context,
                 [done = std::move(done)](const FutureOutcome<std::optional<bool>>& locked) {
                     done(locked.value_or(std::nullopt));
                 });
}

void KeyringSilence::setRetryMs(int ms)
{
    g_retryMs.store(ms);
    KeyringSilence& self = shared();
    if (self.m_retry.isActive()) self.m_retry.start(ms);
}

void KeyringSilence::setFollowMs(int ms)
{
    g_followMs.store(ms);
    KeyringSilence& self = shared();
    if (self.m_follow.isActive()) self.m_follow.start(ms);
}

void KeyringSilence::closedChanged(bool closed)
{
    if (closed) {
        if (!m_follow.isActive()) m_follow.start(g_followMs.load());
        return;
    }
    m_follow.stop();
    emit keyringChanged(true);
}

void KeyringSilence::askIfClosed() { askClosedAgain(); }

void KeyringSilence::askClosedAgain()
{
    {
        SilentOwners& s = silentOwners();
        QMutexLocker lock(&s.mutex);
        if (s.closedOwner.isEmpty()) {
            m_follow.stop();
            return;
        }
    }
    // One at a time; asked once more after it when asked meanwhile.
    if (m_askingClosed) {
        m_askClosedAgain = true;
        return;
    }
    m_askingClosed = true;
    whenFinished(QtConcurrent::run(&askers(),
                                   [] {
                                       SilentOwners& s = silentOwners();
                                       const std::optional<QString> owner = KeyringBus::serviceOwner();
                                       {
                                           QMutexLocker lock(&s.mutex);
                                           // Gone or replaced: the owner watcher tells of
                                           // the one running now.
                                           if (!owner || *owner != s.closedOwner) {
                                               s.closedOwner.clear();
                                               return;
                                           }
                                       }
                                       // A silent one is asked by the probes.
                                       if (isMarked(*owner)) return;
                                       // Found open: told through closedChanged.
                                       (void)collectionState(*owner);
                                   }),
                 this, [this] {
                     m_askingClosed = false;
                     if (!m_askClosedAgain) return;
                     m_askClosedAgain = false;
                     askClosedAgain();
                 });
}

void KeyringSilence::unlockedByUser()
{
    {
        SilentOwners& s = silentOwners();
        QMutexLocker lock(&s.mutex);
        s.closedOwner.clear();
    }
    m_follow.stop();
    emit keyringChanged(true);
}
