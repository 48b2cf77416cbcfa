#pragma once

// For a wait on work that takes long on a busy machine but shows that it
// moves (a load, a frame, a message): the wait grows with every sign of
// progress and fails only once none has come for a full event wait. A slow
// machine makes such work slow, not silent, so only a hang costs the wait.

#include "common/EventWaits.h"

#include <QByteArray>
#include <QElapsedTimer>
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

// A child's messages: its standard error, read as it comes, passed on to
// ours (so the test's log still shows it) and kept; its standard output,
// kept. Called, it reads what is new and answers how much has come in
// all: a progress for the wait above.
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
        return m_errors.size() + m_output.size();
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
