#pragma once

// For a wait on work that takes long on a busy machine but shows that it
// moves (a load, a frame, a message): the wait grows with every sign of
// progress and fails only once none has come for a full event wait. A slow
// machine makes such work slow, not silent, so only a hang costs the wait.

#include "common/EventWaits.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <utility>

namespace EventWaits {

// Spins the event loop until done() holds; false once progress() has kept
// one value for idleMs (at least minimumMs).
template <typename Done, typename Progress>
bool waitWhileProgressing(Done&& done, Progress&& progress, int idleMs = minimumMs)
{
    const int limit = atLeastMinimum(idleMs);
    auto last = progress();
    QElapsedTimer idle;
    idle.start();
    for (;;) {
        if (done())
            return true;
        if (idle.hasExpired(limit))
            return false;
        QTest::qWait(10);
        auto now = progress();
        if (now != last) {
            last = std::move(now);
            idle.restart();
        }
    }
}

// The processor time a process has used so far (in clock ticks; 0 once it
// is gone): a child that computes is slow, not stuck, even while silent.
inline qint64 processorTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which may hold spaces: utime and
    // stime are the 12th and 13th of them.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// A child's messages: its standard error, read as it comes, passed on to
// ours (so the test's log still shows it) and kept; its standard output,
// kept. Called, it reads what is new and answers how much has come in
// all, with the processor time the child has used: a progress for the
// wait above.
class ChildMessages {
public:
    explicit ChildMessages(QProcess& process) : m_process(process) {}
    qsizetype operator()()
    {
        const QByteArray more = m_process.readAllStandardError();
        if (!more.isEmpty()) {
            std::fwrite(more.constData(), 1, size_t(more.size()), stderr);
            std::fflush(stderr);
            m_errors += more;
        }
        m_output += m_process.readAllStandardOutput();
        return m_errors.size() + m_output.size() + processorTime(m_process.processId());
    }
    const QByteArray& errors() const { return m_errors; }
    const QByteArray& output() const { return m_output; }

private:
    QProcess& m_process;
    QByteArray m_errors;
    QByteArray m_output;
};

// Until the child has ended, or said nothing for a full event wait.
inline bool waitForChildEnd(QProcess& process, ChildMessages& messages)
{
    const bool ended = waitWhileProgressing([&] { return process.state() == QProcess::NotRunning; }, messages);
    messages(); // its last words
    return ended;
}

} // namespace EventWaits
