/*
 * Manages the pairing token. ensureToken refreshes the held copy from the store, migrating or
 * generating a token when the store is empty. validate compares a phone's token against that held
 * copy only, so nothing is accepted until ensureToken has succeeded once.
 */
#include "model/RemotePairing.h"

#include "model/SecretStores.h"
#include "platform/UserDefaults.h"

#include <cerrno>
#include <sys/random.h>

RemotePairing::RemotePairing(std::shared_ptr<TokenStore> store, UserDefaults* legacyDefaults, QString legacyKey)
    : m_store(std::move(store)), m_legacyDefaults(legacyDefaults), m_legacyKey(std::move(legacyKey))
{
}

std::unique_ptr<RemotePairing> RemotePairing::makeDefault()
{
    return std::make_unique<RemotePairing>(SecretStores::make(SecretStores::pairingToken()), &UserDefaults::standard(),
                                           QStringLiteral("remotePairingToken"));
}

std::expected<QString, PairingError> RemotePairing::ensureToken()
{
    // The held copy follows each result. A failure clears it, so validate refuses every phone
    // until a later call succeeds.
    auto token = readOrCreateToken();
    if (token) m_held = *token;
    else m_held.reset();
    return token;
}

std::expected<QString, PairingError> RemotePairing::readOrCreateToken()
{
    const auto stored = m_store->read();
    if (!stored) return std::unexpected(PairingError::storeFailed);
    // An empty optional means the store answered but holds no token. Only a failed read stops with
    // an error above.
    if (stored->has_value()) return **stored;

    if (m_legacyDefaults) {
        const auto legacy = m_legacyDefaults->string(m_legacyKey);
        if (legacy && !legacy->isEmpty()) {
            // The old place is cleared only once the new one holds the token;
            // until then the old one keeps answering with the same token.
            if (m_store->write(*legacy)) m_legacyDefaults->remove(m_legacyKey);
            // The legacy token is returned even when the write failed, so the user keeps the same
            // token and the move is tried again next call.
            return *legacy;
        }
    }

    const auto token = generateToken();
    if (!token) return token;
    if (!m_store->write(*token)) return std::unexpected(PairingError::storeFailed);
    // Hand out only what the next read will find, or validation would fail.
    const auto back = m_store->read();
    // A read that fails or returns a different token after a successful write counts as a store
    // failure.
    if (!back || !back->has_value() || **back != *token) return std::unexpected(PairingError::storeFailed);
    return token;
}

bool RemotePairing::validate(const QString& candidate) const
{
    if (candidate.isEmpty()) return false;
    if (!m_held || m_held->isEmpty()) {
        // The callback runs on every refused attempt while none is held, not only the first.
        if (m_onTokenWhileNoneHeld) m_onTokenWhileNoneHeld();
        return false;
    }
    return constantTimeEqual(candidate, *m_held);
}

bool RemotePairing::isStablySigned() { return SecretStores::useKeychain(); }

std::expected<QString, PairingError> RemotePairing::generateToken()
{
    QByteArray bytes(24, Qt::Uninitialized);
    qsizetype filled = 0;
    // getrandom may fill fewer bytes than asked, so the loop resumes at the first unfilled byte.
    // EINTR is retried; any other error fails.
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, size_t(bytes.size() - filled), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PairingError::randomFailed);
        }
        filled += n;
    }
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool RemotePairing::constantTimeEqual(const QString& candidate, const QString& expected)
{
    const QByteArray c = candidate.toUtf8();
    const QByteArray e = expected.toUtf8();
    if (c.isEmpty() && e.isEmpty()) return true;
    if (e.isEmpty()) return false;
    // A length mismatch sets diff up front, yet the loop still covers every byte of the expected
    // token, treating missing candidate bytes as 0. For example, "ab" against "abc" gives diff 1
    // from the length alone.
    unsigned diff = c.size() == e.size() ? 0u : 1u;
    for (qsizetype i = 0; i < e.size(); ++i) {
        const unsigned char cb = i < c.size() ? static_cast<unsigned char>(c[i]) : 0;
        diff |= unsigned(cb ^ static_cast<unsigned char>(e[i]));
    }
    return diff == 0;
}
