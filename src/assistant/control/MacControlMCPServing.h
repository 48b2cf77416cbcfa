#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <expected>
#include <functional>

enum class MacControlMCPServerError { startTimeout };

// The control MCP server as the control job holds it: the two hooks through
// which tool calls and screenshots reach the running task, start and stop,
// and the per-session endpoint addresses.
class MacControlMCPServing {
public:
    using EventHook = std::function<void(const QString& line)>;
    using ScreenshotHook = std::function<void(const QByteArray& png)>;
    using StartDone = std::function<void(std::expected<void, MacControlMCPServerError>)>;

    virtual ~MacControlMCPServing() = default;

    virtual EventHook onEvent() const = 0;
    virtual void setOnEvent(EventHook hook) = 0;
    virtual ScreenshotHook onScreenshot() const = 0;
    virtual void setOnScreenshot(ScreenshotHook hook) = 0;

    // Listens on 127.0.0.1:port (nothing when a server runs, whatever the
    // port); `done` gets the outcome, possibly before start returns.
    virtual void start(quint16 port, StartDone done) = 0;
    // Closes the listener and every connection; `done` follows.
    virtual void stop(std::function<void()> done) = 0;

    // "http://127.0.0.1:<port>/mcp/<token>", the same token until removed.
    virtual QString url(const QUuid& session) = 0;
    // Drops the session's token and its config file.
    virtual void removeSession(const QUuid& session) = 0;
};
