#include "remote/PhoneBase64.h"

#include <array>
#include <cstring>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two letters of every 12-bit group: three bytes become two lookups.
constexpr auto pairs = [] {
    std::array<char, 4096 * 2> t{};
    for (int i = 0; i < 4096; ++i) {
        t[size_t(i) * 2] = alphabet[i >> 6];
        t[size_t(i) * 2 + 1] = alphabet[i & 63];
    }
    return t;
}();

} // namespace

namespace PhoneBase64 {

void appendEncoded(QByteArray& out, QByteArrayView bytes)
{
    const qsizetype at = out.size();
    out.resize(at + encodedSize(bytes.size()));
    char* o = out.data() + at;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype whole = bytes.size() / 3 * 3;
    for (qsizetype i = 0; i < whole; i += 3) {
        const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(o, &pairs[size_t(v >> 12) * 2], 2);
        std::memcpy(o + 2, &pairs[size_t(v & 0xfff) * 2], 2);
        o += 4;
    }
    const qsizetype rest = bytes.size() - whole;
    if (rest > 0) {
        const unsigned v = unsigned(in[whole]) << 16 | (rest == 2 ? unsigned(in[whole + 1]) << 8 : 0u);
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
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
