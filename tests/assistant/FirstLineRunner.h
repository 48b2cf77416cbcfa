#pragma once

#include "assistant/jobs/IvraRunning.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>

// Returns from run() only once the program's first line of output (or its
// end) has been delivered, a minute at most. The controllers start a job's
// time-out when run() returns, so a short time-out then counts from a
// program that is running and has said its first line, however slowly a
// busy machine started it.
class FirstLineRunner : public IvraRunning {
public:
    explicit FirstLineRunner(std::shared_ptr<IvraRunning> inner) : m_inner(std::move(inner)) {}
    std::shared_ptr<IvraProcessHandle> run(const QString& executable, const QStringList& args, const QString& cwd,
                                           const IvraEnvironment& env, std::function<void(const QString&)> onLine,
                                           std::function<void(int)> onExit, const IvraRunOptions& options) override
    {
        auto said = std::make_shared<bool>(false);
        // Noted through the main thread's queue, behind whatever the line
        // itself posted there.
        const auto note = [said] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [said] { *said = true; }, Qt::QueuedConnection);
        };
        auto handle = m_inner->run(
            executable, args, cwd, env,
            [onLine = std::move(onLine), note](const QString& line) {
                onLine(line);
                note();
            },
            [onExit = std::move(onExit), note](int status) {
                note();
                onExit(status);
            },
            options);
        (void)QTest::qWaitFor([said] { return *said; }, 60000);
        return handle;
    }

private:
    std::shared_ptr<IvraRunning> m_inner;
};
