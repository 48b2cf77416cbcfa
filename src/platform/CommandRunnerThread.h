#pragma once

#include "platform/CommandRunner.h"

// The command runner's own thread: every run's process, pipes and timers
// live there, so no run holds a thread of Qt's global pool (or any other)
// while its child runs. Made on first use; stopped when the application
// object goes, after which runs end at once with code -1.
class CommandRunnerThread {
public:
    static QFuture<CommandResult> start(const QString& program, const QStringList& arguments,
                                        const RunOptions& options);
    // True on the runner's own thread, where waiting for a run would never end.
    static bool isCurrent();
};
