#pragma once

#include "platform/acp/AcpError.h"

#include <QJsonValue>

#include <memory>

class AcpWire;

// The one answer owed to a request of the agent. Copies share one state; the
// first reply or failure is sent and every later one is ignored, from
// whichever thread. When the last copy goes away unanswered, the agent gets
// an internal error rather than waiting for ever.
class AcpResponder {
public:
    AcpResponder() = default;
    AcpResponder(std::shared_ptr<AcpWire> wire, const QJsonValue& id);

    // False when the request had already been answered (or there is none).
    bool reply(const QJsonValue& result) const;
    bool fail(const AcpError& error) const;
    bool isAnswered() const;
    bool isValid() const { return bool(m_state); }

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// A typed view of a responder: the response value is encoded with toJson().
template <class Response>
class AcpReply {
public:
    AcpReply() = default;
    explicit AcpReply(AcpResponder responder)
        : m_responder(std::move(responder))
    {
    }

    bool operator()(const Response& response) const { return m_responder.reply(response.toJson()); }
    bool fail(const AcpError& error) const { return m_responder.fail(error); }
    bool isAnswered() const { return m_responder.isAnswered(); }
    const AcpResponder& responder() const { return m_responder; }

private:
    AcpResponder m_responder;
};
