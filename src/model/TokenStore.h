#pragma once

#include <QString>

#include <expected>
#include <optional>

// Why a secret store could not be read or written. The message names the
// failure only, never the secret.
struct TokenStoreError {
    QString message;
    // No keyring service runs (the keyring was asked and nobody answers the
    // name), as opposed to one that is locked, has no default collection,
    // refused or did not answer.
    bool keyringAbsent = false;
    bool operator==(const TokenStoreError&) const = default;
};

// One small secret text. A read tells three things apart: the text, nothing
// stored (absent; an empty text counts as nothing), or a store that could
// not be asked, so that a passing fault is never taken for "no secret".
class TokenStore {
public:
    using ReadResult = std::expected<std::optional<QString>, TokenStoreError>;
    using WriteResult = std::expected<void, TokenStoreError>;

    virtual ~TokenStore() = default;
    virtual ReadResult read() const = 0;
    // Replaces any earlier text.
    virtual WriteResult write(const QString& value) = 0;
    // Removing nothing succeeds.
    virtual WriteResult remove() = 0;

    // A value the user set by hand (a Save, a Regenerate). A store that keeps
    // its secrets in the keyring takes it into the settings file while no
    // keyring service runs, there to replace the keyring's value later.
    virtual WriteResult writeByUser(const QString& value) { return write(value); }
    // Whether such a value waits in the settings file for a keyring.
    virtual bool awaitsKeyring() const { return false; }
};
