#include "remote/RemoteController.h"

#include "model/RemotePairing.h"
#include "model/SecretStores.h"
#include "model/SerialQueue.h"
#include "platform/CommandRunner.h"
#include "platform/Keyring.h"
#include "platform/KeyringSilence.h"
#include "platform/KeyringUnlock.h"
#include "platform/PortNotices.h"
#include "platform/QuitTasks.h"
#include "platform/UserDefaults.h"
#include "platform/WhenFinished.h"
#include "remote/RemoteSessionBridge.h"
#include "remote/WorkerCall.h"

#include <QFile>
#include <QDeadlineTimer>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace RemoteReachability {

std::optional<QString> host(const QString& url)
{
    const QUrl parsed(url);
    if (!parsed.isValid()) return std::nullopt;
    const QString h = parsed.host();
    if (h.isEmpty()) return std::nullopt;
    return h;
}

bool isRoutableHost(const QString& host)
{
    QString h = host.trimmed().toLower();
    if (h.isEmpty() || h == QLatin1String("localhost") || h == QLatin1String("127.0.0.1") || h == QLatin1String("::1"))
        return false;
    if (h.endsWith(QLatin1String(".local")) || h.endsWith(QLatin1String(".local."))) return false;
    if (h.endsWith(u'.')) h.chop(1);
    return h.contains(u'.');
}

} // namespace RemoteReachability

namespace {

// A machine-info file is a few lines; anything longer is not one.
constexpr qint64 maxMachineInfoBytes = 64 * 1024;

// One value of an environment-style file: quoted (double quotes with
// backslash escapes, single quotes verbatim) or bare (backslash escapes,
// trailing blanks dropped).
QString envValue(QStringView v)
{
    QString out;
    if (v.startsWith(u'"')) {
        for (qsizetype i = 1; i < v.size(); ++i) {
            const QChar c = v[i];
            if (c == u'"') break;
            if (c == u'\\' && i + 1 < v.size()) {
                const QChar next = v[i + 1];
                // Inside double quotes only these lose their backslash.
                if (next == u'"' || next == u'\\' || next == u'`' || next == u'$') {
                    out += next;
                    ++i;
                    continue;
                }
            }
            out += c;
        }
        return out;
    }
    if (v.startsWith(u'\'')) {
        const qsizetype end = v.indexOf(u'\'', 1);
        return (end < 0 ? v.mid(1) : v.mid(1, end - 1)).toString();
    }
    for (qsizetype i = 0; i < v.size(); ++i) {
        if (v[i] == u'\\' && i + 1 < v.size()) {
            out += v[++i];
            continue;
        }
        out += v[i];
    }
    while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
    return out;
}

} // namespace

RemoteController::RemoteController(AppState* appState, QObject* parent)
    : RemoteController(appState, Options(), parent)
{
}

