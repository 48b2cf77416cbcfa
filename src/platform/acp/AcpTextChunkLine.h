#pragma once

#include "platform/acp/AcpNotification.h"

#include <QByteArrayView>

#include <optional>

// Reads a "session/update" notification that carries one streamed reply or
// thought text chunk straight off its line, without building JSON objects:
// nearly every line an agent prints while it answers is one. Only the plain
// shape is read here: the members that shape has (and the update's
// "messageId"), each once, with string values. Any other line, or anything
// unusual in this one (another member, a lone surrogate, bytes that are not
// UTF-8), gives nothing and is left to the JSON parser, so what this reads is
// always what parsing would give. One pass over the line, nothing nested
// beyond the shape's four levels.
std::optional<AcpTextChunk> readTextChunkLine(QByteArrayView line);
