#pragma once

#include "assistant/control/MacControl.h"
#include "browser/BrowserToolResult.h"
#include "browser/LocalMCPEndpoint.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

// What a control tool answers: a text ("ok"), a PNG, or an error text.
using ControlToolResult = BrowserToolResult;

// The eight computer-use tools over one MacControl, made for each request.
// Every call is reported to onEvent ("<tool> <compact arguments>") before
// anything else happens, also for unknown tools and missing grants.
class MacControlMCP {
public:
    static constexpr const char* serverName = "corvanta-maccontrol";
    static constexpr const char* invalidArguments = "invalid arguments";

    MacControlMCP(const MacControl& control, std::function<void(const QString&)> onEvent);

    // The tool table, in the order tools/list gives it.
    static const QJsonArray& tools();

    // The endpoint's JSON-RPC dispatch with this server's name and tools.
    void handle(const QJsonObject& request, const LocalMCPEndpoint::Reply& reply) const;
    ControlToolResult call(const QString& tool, const QJsonObject& args) const;

    // "{}" for no arguments, else compact JSON with sorted keys.
    static QString compactArgs(const QJsonObject& args);
    // The action a call of that kind asks for; none when a coordinate is
    // missing or not a number (a malformed call must not click a corner).
    static std::optional<ControlAction> action(ControlActionKind kind, const QJsonObject& args);
    // The PNG of the first image in a reply's content, if any.
    static std::optional<QByteArray> screenshotPNG(const QJsonObject& reply);

private:
    const MacControl& m_control;
    std::function<void(const QString&)> m_onEvent;
};
