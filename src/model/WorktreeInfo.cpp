/*
 * Writes a worktree record as a flat JSON object and reads it back; whatever toJson writes,
 * fromJson accepts and turns into an equal value.
 */
#include "model/WorktreeInfo.h"

QJsonObject WorktreeInfo::toJson() const
{
    QJsonObject o{{QStringLiteral("branch"), branch},
                  {QStringLiteral("path"), path},
                  {QStringLiteral("createdByCorvanta"), createdByCorvanta}};
    // An absent base leaves the key out instead of writing null.
    if (base) o.insert(QStringLiteral("base"), *base);
    return o;
}

std::optional<WorktreeInfo> WorktreeInfo::fromJson(const QJsonObject& object)
{
    const QJsonValue branch = object.value(QStringLiteral("branch"));
    const QJsonValue path = object.value(QStringLiteral("path"));
    const QJsonValue created = object.value(QStringLiteral("createdByCorvanta"));
    // A wrong type on any required key rejects the whole object; for example, the flag given as
    // the string "true" gives none.
    if (!branch.isString() || !path.isString() || !created.isBool()) return std::nullopt;
    WorktreeInfo info;
    info.branch = branch.toString();
    info.path = path.toString();
    info.createdByCorvanta = created.toBool();
    const QJsonValue base = object.value(QStringLiteral("base"));
    if (base.isString()) info.base = base.toString();
    else if (!base.isUndefined() && !base.isNull()) return std::nullopt; // present but not a text
    return info;
}
