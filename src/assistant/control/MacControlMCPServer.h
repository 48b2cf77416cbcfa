#pragma once

#include "assistant/control/MacControl.h"
#include "assistant/control/MacControlMCPServing.h"
#include "browser/LocalMCPEndpoint.h"

#include <QObject>

// The control MCP server: a second local MCP endpoint ("corvanta-maccontrol")
// whose eight tools drive one MacControl. Every session's token reaches the
// same MacControl; the hooks belong to the control task that runs. One
// shared instance listens only while a control task runs.
class MacControlMCPServer : public QObject, public MacControlMCPServing {
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 8901;
    static constexpr const char* portNoticeKey = "control-mcp";
    static constexpr int requestTimeoutMs = 15000;

    explicit MacControlMCPServer(MacControl control, QObject* parent = nullptr);
    ~MacControlMCPServer() override;

    // Made on first use, with what the desktop can give at that moment; the
    // user's grants are read on every tool call.
    static MacControlMCPServer& shared();

    // Whether the user grants control now, asked on every tool call: without
    // it every tool answers as when the desktop refuses. Unset: granted.
    void setGrants(std::function<bool()> grants) { m_grants = std::move(grants); }

    EventHook onEvent() const override { return m_onEvent; }
    void setOnEvent(EventHook hook) override { m_onEvent = std::move(hook); }
    ScreenshotHook onScreenshot() const override { return m_onScreenshot; }
    void setOnScreenshot(ScreenshotHook hook) override { m_onScreenshot = std::move(hook); }

    void start(quint16 port, StartDone done) override;
    void stop(std::function<void()> done) override;
    QString url(const QUuid& session) override { return m_endpoint->url(session); }
    void removeSession(const QUuid& session) override { m_endpoint->removeSession(session); }

    // The listening port, 0 while stopped.
    quint16 port() const { return m_endpoint->port(); }
    const MacControl& control() const { return m_control; }
    LocalMCPEndpoint& endpoint() { return *m_endpoint; }

private:
    void handle(const QJsonObject& request, LocalMCPEndpoint::Reply reply);

    MacControl m_control;
    LocalMCPEndpoint* m_endpoint = nullptr;
    EventHook m_onEvent;
    ScreenshotHook m_onScreenshot;
    std::function<bool()> m_grants;
};
