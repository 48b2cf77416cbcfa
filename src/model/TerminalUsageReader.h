#pragma once

#include "model/TerminalUsage.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Reads the usage of a terminal-style session from the agent's newest
// transcript of the session's folder. Keeps no state; callable from any
// thread (the terminal runtime calls it off the main thread).
struct TerminalUsageReader {
    // Working folder -> usage of the last qualifying reply, or none.
    std::function<std::optional<TerminalUsage>(const QString& workingDirectory)> loadUsage;

    std::optional<TerminalUsage> read(const QString& workingDirectory) const
    {
        return loadUsage ? loadUsage(workingDirectory) : std::nullopt;
    }

    // The agent's real files under home (default: the user's home folder).
    // The newest transcript is scanned backwards from its end, so a large
    // transcript costs no more than its tail.
    static TerminalUsageReader live(const QString& home = QString());
    // A reader over a supplied transcript loader (working folder -> text).
    static TerminalUsageReader fromTranscript(std::function<std::optional<QString>(const QString&)> loadTranscript);

    // "/Users/dev/my.app" -> "-Users-dev-my-app".
    static QString projectFolderName(const QString& workingDirectory);
    // home + "/.claude/projects/" + projectFolderName(workingDirectory)
    static QString transcriptFolder(const QString& home, const QString& workingDirectory);
    // The ".jsonl" file of the folder modified last (first listed wins ties).
    static std::optional<QString> newestTranscriptPath(const QString& folder);
    // The usage of the last qualifying line of the file, read from its end.
    static std::optional<TerminalUsage> lastUsageInFile(const QString& path);
};

// Usage of the last line that is an assistant reply with a model and a
// usage object; none when no line qualifies.
std::optional<TerminalUsage> parseTerminalUsage(const QString& transcript);
// One transcript line; none unless it qualifies.
std::optional<TerminalUsage> parseTerminalUsageLine(const QByteArray& line);
