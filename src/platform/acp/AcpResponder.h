#pragma once

#include "platform/acp/AcpError.h"

#include <QJsonValue>

#include <functional>
#include <memory>

class AcpWire;

// The one answer owed to a request of the agent. Copies share one state; the
// first reply or failure is sent and every later one is ignored, from
// whichever thread. When the last copy goes away unanswered, the agent gets
// an internal error rather than waiting for ever.
class AcpResponder {
public:
    struct State;
    // Refers to the answer without keeping it owed.
    using Weak = std::weak_ptr<State>;
    using CancelHandler = std::function<void(const AcpResponder&)>;

    AcpResponder() = default;
    AcpResponder(std::shared_ptr<AcpWire> wire, const QJsonValue& id);
    // The responder a weak reference names, or an invalid one once it is gone.
    static AcpResponder lock(const Weak& weak);

    // False when the request had already been answered (or there is none).
    bool reply(const QJsonValue& result) const;
    bool fail(const AcpError& error) const;
    bool isAnswered() const;
    bool isValid() const { return bool(m_state); }
    Weak weak() const { return m_state; }

    // The peer withdrew the request ($/cancel_request): runs the handler set
    // for it, or answers with the protocol's cancelled error. Nothing happens
    // once the request is answered.
    void cancel() const;
    // How a withdrawn request is answered instead of the cancelled error;
    // dropped once the request is answered.
    void setCancelHandler(CancelHandler handler) const;

private:
    explicit AcpResponder(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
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
