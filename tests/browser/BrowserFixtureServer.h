#pragma once

// The fixture pages of the web-engine suites, served over loopback by a
// small python server for the suite's lifetime.

#include "browser/BrowserController.h"
#include "browser/BrowserDriving.h"
#include "PageProgress.h"
#include "common/ProgressWait.h"
#include "common/TestSupport.h"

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
        // Python starts slowly on a busy machine, but it keeps computing.
        if (!m_process.waitForStarted(EventWaits::minimumMs)
            || !EventWaits::waitWhileProgressing([&] { return m_process.canReadLine(); },
                                                 [&] { return EventWaits::processorTime(m_process.processId()); }))
            return {};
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

// For tests that wait for a page themselves (waitForTool): no tool is
// answered as unfinished while its page is only slow. A test of the
// deadline itself puts the default back for its own run (DefaultAnswerDeadline).
inline void raiseAnswerDeadline() { BrowserController::setAnswerDeadlineForTesting(24 * 3600 * 1000); }

// The product's deadline for as long as it lives, raised again after.
struct DefaultAnswerDeadline {
    DefaultAnswerDeadline() { BrowserController::setAnswerDeadlineForTesting(BrowserController::defaultAnswerDeadlineMs); }
    ~DefaultAnswerDeadline() { raiseAnswerDeadline(); }
};

// Starts a browser tool call and spins the event loop until it answers; a
// call without an answer is a failure reading "<no answer>". The wait goes
// on while the process's pages move (loads, frames) and gives up only after
// a full event wait (at least timeoutMs) without any.
inline BrowserToolResult waitForTool(const std::function<void(BrowserDriving::Done)>& start, int timeoutMs = 30000)
{
    auto result = std::make_shared<std::optional<BrowserToolResult>>();
    PageProgress pages;
    (void)pages(); // the views there are already
    start([result](BrowserToolResult r) { *result = std::move(r); });
    if (!EventWaits::waitWhileProgressing([&] { return result->has_value(); }, pages, timeoutMs))
        return BrowserToolResult::makeFailure(QStringLiteral("<no answer>"));
    return **result;
}
