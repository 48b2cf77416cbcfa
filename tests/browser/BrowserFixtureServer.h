#pragma once

// The fixture pages of the web-engine suites, served over loopback by a
// small python server for the suite's lifetime.

#include "common/TestSupport.h"

#include <QProcess>
#include <QString>

class BrowserFixtureServer {
public:
    // The base address ("http://127.0.0.1:<port>"), or empty when the server did not start.
    QString start()
    {
        m_process.start(QStringLiteral("python3"),
                        {QStringLiteral("-u"), TestSupport::sourceDir() + QStringLiteral("/tests/browser/fixtures/serve.py")});
        if (!m_process.waitForReadyRead(10000)) return {};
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