RemoteController::RemoteController(AppState* appState, Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_runs(std::make_shared<TailscaleServe::Runs>())
    , m_worker(std::make_shared<SerialQueue>(QStringLiteral("tailscale")))
    , m_defaults(m_options.defaults ? m_options.defaults : &UserDefaults::standard())
{
    TailscaleServe::Options ts = m_options.tailscale;
    ts.runs = m_runs;
    m_tailscale = TailscaleServe(ts);
    m_bridge = std::make_unique<RemoteSessionBridge>(appState, PreviewController::live(m_tailscale, m_worker));
    m_isEnabled = m_defaults->boolValue(QString::fromLatin1(enabledKey));
    // On at launch with no code in the settings file: it is in a keyring,
    // and none is made in clear while that is away.
    if (m_isEnabled && !m_options.makePairing) SecretStores::presumeKeptInKeyring(*m_defaults);
    registerQuitTasks();
    connect(&KeyringSilence::shared(), &KeyringSilence::keyringChanged, this, [this](bool open) {
        // Secrets a locked keyring kept back are read once it opens, from
        // whichever pane.
        if (open) {
            readPairingCodeAgain();
            m_bridge->readStoredListsAgain();
            return;
        }
        // A code still unread says why again: the keyring went, came back
        // locked, or does not answer. A code held stays in force.
        if (!pairingCode()) readPairingCodeAgain();
    });
    // A code that waited in the settings file is in the keyring now: the
    // pane no longer says it waits. A move keeps the code's value, so a code
    // held stays in force even if the keyring fails the read that follows.
    connect(&SecretMoves::shared(), &SecretMoves::moved, this, [this] {
        if (!pairingCode()) {
            readPairingCodeAgain();
            return;
        }
        const bool awaited = std::exchange(m_pairingCodeAwaited, pairingCodeAwaitsKeyring());
        if (m_pairingCodeAwaited != awaited) emit pairingCodeChanged();
    });
    if (m_isEnabled) startRoutine();
}

void RemoteController::registerQuitTasks()
{
    QuitTasks& tasks = QuitTasks::shared();
    tasks.add(QuitTasks::Stage::withdrawPublications, QStringLiteral("tailnet publications"), this,
              [this](const QDeadlineTimer& deadline) {
                  // Commands still queued or running would publish again
                  // after this withdrawal: they end first.
                  m_runs->close();
                  // Both ports: the phone server's and a preview's.
                  m_tailscale.foreground().withdrawAll(deadline);
              });
    tasks.add(QuitTasks::Stage::closePhones, QStringLiteral("phone connections"), this,
              [this](const QDeadlineTimer& deadline) {
                  if (m_server) m_server->stop(deadline);
              });
}

RemoteController::~RemoteController()
{
    // Queued and running tailscale commands end now instead of holding the
    // worker (a hung daemon would hold it for their whole time-outs).
    m_runs->close();
    // Nothing stays published for a controller that is gone.
    m_tailscale.foreground().withdrawAll(QDeadlineTimer(5000));
    if (m_server) {
        m_server->stop();
        delete m_server.data();
    }
    m_bridge.reset();
}

RemotePairing& RemoteController::pairing() const
{
    if (!m_pairing) {
        m_pairing = m_options.makePairing ? m_options.makePairing() : RemotePairing::makeDefault();
        // A phone with a code while none could be read: a keyring held
        // closed may have opened meanwhile, without telling anyone.
        m_pairing->setOnTokenWhileNoneHeld([] { KeyringSilence::shared().askIfClosed(); });
    }
    return *m_pairing;
}

void RemoteController::setEnabled(bool on)
{
    m_defaults->set(QString::fromLatin1(enabledKey), on);
    // The same value again is no flip: a second start would find its own
    // listener holding the port.
    if (on == m_isEnabled) return;
    m_isEnabled = on;
    emit isEnabledChanged();
    if (on) startRoutine();
    else stopRoutine();
}

void RemoteController::setTailscaleState(const TailscaleServe::State& state)
{
    if (m_tailscaleState == state) return;
    m_tailscaleState = state;
    updateAllowedOrigins();
    emit tailscaleStateChanged();
}

void RemoteController::setServerError(const std::optional<QString>& error)
{
    if (m_serverError == error) return;
    m_serverError = error;
    emit serverErrorChanged();
}

void RemoteController::startRoutine()
{
    const quint64 flip = ++m_flip;
    // The code exists before any phone can ask; a keyring that cannot be
    // read leaves none, and every phone is refused until one can be read.
    readPairingCode();
    RemotePairing& pairing = this->pairing();
    const QString machine = machineName(m_options.machineInfoPath, m_options.hostName);
    auto* server = new RemoteServer(m_bridge.get(), &pairing, machine, m_options.port, m_options.server, this);
    m_server = server;
    updateAllowedOrigins();
    emit serverChanged();
    setServerError(std::nullopt);
    const TailscaleServe tailscale = m_tailscale;
    const quint16 port = m_options.port;
    // Publications left over from an earlier run go before the listen, so
    // that nothing forwards the tailnet to whoever holds their ports. The
    // listen follows however that went.
    QPointer<RemoteServer> started(server);
    whenFinished(callOnWorker(*m_worker, [tailscale, port] { return tailscale.withdrawStale(port); }), this,
                 [this, started, flip](FutureOutcome<TailscaleServe::StaleCheck> check) {
                     // Stopped meanwhile: nothing to start.
                     if (started && started == m_server) listen(flip, check ? check->unanswered : std::nullopt);
                 });
}

void RemoteController::listen(quint64 flip, const std::optional<QString>& unanswered)
{
    RemoteServer* server = m_server;
    const quint16 port = m_options.port;
    QPointer<RemoteServer> started(server);
    server->start([this, started, flip, port, unanswered](RemoteServer::StartResult result) {
        // A server stopped meanwhile has nothing to report.
        if (!started || started != m_server) return;
        if (!result) {
            setServerError(remoteServerErrorMessage(result.error()));
            PortNotices::shared().failed(QString::fromLatin1(portNoticeKey), QStringLiteral("Remote access"), port,
                                         startFailureDetail(result.error()));
            // Nothing of ours is published while another program holds the port.
            (void)m_tailscale.foreground().withdraw(443);
            return;
        }
        setServerError(std::nullopt);
        PortNotices::shared().recovered(QString::fromLatin1(portNoticeKey));
        publishOnceChecked(flip, unanswered);
    });
}

void RemoteController::publishOnceChecked(quint64 flip, const std::optional<QString>& unanswered)
{
    // A daemon that does not answer `serve status` can neither be checked
    // nor confirm a publication: say which command hung, publish nothing
    // until it answers.
    if (unanswered) {
        tryAgainLater(flip, TailscaleServe::State::failed(*unanswered), *unanswered,
                      &RemoteController::checkThenPublish);
        return;
    }
    publish(flip);
}

void RemoteController::checkThenPublish(quint64 flip)
{
    const TailscaleServe tailscale = m_tailscale;
    const quint16 port = m_options.port;
    whenFinished(callOnWorker(*m_worker, [tailscale, port] { return tailscale.withdrawStale(port); }), this,
                 [this, flip](FutureOutcome<TailscaleServe::StaleCheck> check) {
                     if (check && flip == m_flip) publishOnceChecked(flip, check->unanswered);
                 });
}

void RemoteController::publish(quint64 flip)
{
    const TailscaleServe tailscale = m_tailscale;
    const quint16 port = m_options.port;
    // Published only now that the port is ours; a flip off before the
    // command runs voids the ticket, and nothing is published.
    const quint64 ticket = m_tailscale.foreground().ticket(443);
    whenFinished(callOnWorker(*m_worker, [tailscale, port, ticket] { return tailscale.publish(port, ticket); }), this,
                 [this, flip](FutureOutcome<TailscaleServe::Publication> made) {
                     // A later flip has its own result coming.
                     if (!made || flip != m_flip) return;
                     if (made->unanswered) {
                         tryAgainLater(flip, made->state, *made->unanswered, &RemoteController::publish);
                         return;
                     }
                     setTailscaleState(made->state);
                     // Published, but the address could not be read: the
                     // tailnet name is let in once it is.
                     if (made->state.kind == TailscaleServe::State::Kind::failed
                         && m_tailscale.foreground().holds(443))
                         readTailnetAddressLater(flip);
                 });
}

void RemoteController::tryAgainLater(quint64 flip, const TailscaleServe::State& failed, const QString& unanswered,
                                     void (RemoteController::*step)(quint64))
{
    // "tailscale serve did not answer in 30 s; trying again", then what the
    // command said meanwhile.
    QString text = unanswered + QStringLiteral("; trying again");
    if (failed.text.startsWith(unanswered)) text += failed.text.sliced(unanswered.size());
    setTailscaleState(TailscaleServe::State::failed(text));
    later(flip, step);
}

void RemoteController::later(quint64 flip, void (RemoteController::*step)(quint64))
{
    QTimer::singleShot(m_options.tailnetAddressRetryMs, this, [this, flip, step] {
        // Switched off meanwhile, or quitting.
        if (flip != m_flip || !m_server || m_runs->isClosed()) return;
        (this->*step)(flip);
    });
}

void RemoteController::readTailnetAddressLater(quint64 flip) { later(flip, &RemoteController::readTailnetAddress); }

void RemoteController::readTailnetAddress(quint64 flip)
{
    if (!m_tailscale.foreground().holds(443)) return;
    const TailscaleServe tailscale = m_tailscale;
    whenFinished(callOnWorker(*m_worker, [tailscale] { return tailscale.readTailnetURL(); }), this,
                 [this, flip](FutureOutcome<std::optional<TailscaleServe::State>> state) {
                     // Switched off, or the publication went meanwhile.
                     if (!state || flip != m_flip || !m_tailscale.foreground().holds(443)) return;
                     if (*state) setTailscaleState(**state);
                     if (!*state || !(*state)->isServing()) readTailnetAddressLater(flip);
                 });
}

QString RemoteController::startFailureDetail(const RemoteServerStartError& error)
{
    if (std::holds_alternative<RemoteServerError>(error))
        return QStringLiteral("another program is listening on it, so phones cannot reach this computer");
    return std::get<QString>(error);
}

void RemoteController::readPairingCodeAgain()
{
    if (!m_isEnabled) return;
    readPairingCode();
}

void RemoteController::readPairingCode()
{
    RemotePairing& pairing = this->pairing();
    const auto held = pairing.heldToken();
    const auto token = pairing.ensureToken();
    std::optional<QString> error;
    if (!token && token.error() == PairingError::randomFailed) {
        error = QStringLiteral("the system's random source failed");
    } else if (!token) {
        // Why the store gave none, in its own words; asked again only when
        // it failed, which for a keyring that failed is at once.
        const auto stored = pairing.store().read();
        error = stored ? QStringLiteral("the code could not be stored") : stored.error().message;
    }
    // Against what was last told: a move may have taken the code out of
    // the settings file before this read.
    const bool awaited = std::exchange(m_pairingCodeAwaited, pairingCodeAwaitsKeyring());
    if (pairing.heldToken() != held || m_pairingCodeAwaited != awaited) emit pairingCodeChanged();
    if (error != m_pairingCodeError) {
        m_pairingCodeError = error;
        emit pairingCodeErrorChanged();
    }
}

bool RemoteController::pairingCodeAwaitsKeyring() const { return m_pairing && m_pairing->store().awaitsKeyring(); }

void RemoteController::stopRoutine()
{
    ++m_flip;
    // Withdrawn before the listener goes, without waiting for commands
    // queued ahead on the worker.
    (void)m_tailscale.foreground().withdraw(443);
    if (RemoteServer* server = m_server) {
        m_server = nullptr;
        server->stop();
        server->deleteLater();
        emit serverChanged();
    }
    setTailscaleState(TailscaleServe::State::off());
    setServerError(std::nullopt);
    // A refused rotation is said until access is switched off.
    setRotationError(std::nullopt);
    PortNotices::shared().recovered(QString::fromLatin1(portNoticeKey));
    // The preview goes after the preview starts queued before this flip.
    const TailscaleServe tailscale = m_tailscale;
    m_worker->async([tailscale] { tailscale.disablePreview(); });
}

QString RemoteController::reachableURL() const
{
    if (m_tailscaleState.isServing()) return m_tailscaleState.text;
    return QStringLiteral("http://127.0.0.1:") + QString::number(m_options.port);
}

QStringList RemoteController::allowedOrigins() const
{
    QStringList origins{QStringLiteral("http://127.0.0.1:") + QString::number(m_options.port)};
    if (!m_tailscaleState.isServing()) return origins;
    // tailscale serve hands the phone's upgrade on with the page's origin,
    // which is the published https address, not the loopback one.
    const QUrl url(m_tailscaleState.text);
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()) {
        const QString host = url.host(QUrl::FullyEncoded);
        QString origin = QStringLiteral("https://") + (host.contains(u':') ? u'[' + host + u']' : host);
        if (url.port() != -1 && url.port() != 443) origin += u':' + QString::number(url.port());
        origins << origin;
    }
    return origins;
}

