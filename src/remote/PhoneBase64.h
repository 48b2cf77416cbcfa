#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Bytes travel inside phone frames as standard, padded Base64 text.
namespace PhoneBase64 {

QString encode(QByteArrayView bytes);
// Strict: the standard alphabet with "=" padding and nothing else (no white
// space, no URL-safe letters, no missing padding); nullopt refuses the text.
std::optional<QByteArray> decode(QStringView text);

} // namespace PhoneBase64
