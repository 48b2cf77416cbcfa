#pragma once

#include <QString>

#include <expected>
#include <optional>

// Why a secret store could not be read or written. The message names the
// failure only, never the secret.
struct TokenStoreError {
    QString message;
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
};
