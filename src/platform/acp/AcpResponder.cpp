/*
 * Holds the state shared by every copy of an AcpResponder: the wire, the request id, the answered
 * flag and an optional cancel handler. Every answer goes through State::send, where an atomic
 * exchange lets only the first caller write a message. The State destructor sends an internal
 * error when no copy answered. The cancel handler is swapped out under a mutex, so it runs at most
 * once and is called without the lock held.
 */
#include "platform/acp/AcpResponder.h"

#include "platform/acp/AcpWire.h"

#include <atomic>
#include <mutex>

struct AcpResponder::State {
    std::shared_ptr<AcpWire> wire;
    QJsonValue id;
    std::atomic<bool> answered{false};
    std::mutex cancelMutex;
    CancelHandler onCancel;

    bool send(const QJsonValue& member, const QString& key)
    {
        // exchange sets the flag and returns its old value in one step, so two threads racing to
        // answer produce exactly one message.
        if (answered.exchange(true)) return false;
        dropCancelHandler();
        wire->sendMessage(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {key, member}});
        return true;
    }

    void dropCancelHandler()
    {
        // gone is declared before the lock, so the lock is released first and the old handler is
        // destroyed afterwards, outside cancelMutex.
        CancelHandler gone;
        std::lock_guard lock(cancelMutex);
        std::swap(gone, onCancel);
    }

    ~State()
    {
        // This runs when the last copy is destroyed, so an unanswered request still gets an
        // internal error and the agent does not wait.
        if (!answered.load())
            send(AcpError::remote(AcpError::internalError, QStringLiteral("The request was dropped without an answer")).toJson(),
                 QStringLiteral("error"));
    }
};

AcpResponder::AcpResponder(std::shared_ptr<AcpWire> wire, const QJsonValue& id)
    : m_state(std::make_shared<State>())
{
    m_state->wire = std::move(wire);
    m_state->id = id;
}

AcpResponder AcpResponder::lock(const Weak& weak)
{
    return AcpResponder(weak.lock());
}

bool AcpResponder::reply(const QJsonValue& result) const
{
    if (!m_state) return false;
    // An Undefined result is sent as an empty object, because a JSON-RPC result member must hold a
    // value.
    return m_state->send(result.isUndefined() ? QJsonValue(QJsonObject()) : result, QStringLiteral("result"));
}

bool AcpResponder::fail(const AcpError& error) const
{
    if (!m_state) return false;
    return m_state->send(error.toJson(), QStringLiteral("error"));
}

bool AcpResponder::isAnswered() const
{
    return m_state && m_state->answered.load();
}

void AcpResponder::cancel() const
{
    // answered may flip right after this check; send's exchange still drops any second answer.
    if (!m_state || m_state->answered.load()) return;
    CancelHandler handler;
    {
        std::lock_guard lock(m_state->cancelMutex);
        std::swap(handler, m_state->onCancel);
    }
    // The handler is called with the mutex released, so it may reply, fail or set a handler again
    // without deadlocking.
    if (handler) handler(*this);
    else fail(AcpError::remote(AcpError::requestCancelled, QStringLiteral("Request cancelled")));
}

void AcpResponder::setCancelHandler(CancelHandler handler) const
{
    if (!m_state) return;
    std::lock_guard lock(m_state->cancelMutex);
    // Set after the answer went out: nothing is left to cancel.
    if (m_state->answered.load()) return;
    m_state->onCancel = std::move(handler);
}
