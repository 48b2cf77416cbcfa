#pragma once

#include <QByteArray>
#include <QMutex>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

// Splits a byte stream into lines at 0x0A. A carriage return before the
// newline stays in the line; a line that is not valid UTF-8 is dropped.
// Lines are handed on with the lock held, so a receiver must not call back.
//
// With a bound (maxLine > 0), a line longer than maxLine bytes is never held
// whole: at the first byte past the bound what is held is let go, onTooLong
// is called once (with the lock held), and every later byte is ignored.
class LineBuffer {
public:
    explicit LineBuffer(std::function<void(const QString&)> onLine, qsizetype maxLine = 0,
                        std::function<void()> onTooLong = {});
    void append(const QByteArray& chunk);
    // Hands on what is left as one last line.
    void flush();

    // False when the bytes are not valid UTF-8.
    static bool decodeStrict(const QByteArray& bytes, QString* out);

private:
    void deliver(const QByteArray& bytes);
    void hold(const char* bytes, qsizetype size);
    void tooLong();

    QByteArray m_data;
    std::function<void(const QString&)> m_onLine;
    const qsizetype m_maxLine;
    std::function<void()> m_onTooLong;
    bool m_tooLong = false;
    QMutex m_lock;
};

// Ends one streaming child and its whole process group. Callable from any
// thread, any number of times; does nothing once the exit was seen.
class StreamingProcessHandle {
public:
    explicit StreamingProcessHandle(int killGraceMs = 5000)
        : m_killGraceMs(killGraceMs)
    {
    }
    void cancel();
    bool running() const { return m_pid.load() > 0; }

private:
    friend class StreamingProcessJob;
    void closeLifeline();
    std::atomic<qint64> m_pid{0};
    std::atomic<bool> m_cancelled{false};
    // The write end of the child's lifeline; -1 when there is none (left).
    std::atomic<int> m_lifeline{-1};
    bool m_hasLifeline = false;
    const int m_killGraceMs;
};

// A child whose standard output is read line by line while it runs. Standard
// input is /dev/null and standard error goes to the null device, so a child
// that writes much there cannot stall. The child leads its own process group.
// At the exit, standard output is read to its end and the last partial line
// flushed before onExit. Lines and the exit arrive on the calling thread, which
// must run an event loop. A child that cannot start gives onExit(127) from
// within start and no line. A child ended by a signal reports 128 + signal.
// A umask given is the child's file-creation mask from its start.
//
// With a lifeline, the child's standard input is instead the read end of a
// pipe whose only write end the application holds: it closes when the
// application ends, however it ends, and cancel closes it instead of sending
// SIGTERM. The child must then end everything it started and exit itself
// (the job relay does), so that the exit is reported only once all of it has
// ended. When it has not within 2.5 s, the processes it started itself get
// SIGKILL (under bwrap the process namespace's first process, whose end ends
// the namespace); the group's SIGKILL comes only as a last resort, long
// after. The child also gets SIGKILL when the application dies.
//
// With a line bound, a line of standard output longer than maxLine bytes is
// never held: the child is ended as by cancel, onTooLong is called once on
// the reading thread, and the rest of the output is read and dropped.
//
// A descriptor given as inherited stays open in the child under the same
// number (a program the child reads at its start); the caller still owns it.
//
// With an error capture, standard error is read instead: its first maxBytes
// are kept, the rest read and dropped, and what was kept is handed over once,
// right before onExit and on its thread.
namespace StreamingProcess {

enum class Lifeline { None, Pipe };

struct LineBound {
    qsizetype maxLine = 0; // 0: none
    std::function<void()> onTooLong;
};

struct ErrorCapture {
    qsizetype maxBytes = 0; // 0: none, standard error goes to the null device
    std::function<void(const QByteArray&)> onText;
};

std::shared_ptr<StreamingProcessHandle> start(const QString& program, const QStringList& arguments,
                                              const QString& workingDirectory, const QProcessEnvironment& environment,
                                              std::function<void(const QString&)> onLine,
                                              std::function<void(int)> onExit, int killGraceMs = 5000,
                                              std::optional<mode_t> umask = std::nullopt,
                                              Lifeline lifeline = Lifeline::None, LineBound bound = {},
                                              int inherited = -1, ErrorCapture errors = {});

} // namespace StreamingProcess
