#include "platform/CommandRunner.h"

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
    QProcess p;
    p.setProgram(program);
    p.setArguments(arguments);
    p.setProcessEnvironment(options.environment ? *options.environment : ShellEnvironment::enriched());
    if (!options.workingDirectory.isEmpty()) p.setWorkingDirectory(options.workingDirectory);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
    p.start();
    if (!p.waitForStarted(-1)) {
        return CommandResult{-1, QString(), p.errorString()};
    }
    // waitForFinished reads both pipes as data arrives, so a child that fills
    // one pipe before writing the other cannot stall.
    if (!p.waitForFinished(options.timeoutMs)) {
        const auto pid = p.processId();
        if (pid > 0) ::kill(-pid, SIGKILL);
        p.waitForFinished(-1);
    }
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    // A child ended by a signal reports the signal number, like a termination status.
    return CommandResult{p.exitCode(), decodeRepairing(out), decodeRepairing(err)};
}

CommandResult runToolBlocking(const QStringList& arguments, const RunOptions& options)
{
    return runBlocking(QStringLiteral("/usr/bin/env"), arguments, options);
}

QFuture<CommandResult> run(const QStringList& arguments, const RunOptions& options)
{
    return QtConcurrent::run([arguments, options] { return runToolBlocking(arguments, options); });
}

QFuture<CommandResult> runProgram(const QString& program, const QStringList& arguments, const RunOptions& options)
{
    return QtConcurrent::run([program, arguments, options] { return runBlocking(program, arguments, options); });
}

} // namespace CommandRunner
