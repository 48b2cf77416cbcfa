#pragma once

#include <QString>
#include <QStringList>

// What every assistant job passes after its own arguments. The allowed and
// disallowed lists only approve or refuse in advance: the program offers
// more tools, and runs those that need no approval. So the job names the
// built-in tools it may have at all (a comma-separated list), loads no MCP
// server but one its own config names, and runs no hook of the user's or of
// the working folder's settings (these arguments rank above both).
inline QStringList ivraJobLimits(const QString& tools)
{
    return {QStringLiteral("--tools"), tools, QStringLiteral("--strict-mcp-config"), QStringLiteral("--settings"),
            QStringLiteral("{\"disableAllHooks\":true}")};
}

// The built-in tools of a job that only reads, and of one that writes notes.
inline const QString kIvraReadingTools = QStringLiteral("Read,Grep,Glob");
inline const QString kIvraWritingTools = QStringLiteral("Read,Grep,Glob,Write,Edit,MultiEdit");
