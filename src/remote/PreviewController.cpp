/*
 * Shares a development-server port for the phones by running probe-then-serve jobs and unserve
 * jobs on a worker queue and publishing the outcome on the main thread. start copies the functions
 * into one worker job and, when that job finishes, sets the active port only if no stop has come
 * since. stop raises the generation to void pending starts, clears the port at once and queues an
 * unserve behind them.
 */
#include "remote/PreviewController.h"

#include "browser/LocalhostPortDetector.h"
#include "platform/WhenFinished.h"
#include "remote/WorkerCall.h"

QString PreviewError::message() const
{
    switch (kind) {
    case Kind::nothingListening: return QStringLiteral("Nothing running on port ") + QString::number(port);
    case Kind::failed: return text;
    case Kind::notInstalled: return QStringLiteral("Tailscale is not installed");
    }
    return text;
}

PreviewController::PreviewController(Functions functions, std::shared_ptr<SerialQueue> worker, QObject* parent)
    : QObject(parent), m_functions(std::move(functions)), m_worker(std::move(worker))
{
}

PreviewController::~PreviewController() = default;

// Both lambdas hold their own copy of the serve handle, and the probe is isListeningOnLoopback.
std::unique_ptr<PreviewController> PreviewController::live(TailscaleServe tailscale, std::shared_ptr<SerialQueue> worker)
{
    Functions f;
    f.serve = [tailscale](int port) { return tailscale.enablePreview(port); };
    f.unserve = [tailscale] { tailscale.disablePreview(); };
    f.isListening = &PreviewController::isListeningOnLoopback;
    return std::make_unique<PreviewController>(std::move(f), std::move(worker));
}

bool PreviewController::isListeningOnLoopback(qint64 port)
{
    if (port < 1 || port > 65535) return false;
    // A development server on "localhost" often listens on ::1 alone, and
    // `tailscale serve localhost:PORT` reaches it there.
    for (const QHostAddress& address : LocalhostPortDetector::loopbackAddresses()) {
        // Stops at the first address that accepts; a port nothing listens on costs up to
        // probeLimitMs for each address.
        if (LocalhostPortDetector::probe(address, int(port), std::chrono::milliseconds(probeLimitMs))) return true;
    }
    return false;
}

void PreviewController::setActivePort(std::optional<int> port)
{
    // Emits only on a real change, so setting the same port again is silent.
    if (m_activePort == port) return;
    m_activePort = port;
    emit activePortChanged();
}

void PreviewController::start(qint64 port, std::function<void(StartResult)> done)
{
    // The generation is captured now and compared when the job finishes. A start at generation 0
    // followed by a stop that raises it to 1 then neither touches m_pendingStarts nor publishes
    // its port.
    const quint64 generation = m_generation;
    ++m_pendingStarts;
    // The functions are copied into the job, so the worker thread never reads the controller's
    // members.
    const Functions f = m_functions;
    // Probe and serve are one job: nothing else runs between them.
    auto future = callOnWorker(*m_worker, [f, port]() -> StartResult {
        if (port < 1 || port > 65535 || !f.isListening(int(port))) return std::unexpected(PreviewError::nothingListening(port));
        const TailscaleServe::State state = f.serve(int(port));
        switch (state.kind) {
        case TailscaleServe::State::Kind::serving: return state.text;
        case TailscaleServe::State::Kind::failed: return std::unexpected(PreviewError::failed(state.text));
        case TailscaleServe::State::Kind::notInstalled: return std::unexpected(PreviewError::notInstalled());
        case TailscaleServe::State::Kind::off: break;
        }
        return std::unexpected(PreviewError::failed(QStringLiteral("serve did not start")));
    });
    whenFinished(future, this, [this, generation, port, done = std::move(done)](FutureOutcome<StartResult> outcome) {
        // A finished future with no value is reported as a failed serve.
        const StartResult result =
            outcome ? *outcome : StartResult(std::unexpected(PreviewError::failed(QStringLiteral("serve did not start"))));
        // A stop since then has withdrawn what this start published.
        if (generation == m_generation) {
            --m_pendingStarts;
            if (result) setActivePort(int(port));
        }
        // `done` runs even for a superseded start, with that start's own result.
        if (done) done(result);
    });
}

void PreviewController::stop(std::function<void()> done)
{
    // Nothing is published or on its way, so no unserve is queued and `done` runs at once.
    if (!m_activePort && m_pendingStarts == 0) {
        if (done) done();
        return;
    }
    ++m_generation;
    // The count restarts at zero because the starts it counted can no longer change it.
    m_pendingStarts = 0;
    setActivePort(std::nullopt);
    const Functions f = m_functions;
    whenFinished(callOnWorker(*m_worker, [f] { f.unserve(); }), this, [done = std::move(done)] {
        if (done) done();
    });
}
