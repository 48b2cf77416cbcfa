#pragma once

#include "platform/acp/AcpResponder.h"
#include "platform/acp/AcpSchema.h"

// The stock answers to the agent's file requests: text files read and written
// as UTF-8 at the absolute paths the agent names. Stateless and thread-safe.
class AcpFileSystemHandler {
public:
    // "line" is 1-based; "limit" counts lines; the file's line endings are kept.
    void readTextFile(const acp::ReadTextFileRequest& request, AcpReply<acp::ReadTextFileResponse> reply) const;
    // Replaces the file in one step, creating missing parent folders.
    void writeTextFile(const acp::WriteTextFileRequest& request, AcpReply<acp::EmptyResponse> reply) const;

    // The part of `text` that a read with these bounds returns.
    static QString sliceLines(const QString& text, std::optional<qint64> line, std::optional<qint64> limit);
};
