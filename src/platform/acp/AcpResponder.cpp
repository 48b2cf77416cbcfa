#include "platform/acp/AcpResponder.h"

#include "platform/acp/AcpWire.h"

#include <atomic>

struct AcpResponder::State {
    std::shared_ptr<AcpWire> wire;
    QJsonValue id;
    std::atomic<bool> answered{false};

    bool send(const QJsonObject& member, const QString& key)
    {
        if (answered.exchange(true)) return false;
        wire->sendMessage(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {key, member}});
        return true;
    }

    ~State()
    {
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

bool AcpResponder::reply(const QJsonValue& result) const
{
    if (!m_state) return false;
    if (m_state->answered.exchange(true)) return false;
    m_state->wire->sendMessage(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                           {QStringLiteral("id"), m_state->id},
                                           {QStringLiteral("result"), result.isUndefined() ? QJsonValue(QJsonObject()) : result}});
    return true;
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
