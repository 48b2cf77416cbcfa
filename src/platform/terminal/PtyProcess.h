#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include "platform/SliceRoundRobin.h"

#include <expected>
#include <functional>
#include <memory>

class QSocketNotifier;

// A child process on a pseudo-terminal. Output is read on the main thread as
// it arrives and handed to the output callback chunk by chunk, in order; the
// exit is reported once, after the output written before it has been delivered.
// Reading is time-sliced: all ptys with output waiting share a few
// milliseconds per turn of the event loop, so heavy output never stalls the
// application for longer than a slice (plus one chunk).
class PtyProcess : public QObject, private TimeSliced {
    Q_OBJECT
public:
    using OutputHandler = std::function<void(const QByteArray& chunk)>;
    using FinishedHandler = std::function<void(bool hasExitCode, int exitCode)>;

    explicit PtyProcess(QObject* parent = nullptr);
    ~PtyProcess() override;

    void setOutputHandler(OutputHandler handler) { m_onOutput = std::move(handler); }
    void setFinishedHandler(FinishedHandler handler) { m_onFinished = std::move(handler); }

    // environment: "NAME=value" entries; empty passes our own environment on.
    // The program is looked up on the PATH of that environment when it holds no '/'.
    std::expected<void, QString> start(const QString& program, const QStringList& arguments,
                                       const QStringList& environment, const QString& workingDirectory,
                                       int columns, int rows, int pixelWidth = 0, int pixelHeight = 0);
    // Closes the pty and sends the process group SIGTERM; the exit is still
    // reported (without an exit code when the signal ended it).
    void terminate();
    void write(const QByteArray& bytes);
    void resize(int columns, int rows, int pixelWidth = 0, int pixelHeight = 0);
    // Stops reading output until resume(): nothing is lost, the child blocks
    // once the pty is full. The exit waits for the output too.
    void pause();
    void resume();
    bool isPaused() const { return m_paused; }

    qint64 pid() const { return m_pid; }
    bool isRunning() const { return m_pid > 0 && !m_exited; }
    int masterFd() const { return m_master; }

    // Main-thread time all ptys together may spend on output per turn of the event loop.
    static constexpr qint64 sliceNs = 4'000'000;

private:
    void outputReady();
    // Reads and delivers output for about budgetNs; true when output is left over.
    bool runFor(qint64 budgetNs) override;
    void finish();
    void flushPending();
    void reap();
    void closeMaster();

    OutputHandler m_onOutput;
    FinishedHandler m_onFinished;
    qint64 m_pid = -1;
    int m_master = -1;
    int m_pidfd = -1;
    bool m_exited = false;
    bool m_terminated = false;
    bool m_exitPending = false;
    bool m_paused = false;
    bool m_exitHasCode = false;
    int m_exitCode = 0;
    // Delivered bytes per nanosecond of handler time, to size reads to the budget left.
    double m_bytesPerNs = 0;
    QByteArray m_pending;
    QByteArray m_readBuffer;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    std::unique_ptr<QSocketNotifier> m_exitNotifier;
    class QTimer* m_exitPoll = nullptr;
};
