#include "platform/CommandRunner.h"

#include "platform/CommandRunnerThread.h"
#include "platform/ShellEnvironment.h"

#include <QProcess>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <csignal>
#include <unistd.h>

namespace CommandRunner {

QString decodeRepairing(const QByteArray& bytes)
{
    // Stateless: a sequence cut off at the end becomes U+FFFD instead of being
    // held back for more input, so "abc\xe1" does not read as "abc".
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return dec(bytes);
}

CommandResult runBlocking(const QString& program, const QStringList& arguments, const RunOptions& options)
{
    if (CommandRunnerThread::isCurrent())
        return CommandResult{-1, QString(), QStringLiteral("A run cannot wait for another on the runner's thread.")};
    QFuture<CommandResult> f = runProgram(program, arguments, options);
    f.waitForFinished();
    // A run the runner dropped while stopping has no result.
    if (f.resultCount() == 0) return CommandResult{-1, QString(), QStringLiteral("The run was ended.")};
    return f.result();
}

CommandResult runToolBlocking(const QStringList& arguments, const RunOptions& options)
{
    return runBlocking(QStringLiteral("/usr/bin/env"), arguments, options);
}

QFuture<CommandResult> run(const QStringList& arguments, const RunOptions& options)
{
    return runProgram(QStringLiteral("/usr/bin/env"), arguments, options);
}

QFuture<CommandResult> runProgram(const QString& program, const QStringList& arguments, const RunOptions& options)
{
    return CommandRunnerThread::start(program, arguments, options);
}

} // namespace CommandRunner
