#pragma once

#include <QString>

// Counting and cutting text by user-perceived characters (grapheme clusters).
namespace Graphemes {

qsizetype count(const QString& text);
// The first max clusters of text.
QString left(const QString& text, qsizetype max);
// The longest prefix, cut at a cluster boundary, whose UTF-8 form has at most maxBytes.
QString leftUtf8Bytes(const QString& text, qsizetype maxBytes);

} // namespace Graphemes
