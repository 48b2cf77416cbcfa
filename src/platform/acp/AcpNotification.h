#pragma once

#include <QJsonValue>
#include <QString>

// A JSON-RPC notification of the agent, as received.
struct AcpNotification {
    QString method;
    QJsonValue params; // undefined when the notification has none
    bool hasParams() const { return !params.isUndefined(); }
};
