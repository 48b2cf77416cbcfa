#pragma once

#include <QMetaType>
#include <QString>

// Model and context size of the last reply of a terminal-style session's
// agent, as its transcript records it.
struct TerminalUsage {
    QString modelId;
    // Input, cache-read and cache-creation input tokens of that reply.
    qint64 usedTokens = 0;

    bool operator==(const TerminalUsage&) const = default;
};

Q_DECLARE_METATYPE(TerminalUsage)