QStringList RemoteController::allowedHosts() const
{
    // Unread or unpublished, the tailnet name is not let in: loopback only.
    if (!m_tailscaleState.isServing()) return {};
    const QUrl url(m_tailscaleState.text);
    if (!url.isValid() || url.host().isEmpty()) return {};
    return {url.host(QUrl::FullyEncoded)};
}

void RemoteController::updateAllowedOrigins()
{
    if (!m_server) return;
    m_server->setAllowedOrigins(allowedOrigins());
    m_server->setAllowedHosts(allowedHosts());
}

std::optional<QString> RemoteController::pairingCode() const
{
    // Nothing is held before the pairing was first needed.
    if (!m_pairing) return std::nullopt;
    const auto held = m_pairing->heldToken();
    if (!held || held->isEmpty()) return std::nullopt;
    return held;
}

std::optional<QString> RemoteController::pairingLink() const
{
    if (!m_tailscaleState.isServing()) return std::nullopt;
    const QString url = reachableURL();
    const auto host = RemoteReachability::host(url);
    if (!host || !RemoteReachability::isRoutableHost(*host)) return std::nullopt;
    const auto code = pairingCode();
    if (!code) return std::nullopt;
    return pairingPayload(url, *code);
}

std::optional<QString> RemoteController::reachabilityWarning() const
{
    if (!m_tailscaleState.isServing()) return std::nullopt;
    const QString url = reachableURL();
    const auto host = RemoteReachability::host(url);
    if (host && RemoteReachability::isRoutableHost(*host)) return std::nullopt;
    return QStringLiteral("Can't confirm your computer is reachable at ") + host.value_or(url)
           + QStringLiteral(" — try toggling Remote off/on, or check Tailscale (a computer rename can leave the "
                            "served address stale).");
}

