#pragma once

#include "browser/BrowserDriving.h"
#include "browser/LocalMCPEndpoint.h"

#include <QJsonArray>
#include <QJsonObject>

// The browser server's values of the local MCP endpoint: its ten tools and
// the dispatcher that carries them out on a session's browser.
namespace BrowserMCP {

inline constexpr const char* serverName = "corvanta-browser";

// The ten tools in their order: name, description, input schema.
const QJsonArray& tools();

// Whether the name is one of the ten tools.
bool isTool(const QString& name);

// Carries out one tool; an unknown name is a failure "unknown tool: <name>".
// An argument of the wrong JSON type counts as absent.
void call(const QString& name, const QJsonObject& args, BrowserDriving* driver, BrowserDriving::Done done);

// One JSON-RPC request against the browser server's tools.
void handle(const QJsonObject& request, BrowserDriving* driver, LocalMCPEndpoint::Reply reply);

} // namespace BrowserMCP
