#pragma once

// Calls of the keyring library (QtKeychain), made on a thread of its own.

#include "platform/KeyringBasics.h"

#ifdef CORVANTA_HAVE_KEYCHAIN

#include <QByteArray>
#include <QString>

#include <optional>

#include <qt6keychain/keychain.h>

// A call blocks its caller until the library answers or
// KeyringBasics::timeoutMs() passed, without running the caller's event loop. `owner` is the unique
// name of the service the call was meant for.
namespace KeyringLibrary {

// How a call ended; `finished` is false when it got no answer in time.
struct Outcome {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
    QString errorString;
    bool finished = false;
};

// Before each call, with the service the call is meant for: a service
// other than the one the library last talked to gets a fresh connection.
// What may be asked of it (KeyringSilence::refusedBeforeCall) is decided
// above this.
void useConnectionTo(const QString& owner);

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
