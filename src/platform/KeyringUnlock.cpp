#include "platform/KeyringUnlock.h"
#include "platform/Keyring.h"
#include "platform/SessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
constexpr int kAskMs = 3000;

// The keyring behind the "default" alias, where new secrets go; none when
// the service cannot be asked, "/" when no keyring exists yet.
std::optional<QString> defaultCollection(QDBusConnection& bus)
{
    QDBusMessage alias = QDBusMessage::createMethodCall(kService, kRoot, kServiceInterface, QStringLiteral("ReadAlias"));
    alias.setAutoStartService(false);
    alias << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> path = bus.call(alias, QDBus::Block, kAskMs);
    if (!path.isValid())
        return std::nullopt;
    return path.value().path();
}

} // namespace

KeyringUnlocked& KeyringUnlocked::shared()
{
    static KeyringUnlocked* instance = new KeyringUnlocked;
    return *instance;
}

std::optional<bool> KeyringUnlock::isLocked() { return Keyring::isLocked(); }

KeyringUnlock::KeyringUnlock(QObject* context, std::function<void(bool)> done)
    : QObject(context), m_done(std::move(done))
{
}

void KeyringUnlock::request(QObject* context, std::function<void(bool)> done)
{
    auto* self = new KeyringUnlock(context, std::move(done));
    QDBusConnection bus = SessionBus::connection();
    const std::optional<QString> collection = bus.isConnected() ? defaultCollection(bus) : std::nullopt;
    if (!collection || *collection == u"/") {
        QMetaObject::invokeMethod(self, [self] { self->finish(false); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage unlock = QDBusMessage::createMethodCall(kService, kRoot, kServiceInterface, QStringLiteral("Unlock"));
    unlock.setAutoStartService(false);
    unlock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(*collection)});
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(unlock), self);
    connect(watcher, &QDBusPendingCallWatcher::finished, self, [self](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QList<QDBusObjectPath>, QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            self->finish(false);
            return;
        }
        self->unlockAnswered(reply.argumentAt<1>().path(), !reply.argumentAt<0>().isEmpty());
    });
}

void KeyringUnlock::unlockAnswered(const QString& prompt, bool unlockedAlready)
{
    if (prompt.isEmpty() || prompt == u"/") {
        finish(unlockedAlready);
        return;
    }
    // The service asks the user in a window of its own and says how it went
    // with the prompt's Completed signal.
    m_prompt = prompt;
    QDBusConnection bus = SessionBus::connection();
    bus.connect(kService, prompt, kPromptInterface, QStringLiteral("Completed"), this,
                SLOT(completed(bool, QDBusVariant)));
    QDBusMessage ask = QDBusMessage::createMethodCall(kService, prompt, kPromptInterface, QStringLiteral("Prompt"));
    ask.setAutoStartService(false);
    ask << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError())
            finish(false);
    });
}

void KeyringUnlock::completed(bool dismissed, const QDBusVariant&)
{
    finish(!dismissed);
}

void KeyringUnlock::finish(bool unlocked)
{
    if (!m_prompt.isEmpty()) {
        SessionBus::connection().disconnect(kService, m_prompt, kPromptInterface, QStringLiteral("Completed"), this,
                                            SLOT(completed(bool, QDBusVariant)));
        m_prompt.clear();
    }
    auto done = std::move(m_done);
    m_done = nullptr;
    deleteLater();
    if (done)
        done(unlocked);
    if (unlocked)
        emit KeyringUnlocked::shared().unlocked();
}
