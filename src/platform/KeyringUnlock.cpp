/*
 * Asks the Secret Service to unlock its default keyring and reports how that went, through a
 * self-deleting object parented to the caller's context. request() first watches the service's
 * owner and starts a patience timer, both of which end the unlock. It then looks up the default
 * keyring and sends Unlock. unlockAnswered() either ends at once or calls Prompt on the prompt
 * object the service returned, and waits for its Completed signal in completed(). Every path ends
 * in finish(), which acts only once: it stops listening, schedules the object's deletion, runs
 * `done`, and on success tells KeyringSilence.
 */
#include "platform/KeyringUnlock.h"
#include "platform/Keyring.h"
#include "platform/KeyringSilence.h"
#include "platform/SessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QTimer>

#include <atomic>

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");

// Covers the whole unlock, including the user's time at the prompt. Each request reads it when it
// starts.
std::atomic<int> g_answerTimeoutMs{5 * 60 * 1000};

// Why a call to the service failed, for the user.
QString failureReason(const QDBusError& error)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown: return Keyring::errorText(KeyringError::unavailable);
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    // A service that gave no reply reads the same as an unlock nobody answered.
    case QDBusError::TimedOut: return KeyringUnlock::noAnswerText();
    default: break;
    }
    // Any other error is shown with the service's own words, when it gave any.
    const QString said = error.message().trimmed();
    return said.isEmpty() ? QStringLiteral("the keyring refused to unlock")
                          : QStringLiteral("the keyring refused to unlock: ") + said;
}

} // namespace

std::optional<bool> KeyringUnlock::isLocked() { return Keyring::isLocked(); }

// Only requests started afterwards use the new length.
void KeyringUnlock::setAnswerTimeoutMs(int ms) { g_answerTimeoutMs.store(ms); }

// Owned by `context`: if the context is destroyed before the unlock ends, this object goes with it
// and `done` never runs.
KeyringUnlock::KeyringUnlock(QObject* context, std::function<void(const Answer&)> done)
    : QObject(context), m_done(std::move(done))
{
}

void KeyringUnlock::request(QObject* context, std::function<void(const Answer&)> done)
{
    auto* self = new KeyringUnlock(context, std::move(done));
    // Queued, so `done` never runs inside request() itself but only after it returned.
    const auto finishLater = [self](const QString& reason) {
        QMetaObject::invokeMethod(self, [self, reason] { self->finish({false, reason}); }, Qt::QueuedConnection);
    };
    QDBusConnection bus = SessionBus::connection();
    if (!bus.isConnected()) {
        finishLater(Keyring::errorText(KeyringError::unavailable));
        return;
    }
    // A service that dies or is replaced never answers the prompt it
    // opened: the unlock ends with it. Watched before asking, so that no
    // change is missed.
    auto* owner = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, self);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, self, [self] { self->finish({false, wentAwayText()}); });
    // Nor does one that is stuck, or a prompt the user walked away from.
    auto* patience = new QTimer(self);
    patience->setSingleShot(true);
    // When a prompt was opened, it is dismissed so its window does not stay open. The call is sent
    // without waiting for a reply.
    connect(patience, &QTimer::timeout, self, [self] {
        if (!self->m_prompt.isEmpty()) {
            QDBusMessage dismiss = QDBusMessage::createMethodCall(kService, self->m_prompt, kPromptInterface,
                                                                  QStringLiteral("Dismiss"));
            dismiss.setAutoStartService(false);
            SessionBus::connection().asyncCall(dismiss);
        }
        self->finish({false, noAnswerText()});
    });
    // Started before the first question, so the limit also covers the lookup and the Unlock call.
    patience->start(g_answerTimeoutMs.load());

    // A short question: a service that does not answer is not waited for.
    const std::expected<QString, KeyringError> collection = Keyring::defaultCollection();
    if (!collection) {
        // Any failure other than a missing service reads as no answer.
        finishLater(collection.error().kind == KeyringError::unavailable
                        ? Keyring::errorText(KeyringError::unavailable)
                        : noAnswerText());
        return;
    }
    // "/" stands for no keyring behind the default alias.
    if (*collection == u"/") {
        finishLater(QStringLiteral("there is no keyring to unlock"));
        return;
    }
    QDBusMessage unlock = QDBusMessage::createMethodCall(kService, kRoot, kServiceInterface, QStringLiteral("Unlock"));
    // Forbids the bus from starting a service that is not running. The same holds for the Prompt
    // and Dismiss calls.
    unlock.setAutoStartService(false);
    unlock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(*collection)});
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(unlock), self);
    connect(watcher, &QDBusPendingCallWatcher::finished, self, [self](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // Unlock answers with the objects it unlocked and a prompt path.
        const QDBusPendingReply<QList<QDBusObjectPath>, QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            self->finish({false, failureReason(reply.error())});
            return;
        }
        // Anything in the unlocked list means no user action was needed.
        self->unlockAnswered(reply.argumentAt<1>().path(), !reply.argumentAt<0>().isEmpty());
    });
}

void KeyringUnlock::unlockAnswered(const QString& prompt, bool unlockedAlready)
{
    // The unlock already ended, through the timer or an owner change, before this reply came.
    if (m_over) return;
    // Without a prompt the answer is final: an empty unlocked list means the keyring stayed
    // locked.
    if (prompt.isEmpty() || prompt == u"/") {
        finish(unlockedAlready ? Answer{true, QString()} : Answer{false, stayedLockedText()});
        return;
    }
    // The service asks the user in a window of its own and says how it went
    // with the prompt's Completed signal.
    m_prompt = prompt;
    QDBusConnection bus = SessionBus::connection();
    // Connected before Prompt is called, so a fast Completed is not missed.
    bus.connect(kService, prompt, kPromptInterface, QStringLiteral("Completed"), this,
                SLOT(completed(bool, QDBusVariant)));
    QDBusMessage ask = QDBusMessage::createMethodCall(kService, prompt, kPromptInterface, QStringLiteral("Prompt"));
    ask.setAutoStartService(false);
    ask << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // A successful Prompt call only means the window opened; the outcome comes through
        // completed().
        if (w->isError())
            finish({false, failureReason(w->error())});
    });
}

void KeyringUnlock::completed(bool dismissed, const QDBusVariant&)
{
    // The second argument of Completed is ignored; only whether the user dismissed the prompt
    // matters.
    finish(dismissed ? Answer{false, stayedLockedText()} : Answer{true, QString()});
}

void KeyringUnlock::finish(const Answer& answer)
{
    // The first ending counts: a late Completed, owner change or time-out
    // finds nothing left to do.
    if (m_over) return;
    // Set before `done` runs, so a call made from inside it finds the unlock already over.
    m_over = true;
    if (!m_prompt.isEmpty()) {
        SessionBus::connection().disconnect(kService, m_prompt, kPromptInterface, QStringLiteral("Completed"), this,
                                            SLOT(completed(bool, QDBusVariant)));
        m_prompt.clear();
    }
    // Moved out first, so the callback runs at most once. The object is deleted only later, from
    // the event loop.
    auto done = std::move(m_done);
    m_done = nullptr;
    deleteLater();
    if (done)
        done(answer);
    // After `done`, KeyringSilence stops following a closed keyring and emits
    // keyringChanged(true).
    if (answer.unlocked)
        KeyringSilence::shared().unlockedByUser();
}
