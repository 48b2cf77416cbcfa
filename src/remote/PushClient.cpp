/*
 * Builds the POST requests for the push endpoint. Each one joins a fixed path onto the base
 * address and carries a compact JSON body that includes the phone secret. The requests are only
 * built here; sending them is left to the caller.
 */
#include "remote/PushClient.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace PushClient {

namespace {

// Trailing slashes of the base path are dropped before the fixed path is added, so base path
// "/api/" with "/x" gives "/api/x", not "/api//x". Any query on the base is kept.
QUrl withPath(const QUrl& base, const char* path)
{
    QUrl url = base;
    QString prefix = base.path();
    while (prefix.endsWith(u'/')) prefix.chop(1);
    url.setPath(prefix + QLatin1String(path));
    return url;
}

Request post(const QUrl& url, const QJsonObject& body)
{
    Request r;
    r.request.setUrl(url);
    r.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The request is abandoned after 60 seconds with no data moving.
    r.request.setTransferTimeout(60'000);
    r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return r;
}

} // namespace

QUrl defaultBase()
{
    // A build without a built-in base gets an empty URL.
    return builtInBase.empty() ? QUrl() : QUrl(QString::fromLatin1(builtInBase.data(), qsizetype(builtInBase.size())));
}

QUrl endpoint(const QUrl& base) { return withPath(base, notifyPath); }

QUrl liveActivityEndpoint(const QUrl& base) { return withPath(base, liveActivityPath); }

Request makeNotifyRequest(const QUrl& base, const QString& secret, const QString& title, const QString& body,
                          const QUuid& sessionId)
{
    return post(endpoint(base), QJsonObject{{QStringLiteral("pushSecret"), secret},
                                            {QStringLiteral("title"), title},
                                            {QStringLiteral("body"), body},
                                            {QStringLiteral("sessionId"),
                                             sessionId.toString(QUuid::WithoutBraces).toUpper()}});
}

Request makeLiveActivityRequest(const QUrl& base, const QString& secret, const QString& token,
                                const LiveActivityContent& content)
{
    return post(liveActivityEndpoint(base), QJsonObject{{QStringLiteral("pushSecret"), secret},
                                                        {QStringLiteral("token"), token},
                                                        {QStringLiteral("contentState"), content.toJson()}});
}

} // namespace PushClient
