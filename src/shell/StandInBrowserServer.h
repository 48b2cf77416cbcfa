#pragma once

#include <QUuid>

#include <functional>

namespace StandIn {

// Holds the place of the browser MCP server: it is never started here, but
// keeps the navigation hook the application installs in any case.
class BrowserServer {
public:
    static BrowserServer& shared();

    void start(int port) { m_requestedPort = port; }
    int requestedPort() const { return m_requestedPort; }
    std::function<void(const QUuid&)> onSessionDidNavigate;

private:
    int m_requestedPort = 0;
};

} // namespace StandIn
