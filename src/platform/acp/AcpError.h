#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// A failed Agent Client Protocol exchange: an error answer of the peer, or a
// failure on our side of the connection (time-out, process gone, launch).
struct AcpError {
    enum class Kind {
        remote,          // the peer answered with a JSON-RPC error
        timeout,         // no answer within the request's time limit
        connectionClosed, // the agent process ended before answering
        notRunning,      // nothing to send to: not launched, or already ended
        launchFailed,    // the agent process could not be started
        invalidResponse, // an answer that does not have the expected shape
    };

    // JSON-RPC and protocol error codes used on both sides.
    static constexpr int parseError = -32700;
    static constexpr int invalidRequest = -32600;
    static constexpr int methodNotFound = -32601;
    static constexpr int invalidParams = -32602;
    static constexpr int internalError = -32603;
    static constexpr int resourceNotFound = -32002;
    static constexpr int requestCancelled = -32800;

    Kind kind = Kind::remote;
    int code = internalError;
    QString message;
    QJsonValue data;

    static AcpError remote(int code, const QString& message, const QJsonValue& data = {});
    static AcpError fromJson(const QJsonValue& errorObject);
    static AcpError local(Kind kind, const QString& message);

    // The text shown to the user.
    QString localizedDescription() const;
    // The "error" member of a JSON-RPC error response.
    QJsonObject toJson() const;

    bool operator==(const AcpError&) const = default;
};
