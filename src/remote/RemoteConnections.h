#pragma once

#include <QHash>
#include <QString>
#include <QUuid>

#include <functional>

// The paired phone connections, by connection id, and how many connections
// are admitted (paired or not). Main thread only.
class RemoteConnections {
public:
    struct Client {
        std::function<void(const QString&)> send;
        std::function<void()> close;
    };

    QHash<QUuid, Client> clients;
    int openCount = 0;

    void broadcast(const QString& text) const;
    void send(const QUuid& to, const QString& text) const;
    // Closes every paired connection; unpaired ones stay open.
    void disconnectAll();
};
