#pragma once

#include "remote/TailscaleServe.h"

#include <QObject>
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

class SerialQueue;

// Why a preview could not be shared.
struct PreviewError {
    enum class Kind { nothingListening, failed, notInstalled };
    Kind kind = Kind::failed;
    qint64 port = 0; // nothingListening
    QString text;    // failed

    static PreviewError nothingListening(qint64 port) { return {Kind::nothingListening, port, {}}; }
    static PreviewError failed(QString text) { return {Kind::failed, 0, std::move(text)}; }
    static PreviewError notInstalled() { return {Kind::notInstalled, 0, {}}; }

    // What the phone is told.
    QString message() const;
    bool operator==(const PreviewError&) const = default;
};

// Shares one development-server port at a time on the tailnet (HTTPS port
// 8443) for the phones. Its three functions run on the tailscale worker, one
// whole start (probe and serve) or stop at a time in call order, so a stop
// that follows a start withdraws whatever that start published. Main thread.
class PreviewController : public QObject {
    Q_OBJECT
public:
    // Called with ports 1 to 65535 only.
    struct Functions {
        std::function<TailscaleServe::State(int port)> serve;
        std::function<void()> unserve;
        std::function<bool(int port)> isListening;
    };
    using StartResult = std::expected<QString, PreviewError>;

    // Each probe address gets this long to accept.
    static constexpr int probeLimitMs = 1000;

    PreviewController(Functions functions, std::shared_ptr<SerialQueue> worker, QObject* parent = nullptr);
    ~PreviewController() override;

    // Serve through `tailscale`, probing 127.0.0.1 and then ::1.
    static std::unique_ptr<PreviewController> live(TailscaleServe tailscale, std::shared_ptr<SerialQueue> worker);
    static bool isListeningOnLoopback(qint64 port);

    // `done` is called on the main thread, unless the controller went first.
    // A port outside 1 to 65535 has nothing listening on it.
    void start(qint64 port, std::function<void(StartResult)> done);
    // Withdraws the published port; nothing when none is published or on its way.
    void stop(std::function<void()> done = {});

    std::optional<int> activePort() const { return m_activePort; }

signals:
    void activePortChanged();

private:
    void setActivePort(std::optional<int> port);

    Functions m_functions;
    std::shared_ptr<SerialQueue> m_worker;
    std::optional<int> m_activePort;
    // Starts queued since the last stop; a stop supersedes them.
    int m_pendingStarts = 0;
    quint64 m_generation = 0;
};
