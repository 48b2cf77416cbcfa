/*
 * Sets up a phone server over a real application state rooted in `root`, for benchmarks that drive
 * terminal sessions from phones. The state's git runner always fails at once, and new chats
 * default to the terminal style. The bridge exposes that state to the server. A pairing token is
 * made from the same defaults file, and the server listens on port 0. `started` is set from the
 * start callback.
 */
#pragma once

#include "model/AppState.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/UserDefaults.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"

#include <memory>

// The phone server over an application state whose sessions are terminals
// (in `home`, its settings under `root`): the benchmarks that drive real
// terminal sessions from phones. Check `started` before use.
struct BenchTerminalPhoneServer {
    // Members are built in declaration order, and the constructor relies on it: defaults come
    // before the state and pairing that use them, the state before the bridge, and pairing before
    // the token and the server.
    UserDefaults defaults;
    AppState state;
    RemoteSessionBridge bridge{&state};
    RemotePairing pairing;
    QString token;
    RemoteServer server;
    bool started = false;

    static AppState::Options stateOptions(UserDefaults* defaults, const QString& root, const QString& home)
    {
        AppState::Options options;
        options.defaults = defaults;
        options.backupDirectory = root + QStringLiteral("/backups");
        options.home = home;
        // Every git call finishes at once with exit status 128 and "not a repository", so no git
        // process is ever waited on.
        options.gitRunner = GitRunner{[](const QStringList&, const QString&) {
            return QtFuture::makeReadyFuture(GitCommandResult{128, QString(), QStringLiteral("not a repository")});
        }};
        options.defaultChatStyle = [] { return ChatStyle::terminal; };
        return options;
    }

    BenchTerminalPhoneServer(const QString& root, const QString& home)
        : defaults(root + QStringLiteral("/defaults.json"))
        , state(stateOptions(&defaults, root, home))
        , pairing(std::make_shared<UserDefaultsTokenStore>(defaults, QStringLiteral("pairing")), nullptr, QString())
        , token(pairing.ensureToken().value())
        , server(&bridge, &pairing, QStringLiteral("bench"), 0)
    {
        server.start([this](RemoteServer::StartResult r) { started = r.has_value(); });
    }
};
