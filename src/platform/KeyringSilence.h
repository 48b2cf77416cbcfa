#pragma once

// The keyring's silent and closed states, their probes and re-probes, and the signal holders of secrets follow when it changes.

#include "platform/KeyringBasics.h"
#include "platform/KeyringBus.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <expected>
#include <functional>
#include <optional>

// A service that leaves a short question (KeyringBus) or a call of the
// keyring library (KeyringLibrary) unanswered is marked silent: every
// keyring call then fails at once with timedOut, asking it nothing. The mark
// ends when another service takes the name, or when the service answers
// again what it left unanswered, asked off the main thread every
// setRetryMs(): the question, or for a mark by a library call only another
// library call (a read of an item nobody stores).
//
// A keyring found locked, or a service found without a keyring behind its
// "default" alias, is held closed: while it is, the short questions are
// asked again off the main thread every setFollowMs(), at askIfClosed(),
// and whenever the service says a keyring was made or changed; nothing is
// asked through the keyring library meanwhile (its prompt would open).
//
// Everyone who holds a secret of the keyring follows keyringChanged: open
// once a request() of KeyringUnlock opened it, once a keyring held closed is
// found there and open (by whoever asked), or a service that started,
// was replaced or answered again has its keyring open and answered a call
// of the library (made off the main thread, so the reads that follow do not
// wait on it); not open when the service went away, or when one that
// started, was replaced or ended a silence by answering the question is
// locked or leaves the library's call unanswered.
class KeyringSilence : public QObject {
    Q_OBJECT
public:
    // Why a service counts as silent.
    enum class Cause { question, library };

    // Marks `owner`, a unique name of the bus, silent; any thread. A unique
    // name is never given out twice, so a mark made or checked with an owner
    // looked up a while ago cannot touch the service running now. An
    // unanswered library call outweighs an unanswered question.
    static void mark(const QString& owner, Cause why);
    // Whether `owner` is marked silent; any thread.
    static bool isMarked(const QString& owner);

    // Any thread. What `owner` says of its default keyring, asked with the
    // short wait: timedOut marks it silent; unavailable once it is gone;
    // locked or missing holds it closed, open ends that.
    static std::expected<KeyringBus::CollectionState, KeyringError> collectionState(const QString& owner);

    // Any thread. Before each call of the keyring library. The library
    // would have the bus start a service that is not running (which then
    // asks for its password in a window of its own), unlocks a locked
    // keyring on its own through the service's password prompt, and makes
    // a default keyring through it when there is none. Only the user's
    // click on "Unlock…" may raise that prompt: all three are refused here
    // instead, at once. So is a call to a service that is silent (unless
    // `evenIfSilent`), or turns out so now. `owner` is set to the service
    // asked.
    static std::optional<KeyringError> refusedBeforeCall(QString& owner, bool evenIfSilent = false);

    // Any thread. Whether the service was last found with no keyring behind
    // its "default" alias (and none found since); asks nothing.
    static bool heldWithoutDefaultCollection();

    // Any thread. Whether the keyring that secrets are written to is locked
    // now; none when no keyring answers or there is none to unlock.
    static std::optional<bool> isLocked();

    // Told, on the thread that found it, whenever a service turns silent,
    // and when the handler is set while one is; the handler arranges the
    // later probes (shared() sets its own). One handler; null removes it.
    // Whoever is made first, a service that turns silent makes shared().
    static void setHandler(std::function<void()> handler);

    // Main thread only from here on.
    static KeyringSilence& shared();

    // Whether the keyring is locked (isLocked()), asked off the main
    // thread, one at a time with the probes' questions; `done` runs on the
    // context's thread unless it is gone.
    static void askLocked(QObject* context, std::function<void(std::optional<bool>)> done);

    // How long after a service fell silent it is asked again (and again,
    // while it stays silent); 30 s by default. A wait under way is restarted
    // with the new length.
    static void setRetryMs(int ms);

    // How often a keyring held closed is asked again; 5 s by default.
    static void setFollowMs(int ms);

    // Asks a keyring held closed again now, off the main thread; nothing
    // when none is.
    void askIfClosed();

    // A request() of KeyringUnlock opened the keyring.
    void unlockedByUser();

signals:
    void keyringChanged(bool open);

private:
    KeyringSilence();
    // Tells what the service running now (or none) is like.
    void tell(bool running);
    void probeAgain();
    // A service that answers the questions again is called through the
    // keyring library, off the main thread; once it answers, it is open.
    void callLibrary();
    // A keyring was held closed, or was found open again.
    void closedChanged(bool closed);

private slots:
    void askClosedAgain();

private:
    QTimer m_retry;
    QTimer m_follow;
    bool m_callingLibrary = false;
    bool m_askingClosed = false;
    bool m_askClosedAgain = false;
};
