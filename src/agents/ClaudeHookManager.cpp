/*
 * Edits the claude agent's settings so that "hooks" → "Notification" holds exactly one entry of
 * ours or none. An entry counts as ours when one of its commands contains kMarker.
 * notificationEntries checks the list's shape and gives an empty list when either key is absent;
 * othersOnly drops our entries from it; withEntries puts a list back under "hooks" and leaves
 * every other member alone. merged and removed are built from these three, so a malformed "hooks"
 * or "Notification" stops both with an error before anything is changed.
 */
#include "agents/ClaudeHookManager.h"

#include "platform/Paths.h"


namespace ClaudeHookManager {

namespace {

// Inside "…" the shell still expands $, ` and \ (and " ends the word).
QString escapeInDoubleQuotes(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        // Each of the four characters gets one backslash in front of it, so a path such as
        // /x/$HOME is written as /x/\$HOME and stays literal inside the quotes.
        if (c == u'"' || c == u'$' || c == u'`' || c == u'\\') out += u'\\';
        out += c;
    }
    return out;
}

std::expected<ClaudeSettings, QString> notificationEntries(const ClaudeSettings& settings)
{
    const auto hooks = settings.find("hooks");
    // A missing key is not an error: settings without "hooks" yield an empty list, so merged then
    // adds ours as the first and only entry.
    if (hooks == settings.end()) return ClaudeSettings::array();
    if (!hooks->is_object()) return std::unexpected(QStringLiteral("\"hooks\" is not an object"));
    const auto list = hooks->find("Notification");
    if (list == hooks->end()) return ClaudeSettings::array();
    if (!list->is_array()) return std::unexpected(QStringLiteral("\"Notification\" is not a list"));
    for (const ClaudeSettings& e : *list) {
        // One non-object entry rejects the whole list instead of being skipped, so no rewrite can
        // drop or reorder something the user wrote.
        if (!e.is_object()) return std::unexpected(QStringLiteral("\"Notification\" holds something other than objects"));
    }
    return *list;
}

// Only "hooks" → "Notification" changes; a new member goes at the end.
ClaudeSettings withEntries(ClaudeSettings settings, ClaudeSettings entries)
{
    ClaudeSettings& hooks = settings["hooks"];
    // A missing "hooks" is created as an object. merged and removed only reach this point after
    // notificationEntries has rejected a non-object "hooks".
    if (!hooks.is_object()) hooks = ClaudeSettings::object();
    hooks["Notification"] = std::move(entries);
    return settings;
}

std::expected<ClaudeSettings, QString> othersOnly(const ClaudeSettings& settings)
{
    const auto entries = notificationEntries(settings);
    if (!entries) return entries;
    ClaudeSettings kept = ClaudeSettings::array();
    for (const ClaudeSettings& e : *entries) {
        // Every entry of ours is dropped, however many there are, so duplicates collapse into the
        // single fresh entry that merged appends.
        if (!isCorvantaEntry(e)) kept.push_back(e);
    }
    return kept;
}

} // namespace

QString defaultPortFilePath() { return Paths::corvantaHome() + QStringLiteral("/hook-port"); }

QString defaultSecretFilePath()
{
    const auto folder = Paths::privateRuntimeFolder(QStringLiteral("corvanta-hook"));
    return folder ? *folder + QStringLiteral("/hook-secret") : QString();
}

// The session header stays as before: it is also what makes the entry ours,
// so entries written by older builds are still found and replaced.
QString hookCommand(const QString& portFilePath, const QString& secretFilePath)
{
    // The steps are joined with &&, so nothing is posted unless the session variable is set and
    // the port file can be read and is non-empty. curl gives up after 2 seconds (-m 2), reads its
    // secret header line from the file, adds the marker header carrying the session id, and posts
    // its standard input as the body. All of its output is discarded.
    return QStringLiteral("[ -n \"$CORVANTA_SESSION_ID\" ] && P=$(cat \"") + escapeInDoubleQuotes(portFilePath)
        + QStringLiteral("\" 2>/dev/null) && ")
        + QStringLiteral("[ -n \"$P\" ] && /usr/bin/curl -s -m 2 -X POST \"")
        + QStringLiteral("http://127.0.0.1:$P/attention") + QStringLiteral("\" ")
        + QStringLiteral("-H @\"") + escapeInDoubleQuotes(secretFilePath) + QStringLiteral("\" ") + QStringLiteral("-H \"")
        + QLatin1String(kMarker)
        + QStringLiteral(": $CORVANTA_SESSION_ID\" --data-binary @- >/dev/null 2>&1");
}

ClaudeSettings corvantaEntry(const QString& command)
{
    ClaudeSettings hook = ClaudeSettings::object();
    hook["type"] = "command";
    hook["command"] = command.toStdString();
    ClaudeSettings entry = ClaudeSettings::object();
    entry["matcher"] = "";
    entry["hooks"] = ClaudeSettings::array({hook});
    return entry;
}

bool isCorvantaEntry(const ClaudeSettings& entry)
{
    // Matched by content, not by position: any command string containing kMarker anywhere makes
    // the entry ours. Non-object hooks inside the entry are skipped.
    if (!entry.is_object()) return false;
    const auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array()) return false;
    for (const ClaudeSettings& h : *hooks) {
        if (!h.is_object()) continue;
        const auto command = h.find("command");
        if (command != h.end() && command->is_string()
            && command->get_ref<const std::string&>().find(kMarker) != std::string::npos)
            return true;
    }
    return false;
}

std::expected<ClaudeSettings, QString> merged(const ClaudeSettings& settings, const QString& command)
{
    auto kept = othersOnly(settings);
    if (!kept) return std::unexpected(kept.error());
    // Appended after the kept entries, so ours always ends up last, wherever it stood before.
    kept->push_back(corvantaEntry(command));
    return withEntries(settings, std::move(*kept));
}

std::expected<ClaudeSettings, QString> removed(const ClaudeSettings& settings)
{
    auto kept = othersOnly(settings);
    if (!kept) return std::unexpected(kept.error());
    return withEntries(settings, std::move(*kept));
}

bool hasCorvantaHook(const ClaudeSettings& settings)
{
    const auto entries = notificationEntries(settings);
    // A malformed list counts as having no hook rather than as an error.
    if (!entries) return false;
    for (const ClaudeSettings& e : *entries) {
        if (isCorvantaEntry(e)) return true;
    }
    return false;
}

} // namespace ClaudeHookManager
