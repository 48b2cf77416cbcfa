#pragma once

#include "../model/AppStateFixture.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"

#include <memory>

// The phone server over a test application state whose sessions are
// terminals, with a pairing code; check `started` (and a non-empty `token`).
struct TerminalPhoneServer {
    // The instrumented build runs several times slower: tests scale their
    // loads and bounds by it.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool sanitized = true;
#else
    static constexpr bool sanitized = false;
#endif

    AppStateFixture fx;
    AppState& state = (fx.chatStyle = ChatStyle::terminal, fx.make());
    RemoteSessionBridge bridge{&state};
    RemotePairing pairing{std::make_shared<UserDefaultsTokenStore>(*fx.defaults, QStringLiteral("pairing")), nullptr,
                          QString()};
    QString token = pairing.ensureToken().value_or(QString());
    RemoteServer server;
    bool started = false;

    explicit TerminalPhoneServer(RemoteServer::Options options = {})
        : server(&bridge, &pairing, QStringLiteral("devbox"), 0, std::move(options))
    {
        server.start([this](RemoteServer::StartResult r) { started = r.has_value(); });
    }
};