void RemoteController::reclaim(const QUuid& id)
{
    const auto connection = m_bridge->reclaim(id);
    if (connection && m_server) m_server->send(ServerFrame::ViewOwner{id, false}, *connection);
}

void RemoteController::rotatePairingCode()
{
    // The click that raised the keyring's prompt gets its answer.
    if (m_rotationUnlocking) return;
    setRotationError(std::nullopt);
    const auto failure = replacePairingCode();
    if (!failure) return;
    // A click may ask a locked keyring to open; a phone or a job never does.
    if (KeyringUnlock::isLocked() != std::optional<bool>(true)) {
        setRotationError(failure);
        return;
    }
    setRotationUnlocking(true);
    // Every unlock ends, also when the keyring goes away or never answers.
    const auto done = [this](const KeyringUnlock::Answer& answer) {
        setRotationUnlocking(false);
        const auto failure = answer.unlocked ? replacePairingCode() : std::optional<QString>(answer.reason);
        setRotationError(failure);
    };
    if (m_options.unlockKeyring) m_options.unlockKeyring(this, done);
    else KeyringUnlock::request(this, done);
}

std::optional<QString> RemoteController::replacePairingCode()
{
    TokenStore& store = pairing().store();
    // With no keyring service running, the user's new code may wait in the
    // settings file for one.
    if (const auto stored = store.read(); !stored && !stored.error().keyringAbsent) return stored.error().message;
    const auto token = RemotePairing::generateToken();
    if (!token) return QStringLiteral("the system's random source failed");
    if (const auto written = store.writeByUser(*token); !written) return written.error().message;
    // Only a code the next launch will read again is handed out.
    const auto back = store.read();
    if (!back) return back.error().message;
    if (!*back || **back != *token) return QStringLiteral("the new code did not read back");
    m_pairing->setHeldToken(*token);
    // A new code revokes the phones paired with the old one, and with them
    // their notices; a phone that pairs again registers anew.
    m_bridge->pushRegistry().clear();
    m_bridge->liveActivityRegistry().clear();
    if (m_server) m_server->connections().disconnectAll();
    m_pairingCodeAwaited = pairingCodeAwaitsKeyring();
    emit pairingCodeChanged();
    return std::nullopt;
}

