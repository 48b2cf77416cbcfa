#pragma once

#include "platform/KeyringUnlock.h"
#include "remote/RemoteServer.h"
#include "remote/TailscaleServe.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class RemotePairing;
class RemoteSessionBridge;
class SerialQueue;
class UserDefaults;

// Which hosts a phone can be expected to reach from elsewhere.
namespace RemoteReachability {

// The host of a URL; none when it does not parse or has no host.
std::optional<QString> host(const QString& url);
// Not loopback, not a ".local" name, and a dotted name.
bool isRoutableHost(const QString& host);

} // namespace RemoteReachability

// The one switch for phone access: runs the phone server on its loopback
// port while remote access is on and publishes that port on the tailnet only
// while the server holds it (withdrawn at switch-off, a failed start and quit;
// the publication's run ends with the application however it ends),
// owns the session bridge and the pairing code, and gives the settings pane
// what it shows. The `tailscale` commands of the switch and of the previews
// run one at a time, in call order, on one worker; the state shown is that
// of the last flip. Main thread only.
class RemoteController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(TailscaleServe::State tailscaleState READ tailscaleState NOTIFY tailscaleStateChanged)
    Q_PROPERTY(std::optional<QString> serverError READ serverError NOTIFY serverErrorChanged)
    Q_PROPERTY(std::optional<QString> rotationError READ rotationError NOTIFY rotationErrorChanged)
public:
    static constexpr quint16 defaultPort = 8787;
    static constexpr const char* enabledKey = "remoteEnabled";
    // The phone server's key with the port notices.
    static constexpr const char* portNoticeKey = "remote";

    struct Options {
        quint16 port = defaultPort;
        // Where and how `tailscale` is found and run.
        TailscaleServe::Options tailscale;
        // Null: the pairing kept the usual way (RemotePairing::makeDefault).
        std::function<std::unique_ptr<RemotePairing>()> makePairing;
        // Null: the standard user defaults.
        UserDefaults* defaults = nullptr;
        // The computer's name for the phones: PRETTY_HOSTNAME of this file,
        // else the host name, else "Computer".
        QString machineInfoPath = QStringLiteral("/etc/machine-info");
        std::function<QString()> hostName;
        RemoteServer::Options server;
        // While published without the tailnet address (its status got no
        // usable answer), the address is read again this long after each try;
        // a check for left-over publications or a publication that got no
        // answer is tried again after as long.
        int tailnetAddressRetryMs = 30000;
        // How "Regenerate" asks a locked keyring to unlock; null:
        // KeyringUnlock::request.
        std::function<void(QObject* context, std::function<void(const KeyringUnlock::Answer&)> done)> unlockKeyring;
    };

    explicit RemoteController(AppState* appState, QObject* parent = nullptr);
    RemoteController(AppState* appState, Options options, QObject* parent = nullptr);
    ~RemoteController() override;

    bool isEnabled() const { return m_isEnabled; }
    // Stores the value at once, then starts or stops.
    void setEnabled(bool on);
    const TailscaleServe::State& tailscaleState() const { return m_tailscaleState; }
    const std::optional<QString>& serverError() const { return m_serverError; }
    // Why the last "Regenerate" left the code as it was: "The pairing code
    // was not changed: <reason>."; none once a click is on its way or made
    // a new code, or remote access is switched off. It stays meanwhile,
    // whatever the keyring does: the code it was meant to replace is still
    // the one in force.
    const std::optional<QString>& rotationError() const { return m_rotationError; }
    // "Regenerate" waits for the keyring's unlock prompt; another click
    // would have nothing to add.
    bool isRotationUnlocking() const { return m_rotationUnlocking; }
    quint16 port() const { return m_options.port; }
    RemoteSessionBridge& bridge() const { return *m_bridge; }
    // Made on first use: with remote access off the launch does not ask
    // whether a keyring runs.
    RemotePairing& pairing() const;
    RemoteServer* server() const { return m_server; }

    // The served URL while Tailscale serves, else the loopback address.
    QString reachableURL() const;
    // The code the server checks phones against, as held in memory (a paint
    // never waits for the keyring); none when the keyring could not give one.
    std::optional<QString> pairingCode() const;
    // The code is the user's own, kept in the settings file until a keyring
    // takes it (a Regenerate while no keyring service ran).
    bool pairingCodeAwaitsKeyring() const;
    // Why no code is held while remote access is on: the store's reason
    // ("the keyring is locked", "the keyring did not answer", …); none
    // while a code is held.
    const std::optional<QString>& pairingCodeError() const { return m_pairingCodeError; }
    // The pairing link of the reachable URL and the code, when both allow one.
    std::optional<QString> pairingLink() const;
    // What the pane shows in place of the QR code, while serving at a host a
    // phone may not reach.
    std::optional<QString> reachabilityWarning() const;
    // The web origins the phone server is reached at: its loopback address
    // and, while published, the tailnet's https origin.
    QStringList allowedOrigins() const;
    // Host names besides loopback ones the phone server answers to: the
    // tailnet name while published.
    QStringList allowedHosts() const;

    // The computer takes the session's view back; the phone that drove it is told.
    void reclaim(const QUuid& id);
    // The user's "Regenerate": stores a fresh code, also while no keyring
    // service runs (in the settings file, until one takes it); only once it
    // reads back are the phones closed, their push secrets and live-activity
    // tokens forgotten, and the new code shown. A
    // keyring that is locked is first asked to unlock (its own prompt; the
    // rotation goes on once it answers). When the code cannot be replaced,
    // nothing changes and rotationError says why.
    void rotatePairingCode();
    // After the keyring was unlocked: the code is read (or made) again. Also
    // run by every unlock of the keyring, with the phones' stored lists.
    void readPairingCodeAgain();

    // "corvanta://pair?u=<wss URL>&c=<code>", or none.
    static std::optional<QString> pairingPayload(const QString& reachableURL, const QString& code);
    // The name this computer gives the phones.
    static QString machineName(const QString& machineInfoPath, const std::function<QString()>& hostName);
    // PRETTY_HOSTNAME of a machine-info file's text; empty when not set.
    static QString prettyHostname(QByteArrayView machineInfo);

