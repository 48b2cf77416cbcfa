#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

namespace StandIn {

// Holds the place of the push-notice sender: no cloud endpoint is configured
// yet, so nothing is sent, whatever the secrets.
class PushSender {
public:
    // One notice per stored secret would go to the notify endpoint.
    static void pushNotify(const QStringList& secrets, const QUuid& sessionId, const QString& title,
                           const QString& body);
};

} // namespace StandIn
