#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <expected>

// Keys in the calling thread's kernel keyrings, for tests of what a job can
// reach of them. The thread first joins a session keyring of its own with
// the user keyring linked in (as a login gives it); then one key goes into each of the session, the user
// and the persistent keyring, described "corvanta-hostile-TOKEN-WHERE" (WHERE
// one of session, user, persistent) and holding "HOSTILE-KEY-TOKEN-WHERE",
// readable by its owner without holding the keyring, so only the sandbox
// stands between a job of the same user and the key.
namespace PlantedKeys {

// The keys' ids, or why they could not be planted.
std::expected<QList<long>, QString> plant(const QByteArray& token);
// Invalidates them: the user and persistent keyrings outlive the test.
void remove(const QList<long>& keys);

} // namespace PlantedKeys
