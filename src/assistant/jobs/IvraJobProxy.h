#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <expected>
#include <optional>

class QLocalServer;
class QLocalSocket;

// Where a tunnel may lead: a host name or address and a port.
struct IvraEndpoint {
    QString host; // lower case; an IPv6 address without brackets
    quint16 port = 0;
    bool operator==(const IvraEndpoint&) const = default;
};

// The request head a confined job's program sends to the application's
// proxy: "CONNECT host:port HTTP/1.x", header lines, an empty line.
namespace IvraConnectRequest {

// Length of the head (through its blank line) in buffer, or none while the
// blank line has not arrived. from: where the previous search stopped, so
// that a head arriving byte by byte is searched once.
std::optional<qsizetype> headLength(QByteArrayView buffer, qsizetype from = 0);

// The target of a CONNECT head, or the HTTP status that refuses it
// (400 malformed, 405 another method).
std::expected<IvraEndpoint, int> parse(QByteArrayView head);

} // namespace IvraConnectRequest

// The HTTP CONNECT proxy of one confined job, on a Unix socket in a private
// folder that is bound into the job's sandbox. Only tunnels to the allowed
// endpoints are opened; each request head is bounded in size and time, and
// the job's open connections in number. Lives on the thread that made it.
class IvraJobProxy : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qsizetype maxHeadBytes = 8192;
        int headTimeoutMs = 10000;
        int connectTimeoutMs = 30000;
        int maxConnections = 32;
        // Bytes held for a slow side before the other is read again.
        qint64 maxPending = 1 << 20;
    };

    IvraJobProxy(QList<IvraEndpoint> allowed, Limits limits, QObject* parent = nullptr);
    explicit IvraJobProxy(QList<IvraEndpoint> allowed, QObject* parent = nullptr)
        : IvraJobProxy(std::move(allowed), Limits{}, parent)
    {
    }
    ~IvraJobProxy() override;

    // Listens at socketPath (its folder must be private already).
    std::expected<void, QString> listen(const QString& socketPath);
    int openConnections() const { return int(m_tunnels.size()); }

private:
    struct Tunnel;
    void accept();
    void readHead(Tunnel* t);
    void refuse(Tunnel* t, int status);
    void relay(Tunnel* t, bool fromClient);
    void drop(Tunnel* t);

    QList<IvraEndpoint> m_allowed;
    Limits m_limits;
    QLocalServer* m_server = nullptr;
    QHash<Tunnel*, QLocalSocket*> m_tunnels;
};
