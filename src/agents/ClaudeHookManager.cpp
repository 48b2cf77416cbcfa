#include "agents/ClaudeHookManager.h"

#include "platform/Paths.h"

#include <QJsonArray>

namespace ClaudeHookManager {

namespace {

// Inside "…" the shell still expands $, ` and \ (and " ends the word).
QString escapeInDoubleQuotes(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'"' || c == u'$' || c == u'`' || c == u'\\') out += u'\\';
        out += c;
    }
    return out;
}

std::expected<QJsonArray, QString> notificationEntries(const QJsonObject& settings)
{
    const QJsonValue hooks = settings.value(QStringLiteral("hooks"));
    if (hooks.isUndefined()) return QJsonArray();
    if (!hooks.isObject()) return std::unexpected(QStringLiteral("\"hooks\" is not an object"));
    const QJsonValue list = hooks.toObject().value(QStringLiteral("Notification"));
    if (list.isUndefined()) return QJsonArray();
    if (!list.isArray()) return std::unexpected(QStringLiteral("\"Notification\" is not a list"));
    const QJsonArray array = list.toArray();
    for (const QJsonValue& e : array) {
        if (!e.isObject()) return std::unexpected(QStringLiteral("\"Notification\" holds something other than objects"));
    }
    return array;
}

QJsonObject withEntries(QJsonObject settings, const QJsonArray& entries)
{
    QJsonObject hooks = settings.value(QStringLiteral("hooks")).toObject();
    hooks.insert(QStringLiteral("Notification"), entries);
    settings.insert(QStringLiteral("hooks"), hooks);
    return settings;
}

std::expected<QJsonArray, QString> othersOnly(const QJsonObject& settings)
{
    const auto entries = notificationEntries(settings);
    if (!entries) return entries;
    QJsonArray kept;
    for (const QJsonValue& e : *entries) {
        if (!isCorvantaEntry(e)) kept.append(e);
    }
    return kept;
}

} // namespace

QString defaultPortFilePath() { return Paths::corvantaHome() + QStringLiteral("/hook-port"); }

QString hookCommand(const QString& portFilePath)
{
    return QStringLiteral("[ -n \"$CORVANTA_SESSION_ID\" ] && P=$(cat \"") + escapeInDoubleQuotes(portFilePath)
        + QStringLiteral("\" 2>/dev/null) && ")
        + QStringLiteral("[ -n \"$P\" ] && /usr/bin/curl -s -m 2 -X POST \"")
        + QStringLiteral("http://127.0.0.1:$P/attention") + QStringLiteral("\" ") + QStringLiteral("-H \"")
        + QLatin1String(kMarker)
        + QStringLiteral(": $CORVANTA_SESSION_ID\" --data-binary @- >/dev/null 2>&1");
}

QJsonObject corvantaEntry(const QString& command)
{
    QJsonObject hook;
    hook.insert(QStringLiteral("type"), QStringLiteral("command"));
    hook.insert(QStringLiteral("command"), command);
    QJsonObject entry;
    entry.insert(QStringLiteral("matcher"), QString());
    entry.insert(QStringLiteral("hooks"), QJsonArray{hook});
    return entry;
}

bool isCorvantaEntry(const QJsonValue& entry)
{
    const QJsonValue hooks = entry.toObject().value(QStringLiteral("hooks"));
    if (!hooks.isArray()) return false;
    for (const QJsonValue& h : hooks.toArray()) {
        const QJsonValue command = h.toObject().value(QStringLiteral("command"));
        if (command.isString() && command.toString().contains(QLatin1String(kMarker))) return true;
    }
    return false;
}

std::expected<QJsonObject, QString> merged(const QJsonObject& settings, const QString& command)
{
    auto kept = othersOnly(settings);
    if (!kept) return std::unexpected(kept.error());
    kept->append(corvantaEntry(command));
    return withEntries(settings, *kept);
}

std::expected<QJsonObject, QString> removed(const QJsonObject& settings)
{
    auto kept = othersOnly(settings);
    if (!kept) return std::unexpected(kept.error());
    return withEntries(settings, *kept);
}

bool hasCorvantaHook(const QJsonObject& settings)
{
    const auto entries = notificationEntries(settings);
    if (!entries) return false;
    for (const QJsonValue& e : *entries) {
        if (isCorvantaEntry(e)) return true;
    }
    return false;
}

} // namespace ClaudeHookManager
