/*
 * Turns each request that PushClient builds into one POST through a network manager made on first
 * send, and skips everything when no endpoint is set. notify sends to every secret it is given.
 */
#include "remote/PushSender.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

PushSender::PushSender(QUrl base, QObject* parent) : QObject(parent), m_base(std::move(base)) {}

void PushSender::notify(const QStringList& secrets, const QUuid& sessionId, const QString& title, const QString& body)
{
    if (!hasEndpoint()) return;
    for (const QString& secret : secrets) send(PushClient::makeNotifyRequest(m_base, secret, title, body, sessionId));
}

void PushSender::pushLiveActivity(const QString& secret, const QString& token, const LiveActivityContent& content)
{
    if (!hasEndpoint()) return;
    send(PushClient::makeLiveActivityRequest(m_base, secret, token, content));
}

void PushSender::send(const PushClient::Request& request)
{
    // Made lazily, so a sender that never sends has no network manager; as a child of this object,
    // it is deleted with the sender.
    if (!m_manager) m_manager = new QNetworkAccessManager(this);
    QNetworkReply* reply = m_manager->post(request.request, request.body);
    // Nobody reads the answer; the reply only has to go away.
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}
