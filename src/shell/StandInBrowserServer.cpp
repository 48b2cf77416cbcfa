/*
 * Hands out one server per process, made on first call.
 */
#include "shell/StandInBrowserServer.h"

namespace StandIn {

BrowserServer& BrowserServer::shared()
{
    static BrowserServer server;
    return server;
}

} // namespace StandIn
