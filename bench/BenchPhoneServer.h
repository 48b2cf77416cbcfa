#pragma once

#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/UserDefaults.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"

#include <memory>

// The phone server as the benchmarks run it: its own user defaults (made
// the standard ones), a bridge without sessions, a pairing code and a server
// on a free loopback port. Check `started` before use.
struct BenchPhoneServer {
    UserDefaults defaults;
    bool standard = (UserDefaults::setStandard(&defaults), true);
    RemoteSessionBridge bridge{nullptr};
    RemotePairing pairing;
    QString token;
    RemoteServer server;
    bool started = false;

    explicit BenchPhoneServer(const QString& defaultsFile)
        : defaults(defaultsFile)
        , pairing(std::make_shared<UserDefaultsTokenStore>(defaults, QStringLiteral("pairing")), nullptr, QString())
        , token(pairing.ensureToken().value())
        , server(&bridge, &pairing, QStringLiteral("bench"), 0)
    {
        server.start([this](RemoteServer::StartResult r) { started = r.has_value(); });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.listeningPort()); }
};
