#pragma once

// Small measuring helpers the benchmarks share.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <ctime>
#include <vector>

namespace BenchSupport {

// CPU time of the calling thread, so other work on the machine does not count.
inline double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// git for a benchmark's own repository, with an author and no signing; its
// standard output is dropped.
inline int gitSetup(const QString& dir, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral("git"),
            QStringList{QStringLiteral("-c"), QStringLiteral("user.name=Bench"), QStringLiteral("-c"),
                        QStringLiteral("user.email=bench@example.invalid"), QStringLiteral("-c"),
                        QStringLiteral("init.defaultBranch=main"), QStringLiteral("-c"),
                        QStringLiteral("commit.gpgsign=false")}
                + args);
    p.waitForFinished(-1);
    return p.exitCode();
}

} // namespace BenchSupport
