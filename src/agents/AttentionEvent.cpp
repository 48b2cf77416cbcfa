/*
 * Parses one post of the attention hook. The session header must be a 36-character hyphenated
 * hexadecimal UUID, and the JSON body may supply the message.
 */
#include "agents/AttentionEvent.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

bool isUuidText(const QByteArray& text)
{
    // This checks the exact 8-4-4-4-12 layout, such as 123e4567-e89b-12d3-a456-426614174000. It
    // rejects braced or unhyphenated forms that QUuid::fromString would accept.
    if (text.size() != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<AttentionEvent> parseAttention(const std::optional<QByteArray>& sessionHeader, const QByteArray& body)
{
    if (!sessionHeader || !isUuidText(*sessionHeader)) return std::nullopt;
    const QUuid id = QUuid::fromString(QLatin1String(*sessionHeader));
    QString message = QStringLiteral("Claude needs your attention");
    // If the body is not a JSON object or lacks the key, the value is undefined and the stock
    // message stays.
    const QJsonValue m = QJsonDocument::fromJson(body).object().value(QStringLiteral("message"));
    if (m.isString() && !m.toString().isEmpty()) message = m.toString();
    return AttentionEvent{id, message};
}
