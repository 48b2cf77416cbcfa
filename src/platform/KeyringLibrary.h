#pragma once

// Calls of the keyring library (QtKeychain), made on a thread of its own, and the questions asked before each.

#include "platform/Keyring.h"

#ifdef CORVANTA_HAVE_KEYCHAIN

#include <QByteArray>
#include <QString>

#include <optional>

#include <qt6keychain/keychain.h>

// A call blocks its caller until the library answers or Keyring::timeoutMs()
// passed, without running the caller's event loop. `owner` is the unique
// name of the service the call was meant for.
namespace KeyringLibrary {

// How a call ended; `finished` is false when it got no answer in time.
struct Outcome {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
    QString errorString;
    bool finished = false;
};

// Before each call. The keyring library would have the bus start a service
// that is not running (which then asks for its password in a window of its
// own), and unlocks a locked keyring on its own through the service's
// password prompt. Only the user's click on "Unlock…" may raise that
// prompt: both are refused here instead, at once. So is a call to a service
// that is silent (unless `evenIfSilent`), or turns out so now. `owner` is
// set to the service asked.
std::optional<KeyringError> refusedBeforeCall(QString& owner, bool evenIfSilent = false);

Outcome readItem(const QString& service, const QString& account);
Outcome writeItem(const QString& service, const QString& account, const QString& value);
Outcome removeItem(const QString& service, const QString& account);

// A call that ended with an error, in the keyring's terms. `refused`: what
// the service refused, e.g. "the keyring refused the write".
KeyringError mapError(const Outcome& o, const QString& refused);

// Has the library's next call connect to the service afresh.
void dropStaleConnection();

} // namespace KeyringLibrary

#endif
