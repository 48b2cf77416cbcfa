/*
 * Converts session records to and from JSON. toJson writes one object and fromJson checks and
 * reads one back. encodeList and decodeList apply these to a whole array, and decodeList fails the
 * whole list when any element fails. The key constants below serve both directions, so they define
 * the stored format.
 */
#include "model/PersistedSession.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Renaming a key makes earlier stored data look as if that field were missing. For
// workingDirectory or styleRaw, that makes those records fail to decode.
const QString kWorkingDirectory = QStringLiteral("workingDirectory");
const QString kStyleRaw = QStringLiteral("styleRaw");
const QString kKindRaw = QStringLiteral("kindRaw");
const QString kCustomName = QStringLiteral("customName");
const QString kLocalhostURL = QStringLiteral("localhostURL");
const QString kAcpSessionId = QStringLiteral("acpSessionId");
const QString kWorktreeBranch = QStringLiteral("worktreeBranch");
const QString kWorktreePath = QStringLiteral("worktreePath");
const QString kWorktreeCreatedByCorvanta = QStringLiteral("worktreeCreatedByCorvanta");
const QString kWorktreeBase = QStringLiteral("worktreeBase");

// An empty optional writes no key at all, so takeOptional reads it back as absent.
void putOptional(QJsonObject& o, const QString& key, const std::optional<QString>& v)
{
    if (v) o.insert(key, *v);
}

// false when the key holds something other than missing, null or a string.
bool takeOptional(const QJsonObject& o, const QString& key, std::optional<QString>& out)
{
    // Missing and null both leave out untouched, so out must start empty for that result to mean
    // absent.
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull()) return true;
    if (!v.isString()) return false;
    out = v.toString();
    return true;
}

} // namespace

QJsonObject PersistedSession::toJson() const
{
    QJsonObject o;
    o.insert(kWorkingDirectory, workingDirectory);
    o.insert(kStyleRaw, styleRaw);
    o.insert(kKindRaw, kindRaw);
    putOptional(o, kCustomName, customName);
    putOptional(o, kLocalhostURL, localhostURL);
    putOptional(o, kAcpSessionId, acpSessionId);
    putOptional(o, kWorktreeBranch, worktreeBranch);
    putOptional(o, kWorktreePath, worktreePath);
    // The bool is written only when present, so a stored false stays distinct from absent.
    if (worktreeCreatedByCorvanta) o.insert(kWorktreeCreatedByCorvanta, *worktreeCreatedByCorvanta);
    putOptional(o, kWorktreeBase, worktreeBase);
    return o;
}

std::optional<PersistedSession> PersistedSession::fromJson(const QJsonValue& value)
{
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    PersistedSession s;
    const QJsonValue dir = o.value(kWorkingDirectory);
    const QJsonValue style = o.value(kStyleRaw);
    // Only these two keys are required. A record lacking either fails, and inside decodeList that
    // drops the whole list.
    if (!dir.isString() || !style.isString()) return std::nullopt;
    s.workingDirectory = dir.toString();
    s.styleRaw = style.toString();
    const QJsonValue kind = o.value(kKindRaw);
    // A missing or null kindRaw keeps the struct's default, so older records without it decode as
    // that kind.
    if (!kind.isUndefined() && !kind.isNull()) {
        if (!kind.isString()) return std::nullopt;
        s.kindRaw = kind.toString();
    }
    // The chain stops at the first mistyped key. Fields already filled don't matter, because s is
    // then discarded.
    if (!takeOptional(o, kCustomName, s.customName) || !takeOptional(o, kLocalhostURL, s.localhostURL)
        || !takeOptional(o, kAcpSessionId, s.acpSessionId) || !takeOptional(o, kWorktreeBranch, s.worktreeBranch)
        || !takeOptional(o, kWorktreePath, s.worktreePath) || !takeOptional(o, kWorktreeBase, s.worktreeBase))
        return std::nullopt;
    const QJsonValue created = o.value(kWorktreeCreatedByCorvanta);
    if (!created.isUndefined() && !created.isNull()) {
        if (!created.isBool()) return std::nullopt;
        s.worktreeCreatedByCorvanta = created.toBool();
    }
    return s;
}

QByteArray PersistedSession::encodeList(const QList<PersistedSession>& list)
{
    QJsonArray a;
    for (const auto& s : list) a.append(s.toJson());
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

std::optional<QList<PersistedSession>> PersistedSession::decodeList(const QByteArray& data)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    // Both unparsable bytes and valid JSON that isn't an array give none. An empty array passes
    // and yields an empty list.
    if (err.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
    QList<PersistedSession> out;
    const QJsonArray a = doc.array();
    out.reserve(a.size());
    for (const auto& v : a) {
        auto s = fromJson(v);
        // One bad element discards everything. For example, [valid, {"styleRaw":1}] gives none,
        // not a one-item list.
        if (!s) return std::nullopt;
        out.append(std::move(*s));
    }
    return out;
}
