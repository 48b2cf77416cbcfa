#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>

#include <functional>

// The outgoing side of a connection, safe to use from any thread: each call
// hands one whole line to the connection's writer. Once closed (the
// connection ended or was torn down), sending does nothing.
class AcpWire {
public:
    using Sink = std::function<void(const QByteArray& line)>;

    void setSink(Sink sink);
    void close();
    // False when the wire is closed.
    bool send(const QByteArray& line);
    bool sendMessage(const QJsonObject& message) { return send(encode(message)); }

    // A JSON-RPC message as one compact line ending in "\n".
    static QByteArray encode(const QJsonObject& message);

private:
    QMutex m_mutex;
    Sink m_sink;
};
