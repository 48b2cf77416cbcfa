#include "remote/PhoneBase64.h"

namespace PhoneBase64 {

QString encode(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toBase64());
}

std::optional<QByteArray> decode(QStringView text)
{
    // Qt's strict mode still accepts text without its padding.
    if (text.size() % 4 != 0) return std::nullopt;
    // Letters outside Latin-1 become "?", which the decoder refuses.
    auto r = QByteArray::fromBase64Encoding(text.toLatin1(),
                                            QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (r.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
    return std::move(r.decoded);
}

} // namespace PhoneBase64
