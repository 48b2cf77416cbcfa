/*
 * Shared test helpers. They give project folder paths from build-time macros, temporary folders
 * under CORVANTA_TEST_ROOT, and file and git helpers. They also parse /proc for process state and
 * memory figures and flush pending layout requests. Process helpers build on processStat(), which
 * parses one /proc/PID/stat line; allProcesses() and processGroupMembers() run it over every
 * numeric /proc entry.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

namespace TestSupport {

QString sourceDir() { return QStringLiteral(CORVANTA_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(CORVANTA_BINARY_DIR); }
QString fakesDir() { return sourceDir() + QStringLiteral("/tests/fakes"); }
QString peersDir() { return sourceDir() + QStringLiteral("/tests/peers"); }
QString jobRelay() { return binaryDir() + QStringLiteral("/src/corvanta-job-relay"); }

bool inSharedFolder(const QString& path)
{
    // The trailing slash means only paths inside these folders match; "/tmp" itself and "/tmpfoo"
    // do not.
    for (const char* folder : {"/tmp/", "/var/tmp/", "/dev/shm/", "/run/"}) {
        if (path.startsWith(QLatin1String(folder))) return true;
    }
    return false;
}

// Returns a reason when either the source or the build folder lies in a shared folder, and nullopt
// otherwise.
std::optional<QString> checkoutHiddenFromJobs()
{
    for (const QString& dir : {sourceDir(), binaryDir()}) {
        if (inSharedFolder(dir))
            return QStringLiteral("the checkout lies in %1, a folder every user shares, which jobs do not see").arg(dir);
    }
    return std::nullopt;
}

QString makeTempDir(const QString& prefix)
{
    QString root = qEnvironmentVariable("CORVANTA_TEST_ROOT");
    if (root.isEmpty()) root = QDir::tempPath();
    // For example, prefix "rec" gives ROOT/rec-<12 hex digits>. mkpath's result is not checked.
    const QString dir = root + u'/' + prefix + u'-' + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QDir().mkpath(dir);
    return dir;
}

bool writeFile(const QString& path, const QByteArray& data, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(data);
    f.close();
    // The execute bit is added for owner, group and others while the read and write bits are kept.
    if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    return true;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // An unreadable file gives the same empty result as an empty one.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

int runProgram(const QString& program, const QStringList& args, const QString& cwd, QByteArray* out, QByteArray* err)
{
    QProcess p;
    if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
    // Standard input is the null device, so a program that reads input sees end of file and does
    // not wait. Both waits have no limit.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForStarted(-1)) return -1;
    p.waitForFinished(-1);
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

int git(const QString& cwd, const QStringList& args, QByteArray* out)
{
    // The -c settings let commits succeed without any user git configuration and without signing.
    QStringList full{QStringLiteral("-c"), QStringLiteral("user.name=Test"), QStringLiteral("-c"),
                     QStringLiteral("user.email=test@example.invalid"), QStringLiteral("-c"),
                     QStringLiteral("init.defaultBranch=main"), QStringLiteral("-c"), QStringLiteral("commit.gpgsign=false")};
    full += args;
    return runProgram(QStringLiteral("git"), full, cwd, out);
}

std::optional<ProcessStat> processStat(qint64 pid)
{
    if (pid <= 0) return std::nullopt;
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // "pid (comm) state ppid pgrp ...", where comm may hold spaces and parentheses.
    const qsizetype open = stat.indexOf('(');
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open) return std::nullopt;
    // Fields are counted from just after the last ")", so a name holding spaces or parentheses
    // cannot shift them. f[0] is field 3 (state), f[11] and f[12] are utime and stime, and f[19]
    // is starttime.
    const QList<QByteArray> f = stat.mid(close + 2).split(' ');
    // A process that has vanished reads as empty and so yields nullopt.
    if (f.size() < 20) return std::nullopt;
    ProcessStat p;
    p.pid = pid;
    p.comm = stat.mid(open + 1, close - open - 1);
    p.state = f[0].isEmpty() ? '?' : f[0].at(0);
    p.ppid = f[1].toLongLong();
    p.pgrp = f[2].toLongLong();
    p.startTime = f[19].toULongLong();
    p.cpuTicks = f[11].toULongLong() + f[12].toULongLong();
    return p;
}

QList<ProcessStat> allProcesses()
{
    QList<ProcessStat> out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok) continue;
        // Processes that end between the listing and the read are left out.
        if (auto p = processStat(pid)) out.append(*p);
    }
    return out;
}

void settleLayouts()
{
    struct Count : QObject {
        int delivered = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            // The filter only counts and returns false, so every layout request is still
            // delivered.
            delivered += event->type() == QEvent::LayoutRequest;
            return false;
        }
    } count;
    QCoreApplication::instance()->installEventFilter(&count);
    // Bounded, should layouts keep asking each other again.
    for (int round = 0; round < 100; ++round) {
        count.delivered = 0;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Stops at the first round that delivers none, or after 100 rounds.
        if (count.delivered == 0) break;
    }
    QCoreApplication::instance()->removeEventFilter(&count);
}

bool processAlive(qint64 pid)
{
    const auto p = processStat(pid);
    // A zombie counts as gone, as does a process without a stat entry.
    return p && p->state != 'Z';
}

qint64 statusKiB(const QByteArray& field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field + ':')) return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

bool resetPeakResident()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    // Succeeds only when the file opens and exactly one byte is written.
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

QList<qint64> processGroupMembers(qint64 pgid)
{
    QList<qint64> out;
    for (const ProcessStat& p : allProcesses())
        if (p.pgrp == pgid && p.state != 'Z') out.append(p.pid);
    return out;
}

} // namespace TestSupport
