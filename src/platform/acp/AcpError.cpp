/*
 * Builds AcpError values for the two origins, a peer's JSON-RPC error answer and a local failure,
 * and turns them back into display text or a JSON-RPC "error" member. fromJson goes through
 * remote(), so even a malformed error object gives a remote error with usable defaults.
 */
#include "platform/acp/AcpError.h"

AcpError AcpError::remote(int code, const QString& message, const QJsonValue& data)
{
    AcpError e;
    e.kind = Kind::remote;
    e.code = code;
    e.message = message;
    e.data = data;
    return e;
}

AcpError AcpError::fromJson(const QJsonValue& errorObject)
{
    const QJsonObject o = errorObject.toObject();
    const QJsonValue code = o.value(u"code");
    const QJsonValue message = o.value(u"message");
    // A missing or non-numeric code becomes internalError and a non-text message becomes "Unknown
    // error"; data is passed on as found, Undefined when absent.
    return remote(code.isDouble() ? code.toInt() : internalError,
                  message.isString() ? message.toString() : QStringLiteral("Unknown error"), o.value(u"data"));
}

AcpError AcpError::local(Kind kind, const QString& message)
{
    AcpError e;
    e.kind = kind;
    e.code = internalError;
    e.message = message;
    return e;
}

QString AcpError::localizedDescription() const
{
    // Local errors carry no data, so their message is already the whole text.
    if (kind != Kind::remote) return message;
    // Agents often put the useful part of a failure in "data" and keep the
    // message generic ("Internal error").
    QString detail;
    if (data.isString()) {
        detail = data.toString();
    } else if (data.isObject()) {
        const QJsonObject d = data.toObject();
        for (const auto key : {u"details", u"message"}) {
            if (d.value(key).isString()) {
                detail = d.value(key).toString();
                break;
            }
        }
    }
    // Example: message "Internal error" with data {"details":"disk full"} gives "Internal error:
    // disk full"; data equal to the message is not shown twice.
    if (detail.isEmpty() || detail == message) return message;
    if (message.isEmpty()) return detail;
    return message + QStringLiteral(": ") + detail;
}

QJsonObject AcpError::toJson() const
{
    QJsonObject o{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
    // Both Undefined and null data are left out, so an error without data has only code and
    // message.
    if (!data.isUndefined() && !data.isNull()) o.insert(QStringLiteral("data"), data);
    return o;
}
