#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Small helpers shared by the test suites.
namespace TestSupport {

QString sourceDir();
QString binaryDir();
QString fakesDir();  // tests/fakes
QString peersDir();  // tests/peers
// The job relay the build made: a test program has none beside it.
QString jobRelay();
// Whether a path lies in a folder every user shares (/tmp, /var/tmp,
// /dev/shm, /run): jobs see none of those, and a program there is bound alone.
bool inSharedFolder(const QString& path);
// Why a job cannot reach the checkout (a fake program's files beside it, the
// node modules of tests/peers), or nothing when it can.
std::optional<QString> checkoutHiddenFromJobs();
// A fresh folder below the test's isolated root (or the system temp folder).
QString makeTempDir(const QString& prefix = QStringLiteral("t"));
bool writeFile(const QString& path, const QByteArray& data, bool executable = false);
QByteArray readFile(const QString& path);
// Runs a program synchronously, returning its exit code (-1 when it could not start).
int runProgram(const QString& program, const QStringList& args, const QString& cwd = QString(),
               QByteArray* out = nullptr, QByteArray* err = nullptr);
// "git" with the given arguments in cwd, with a fixed author and no user config.
int git(const QString& cwd, const QStringList& args, QByteArray* out = nullptr);

// One process as /proc shows it.
struct ProcessStat {
    qint64 pid = 0;
    qint64 ppid = 0;
    qint64 pgrp = 0;
    char state = '?';        // 'Z': ended, not reaped yet
    unsigned long long startTime = 0; // tells a reused id apart
    unsigned long long cpuTicks = 0;  // user and system time so far
    QByteArray comm;
};
std::optional<ProcessStat> processStat(qint64 pid);
QList<ProcessStat> allProcesses();
// A process with this id that has not ended (a zombie has).
bool processAlive(qint64 pid);
// The processes of group `pgid` that have not ended.
QList<qint64> processGroupMembers(qint64 pgid);

// Delivers the layout requests pending in this thread, and those their
// handling posts in turn, until none is left: geometry read next is what the
// layouts make of the last change. (A round of the event loop delivers only
// what was posted before it began, so a wait of fixed length may stop with
// nested layouts not yet done.)
void settleLayouts();

// A field of this process's /proc status in kB ("VmRSS", "VmHWM"); -1 when unread.
qint64 statusKiB(const QByteArray& field);
// Sets the resident high-water mark back to what is resident now.
bool resetPeakResident();

} // namespace TestSupport