void RemoteController::setRotationUnlocking(bool on)
{
    if (m_rotationUnlocking == on) return;
    m_rotationUnlocking = on;
    emit rotationUnlockingChanged();
}

void RemoteController::setRotationError(const std::optional<QString>& reason)
{
    const std::optional<QString> text =
        reason ? std::optional<QString>(QStringLiteral("The pairing code was not changed: ") + *reason + u'.')
               : std::nullopt;
    if (m_rotationError == text) return;
    m_rotationError = text;
    emit rotationErrorChanged();
}

std::optional<QString> RemoteController::pairingPayload(const QString& reachableURL, const QString& code)
{
    const QLatin1String https("https://");
    if (!reachableURL.startsWith(https) || code.isEmpty()) return std::nullopt;
    QStringView host = QStringView(reachableURL).mid(https.size());
    while (host.startsWith(u'/')) host = host.mid(1);
    while (host.endsWith(u'/')) host.chop(1);
    if (host.isEmpty()) return std::nullopt;
    const QString ws = QStringLiteral("wss://") + host.toString() + QStringLiteral("/ws");
    return QStringLiteral("corvanta://pair?u=") + QString::fromLatin1(QUrl::toPercentEncoding(ws))
           + QStringLiteral("&c=") + QString::fromLatin1(QUrl::toPercentEncoding(code));
}

QString RemoteController::prettyHostname(QByteArrayView machineInfo)
{
    const QString text = CommandRunner::decodeRepairing(machineInfo.toByteArray());
    QString value;
    // One pass over the lines, without a list of them.
    const QStringView all(text);
    for (qsizetype at = 0; at <= all.size();) {
        qsizetype end = all.indexOf(u'\n', at);
        if (end < 0) end = all.size();
        QStringView line = all.sliced(at, end - at);
        at = end + 1;
        if (line.endsWith(u'\r')) line.chop(1);
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';')) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0 || line.left(eq).trimmed() != QLatin1String("PRETTY_HOSTNAME")) continue;
        // The last assignment wins, as it would in a shell.
        value = envValue(line.mid(eq + 1).trimmed());
    }
    return value.trimmed();
}

QString RemoteController::machineName(const QString& machineInfoPath, const std::function<QString()>& hostName)
{
    QFile file(machineInfoPath);
    if (!machineInfoPath.isEmpty() && file.open(QIODevice::ReadOnly)) {
        const QString pretty = prettyHostname(file.read(maxMachineInfoBytes));
        if (!pretty.isEmpty()) return pretty;
    }
    const QString host = hostName ? hostName() : QSysInfo::machineHostName();
    if (!host.trimmed().isEmpty()) return host;
    return QStringLiteral("Computer");
}
