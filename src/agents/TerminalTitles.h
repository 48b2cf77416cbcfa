#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// Turning the titles a terminal program sets into session names.

// Starts like a path ("/", "~/", "./", "../"), or has a "/" and no space.
bool looksLikeFilesystemPath(const QString& text);

// The task a title names: leading symbols dropped; absent for paths, empty
// titles and the folder's own name.
std::optional<QString> terminalTaskSummary(const QString& title, const QString& folderName);

// raw="…" ACCEPT → summary  /  raw="…" REJECT
QString terminalTitleLogLine(const QString& raw, const std::optional<QString>& summary);

// The title in double quotes with quotes, backslashes and control characters
// escaped.
QString debugQuoted(const QString& text);

// Appends "<date> <line>\n" to ~/.corvanta/terminal-titles.log; failures are
// ignored.
void appendTerminalTitleLog(const QString& line, const QDateTime& now = QDateTime::currentDateTimeUtc(),
                            const QString& corvantaHome = QString());
