#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Bytes travel inside phone frames as standard, padded Base64 text.
namespace PhoneBase64 {

QString encode(QByteArrayView bytes);
// Appends the Base64 text of bytes to out (the same text as encode()):
// terminal output is encoded straight into its frame.
void appendEncoded(QByteArray& out, QByteArrayView bytes);
constexpr qsizetype encodedSize(qsizetype bytes) { return (bytes + 2) / 3 * 4; }
// Strict: the standard alphabet with "=" padding and nothing else (no white
// space, no URL-safe letters, no missing padding); nullopt refuses the text.
std::optional<QByteArray> decode(QStringView text);

} // namespace PhoneBase64
