#include "remote/PhoneBase64.h"

namespace PhoneBase64 {

void appendEncoded(QByteArray& out, QByteArrayView bytes)
{
    out.append(QByteArray::fromRawData(bytes.data(), bytes.size()).toBase64());
}

QString encode(QByteArrayView bytes)
{
    QByteArray text;
    appendEncoded(text, bytes);
    return QString::fromLatin1(text);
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
