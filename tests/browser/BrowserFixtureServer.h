#pragma once

// The fixture pages of the web-engine suites, served over loopback by a
// small python server for the suite's lifetime.

#include "browser/BrowserDriving.h"
#include "common/TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

class BrowserFixtureServer {
public:
    // The base address ("http://127.0.0.1:<port>"), or empty when the server did not start.
    QString start()
    {
        m_process.start(QStringLiteral("python3"),
                        {QStringLiteral("-u"), TestSupport::sourceDir() + QStringLiteral("/tests/browser/fixtures/serve.py")});
        if (!m_process.waitForReadyRead(60000)) return {}; // python starts slowly on a busy machine
        return QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(m_process.readLine().trimmed());
    }
    ~BrowserFixtureServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

// Starts a browser tool call and spins the event loop until it answers; a
// call without an answer in time is a failure reading "<no answer>". Like
// every event wait, at least EventWaits::minimumMs: only a missing answer
// costs the time.
inline BrowserToolResult waitForTool(const std::function<void(BrowserDriving::Done)>& start, int timeoutMs = 30000)
{
    auto result = std::make_shared<std::optional<BrowserToolResult>>();
    start([result](BrowserToolResult r) { *result = std::move(r); });
    QElapsedTimer clock;
    clock.start();
    const int limit = EventWaits::atLeastMinimum(timeoutMs);
    while (!*result && clock.elapsed() < limit) QTest::qWait(10);
    if (!*result) return BrowserToolResult::makeFailure(QStringLiteral("<no answer>"));
    return **result;
}
