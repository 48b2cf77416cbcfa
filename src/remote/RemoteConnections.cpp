/*
 * Sends to and closes registered phone connections, calling copied callbacks because a send or
 * close may change clients.
 */
#include "remote/RemoteConnections.h"

#include <QList>

void RemoteConnections::broadcast(const QString& text) const
{
    // A copy: a send may end a connection, which unregisters it.
    const auto all = clients;
    for (const auto& c : all) c.send(text);
}

void RemoteConnections::send(const QUuid& to, const QString& text) const
{
    const auto it = clients.constFind(to);
    if (it == clients.constEnd()) return;
    // Copied because a send that ends the connection erases this entry during the call.
    const auto send = it->send;
    send(text);
}

void RemoteConnections::disconnectAll()
{
    QList<std::function<void()>> closes;
    for (const auto& c : std::as_const(clients)) closes.append(c.close);
    clients.clear();
    for (const auto& close : closes) close();
}
