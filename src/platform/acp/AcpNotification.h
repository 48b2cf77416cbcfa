#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>

// A streamed reply or thought text chunk, read off its line without parsing
// it into JSON objects (readTextChunkLine).
struct AcpTextChunk {
    bool thought = false;
    QString text;
};

// A JSON-RPC notification of the agent, as received.
struct AcpNotification {
    AcpNotification() = default;
    AcpNotification(QString method, QJsonValue params, std::optional<AcpTextChunk> textChunk = std::nullopt)
        : method(std::move(method))
        , params(std::move(params))
        , textChunk(std::move(textChunk))
    {
    }

    QString method;
    QJsonValue params{QJsonValue::Undefined}; // when the notification has none
    // A "session/update" text chunk comes read already, and then without
    // params: it is most of what an agent sends.
    std::optional<AcpTextChunk> textChunk;
    bool hasParams() const { return !params.isUndefined(); }
};
