#pragma once

#include "model/TokenStore.h"

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class UserDefaults;

// Where each owner keeps its secret: the settings file until a keyring
// answers, and the keyring from then on. The settings file records, once per
// installation, that the secrets are in the keyring ("secretsInKeyring"),
// from the first time one is found in or written to it; from then on a
// keyring that is absent, locked or silent makes a secret unreadable rather
// than absent, and nothing is written in clear in its place, but for the
// user's own Save or Regenerate while no keyring service runs. A keyring
// service with no default collection cannot keep secrets: without the
// record it counts as none, with it as a locked keyring.
namespace SecretStores {

struct Location {
    QString service;     // keyring service
    QString account;     // keyring account
    QString defaultsKey; // user-defaults key
    // A copy in the settings file beside the keyring's is the later one (it
    // replaces the keyring's); else the keyring's stays and the copy goes.
    bool fileCopyIsLater = false;
};

Location pairingToken();       // remote server pairing
Location pushSecrets();        // phones' push secrets
Location liveActivityTokens(); // live-activity tokens
Location emailAppPassword();   // email app password
// Every location the application keeps a secret at.
QList<Location> all();

// The record that the secrets are kept in the keyring (not itself secret).
inline constexpr const char* inKeyringKey = "secretsInKeyring";
// The settings keys of values the user set while no keyring service ran:
// they replace the keyring's once it answers.
inline constexpr const char* awaitingKeyringKey = "secretsAwaitingKeyring";
// The settings keys of values the application itself wrote to the settings
// file while no keyring could keep them: later than any keyring copy, so
// they replace it too, but nothing the user is told waits.
inline constexpr const char* writtenWithoutKeyringKey = "secretsWrittenWithoutKeyring";

// Whether secrets go to the keyring: a Secret Service answers on the session bus.
bool useKeychain();

// Whether the secrets of these settings are kept in the keyring: recorded,
// or presumed for this run.
bool keptInKeyring(const UserDefaults& defaults);

// A launch with remote access on, without the record and without a pairing
// code in the settings file: an earlier version made the code in a keyring,
// so for this run the secrets are taken to be there (no code is made in
// clear while it is away).
void presumeKeptInKeyring(UserDefaults& defaults);

// The location's store over the standard user defaults, choosing at each use
// (a RechoosingTokenStore).
std::unique_ptr<TokenStore> make(const Location& location);

// The location's copy in these settings taken over by a keyring
// that answers: a later copy (marked, or of a location whose file copy is
// later) is written to the keyring, read back and only then removed from the
// file; any other copy is removed where the keyring holds the secret, and
// moved where it holds none; either way the keyring is recorded as where
// the secrets are. Without a copy in the file the keyring is not asked, and
// nothing happens while it cannot be asked. Blocks on the keyring:
// never on the main thread.
void moveIntoKeyring(UserDefaults& defaults, const Location& location);

} // namespace SecretStores

// Moves the secrets waiting in the settings file into the keyring, on a
// thread of its own: when asked (at launch) and each time the keyring opens
// (KeyringSilence::keyringChanged). Reading a secret never moves it. Main
// thread only.
class SecretMoves : public QObject {
    Q_OBJECT
public:
    static SecretMoves& shared();

    // A move of every location over the standard user defaults; one asked
    // while another waits is the same. The settings must outlive it (flush).
    void request();
    // Whether a move was asked for and has not ended.
    bool isMoving() const;
    // Waits until every move asked before has ended.
    bool flush(const QDeadlineTimer& deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // How many moves have ended so far (each told by moved()).
    int movesEnded() const { return m_ended; }

signals:
    // A move has ended: what waited in the file is in the keyring now,
    // unless the keyring could not take it.
    void moved();

private:
    SecretMoves();
    int m_ended = 0;
};

// The chosen store first, then the other one. A secret found only in the
// other is copied into the chosen store when `moveIntoChosen` is set, and
// removed from the other once it reads back the same. Writes go to the
// chosen store and then clear the other; removal clears both, so no stale
// copy can come back. A read error of either store stays an error.
class ReadThroughTokenStore : public TokenStore {
public:
    ReadThroughTokenStore(std::unique_ptr<TokenStore> chosen, std::unique_ptr<TokenStore> other, bool moveIntoChosen);

    const TokenStore& chosen() const { return *m_chosen; }
    const TokenStore& other() const { return *m_other; }

    ReadResult read() const override;
    WriteResult write(const QString& value) override;
    WriteResult remove() override;

private:
    std::unique_ptr<TokenStore> m_chosen;
    std::unique_ptr<TokenStore> m_other;
    bool m_moveIntoChosen;
};

// A location's store over the standard user defaults, deciding at each use
// from the record, the settings file and the keyring's answer:
// - while the secrets are not kept in the keyring and no keyring service
//   runs (or, without the record, the keyring has no default collection),
//   the settings file is the store, and what the application writes there
//   is marked (writtenWithoutKeyringKey);
// - otherwise the keyring is, and a read of a keyring that cannot be asked
//   is an error with its reason, except that a marked value (either mark)
//   or an email password in the file is read from the file;
// - of a copy in the settings file and the keyring's, a read gives the later
//   (see Location and the two marks), else the keyring's; it leaves both
//   where they are, for SecretStores::moveIntoKeyring to take over.
// Holds no state of its own, so every store of a location agrees. Usable
// from any thread; its writes and the moves of a location go one at a time.
class RechoosingTokenStore : public TokenStore {
public:
    explicit RechoosingTokenStore(SecretStores::Location location);

    // Whether the secret is (or goes) in the keyring now, rather than in the
    // settings file.
    bool inKeyring() const;
    // Whether the settings file holds a value of the location.
    bool inSettingsFile() const;

    ReadResult read() const override;
    WriteResult write(const QString& value) override;
    WriteResult remove() override;
    WriteResult writeByUser(const QString& value) override;
    bool awaitsKeyring() const override;

private:
    WriteResult writeAs(const QString& value, bool byUser);

    SecretStores::Location m_location;
};
