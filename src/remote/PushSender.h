#pragma once

#include "remote/PushClient.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

class QNetworkAccessManager;

// Sends push notices and live-activity updates to the cloud endpoint, fire
// and forget: nothing waits for an answer, reads it or retries. Without an
// endpoint nothing is sent at all. Main thread only.
class PushSender : public QObject {
    Q_OBJECT
public:
    // `base`: the endpoint's address; empty for none.
    explicit PushSender(QUrl base = PushClient::defaultBase(), QObject* parent = nullptr);

    const QUrl& base() const { return m_base; }
    bool hasEndpoint() const { return m_base.isValid() && !m_base.isEmpty(); }

    // One notify request per secret, in the order given.
    void notify(const QStringList& secrets, const QUuid& sessionId, const QString& title, const QString& body);
    void pushLiveActivity(const QString& secret, const QString& token, const LiveActivityContent& content);

    // Made with the first request; none while nothing was sent.
    QNetworkAccessManager* networkAccessManager() const { return m_manager; }

private:
    void send(const PushClient::Request& request);

    QUrl m_base;
    QNetworkAccessManager* m_manager = nullptr;
};
