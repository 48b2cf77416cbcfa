/*
 * Plants marked keys in the calling thread's kernel keyrings and removes them again. plant() first
 * joins a new session keyring with the user keyring linked into it. It then adds one key each to
 * the session, user and persistent keyrings, in that order, and returns their ids for remove().
 */
#include "common/PlantedKeys.h"

#include <cerrno>
#include <cstring>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace PlantedKeys {

namespace {

long keyctl(long op, long a = 0, long b = 0) { return ::syscall(SYS_keyctl, op, a, b, 0L, 0L); }

// failed() reads errno at once, so it must run before any other system call can change errno.
QString failed(const char* what) { return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno))); }

} // namespace

std::expected<QList<long>, QString> plant(const QByteArray& token)
{
    // As a login session holds it: the user keyring linked in.
    if (keyctl(KEYCTL_JOIN_SESSION_KEYRING) < 0
        || keyctl(KEYCTL_LINK, KEY_SPEC_USER_KEYRING, KEY_SPEC_SESSION_KEYRING) < 0)
        return std::unexpected(failed("joining a session keyring"));
    const long persistent = keyctl(KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_SESSION_KEYRING);
    if (persistent < 0) return std::unexpected(failed("the persistent keyring"));
    QList<long> keys;
    const std::pair<const char*, long> rings[] = {
        {"session", KEY_SPEC_SESSION_KEYRING}, {"user", KEY_SPEC_USER_KEYRING}, {"persistent", persistent}};
    for (const auto& [where, ring] : rings) {
        const QByteArray desc = "corvanta-hostile-" + token + '-' + where;
        const QByteArray payload = "HOSTILE-KEY-" + token + '-' + where;
        const long key = ::syscall(SYS_add_key, "user", desc.constData(), payload.constData(), size_t(payload.size()), ring);
        if (key < 0 || keyctl(KEYCTL_SETPERM, key, 0x3f3f0000) < 0) {
            // The reason is taken before remove(), whose keyctl calls may overwrite errno.
            const QString why = failed(where);
            remove(keys);
            // A key that was added but refused its permissions is invalidated too, so a failure
            // leaves no planted key.
            if (key >= 0) remove({key});
            return std::unexpected(why);
        }
        keys << key;
    }
    return keys;
}

void remove(const QList<long>& keys)
{
    for (const long key : keys) keyctl(KEYCTL_INVALIDATE, key);
}

} // namespace PlantedKeys
