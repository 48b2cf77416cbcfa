#include "platform/ChildProcessGroups.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace {

// Never destroyed: a runner's thread still removes its groups while exit()
// runs the static destructors on the main thread (a lost display ends the
// application that way).
struct Registry {
    QMutex mutex;
    QSet<qint64> groups;
};
Registry& registry()
{
    static auto* r = new Registry;
    return *r;
}

void signalAll(const QList<qint64>& groups, int sig)
{
    for (const qint64 g : groups)
        if (g > 1) ::kill(-pid_t(g), sig);
}

// Waits until none of the groups exists any more or the deadline passes.
bool waitGone(QList<qint64>& groups, const QDeadlineTimer& deadline)
{
    for (;;) {
        groups.erase(std::remove_if(groups.begin(), groups.end(), [](qint64 g) { return !ChildProcessGroups::isAlive(g); }),
                     groups.end());
        if (groups.isEmpty()) return true;
        if (deadline.hasExpired()) return false;
        QThread::msleep(10);
    }
}

} // namespace

namespace ChildProcessGroups {

bool isAlive(qint64 pgid)
{
    if (pgid <= 1) return false;
    if (::kill(-pid_t(pgid), 0) != 0 && errno != EPERM) return false;
    // Ended members the system has not reaped yet (left to an init that
    // does not reap) still answer kill(); only a running one counts.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric) continue;
        QFile f(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.read(512);
        // "pid (comm) state ppid pgrp ...": comm may hold anything but ends at the last ')'.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() < 3 || fields[2].toLongLong() != pgid) continue;
        if (fields[0] != "Z" && fields[0] != "X") return true;
    }
    return false;
}

void add(qint64 pgid)
{
    if (pgid <= 1) return;
    QMutexLocker lock(&registry().mutex);
    registry().groups.insert(pgid);
}

void remove(qint64 pgid)
{
    QMutexLocker lock(&registry().mutex);
    registry().groups.remove(pgid);
}

QList<qint64> current()
{
    QMutexLocker lock(&registry().mutex);
    return registry().groups.values();
}

bool endAll(std::chrono::milliseconds grace, std::chrono::milliseconds bound)
{
    const QDeadlineTimer deadline(bound);
    QList<qint64> groups = current();
    if (groups.isEmpty()) return true;
    signalAll(groups, SIGTERM);
    const QDeadlineTimer politeEnd(std::min(grace, bound));
    if (waitGone(groups, politeEnd)) return true;
    signalAll(groups, SIGKILL);
    return waitGone(groups, deadline);
}

void killAllNow()
{
    // The main thread may be stuck holding the registry: wait a moment, no more.
    Registry& r = registry();
    if (!r.mutex.tryLock(100))
        return;
    const QList<qint64> groups = r.groups.values();
    r.mutex.unlock();
    signalAll(groups, SIGKILL);
}

} // namespace ChildProcessGroups