signals:
    void isEnabledChanged();
    void tailscaleStateChanged();
    void serverErrorChanged();
    void rotationErrorChanged();
    void rotationUnlockingChanged();
    // A new pairing code was stored, or the code moved into the keyring.
    void pairingCodeChanged();
    void pairingCodeErrorChanged();
    void serverChanged();

private:
    void registerQuitTasks();
    static QString startFailureDetail(const RemoteServerStartError& error);
    void startRoutine();
    // The phone server listens (it was made by the start of that flip);
    // publishing follows, once the check for left-over publications has
    // answered (what went unanswered, when it did not).
    void listen(quint64 flip, const std::optional<QString>& unanswered);
    // Publishes, unless the check for left-over publications went
    // unanswered: then it is tried again later.
    void publishOnceChecked(quint64 flip, const std::optional<QString>& unanswered);
    // The check for left-over publications again, then the publication.
    void checkThenPublish(quint64 flip);
    void publish(quint64 flip);
    // A tailscale step of that flip got no answer: the pane says so, and the
    // step runs again later while that flip stands.
    void tryAgainLater(quint64 flip, const TailscaleServe::State& failed, const QString& unanswered,
                       void (RemoteController::*step)(quint64));
    // Runs the step later, unless a flip came meanwhile.
    void later(quint64 flip, void (RemoteController::*step)(quint64));
    // Reads the tailnet address again later, while the publication of that
    // flip stands without it.
    void readTailnetAddressLater(quint64 flip);
    void readTailnetAddress(quint64 flip);
    void stopRoutine();
    void setTailscaleState(const TailscaleServe::State& state);
    void setServerError(const std::optional<QString>& error);
    void setRotationError(const std::optional<QString>& reason);
    void setRotationUnlocking(bool on);
    // Reads (or makes) the code, and says why there is none.
    void readPairingCode();
    // Stores and hands out a new code; why not, when it could not.
    std::optional<QString> replacePairingCode();
    void updateAllowedOrigins();

    Options m_options;
    TailscaleServe m_tailscale;
    std::shared_ptr<TailscaleServe::Runs> m_runs;
    std::shared_ptr<SerialQueue> m_worker;
    std::unique_ptr<RemoteSessionBridge> m_bridge;
    mutable std::unique_ptr<RemotePairing> m_pairing;
    UserDefaults* m_defaults;
    bool m_isEnabled = false;
    TailscaleServe::State m_tailscaleState;
    std::optional<QString> m_serverError;
    std::optional<QString> m_rotationError;
    // A rotation waits for the keyring's unlock prompt.
    bool m_rotationUnlocking = false;
    std::optional<QString> m_pairingCodeError;
    // pairingCodeAwaitsKeyring() as last told by pairingCodeChanged.
    bool m_pairingCodeAwaited = false;
    QPointer<RemoteServer> m_server;
    // Counts flips: a publishing result of an earlier one is dropped.
    quint64 m_flip = 0;
};
