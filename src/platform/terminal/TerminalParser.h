#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "platform/terminal/TerminalEmulation.h"

// Parses one terminal's output on a small pool of worker threads shared by
// every terminal. The main thread queues chunks; a worker feeds them to the
// emulation in order, at most one worker per terminal at a time. What the
// emulation asks of the main thread while parsing (replies, title, bell, lines
// pushed into the scroll-back) is recorded as events, handed back in order.
//
// The emulation belongs to whoever is parsing; the main thread may use it
// only between drain() and the next append(), or while it holds it.
class TerminalParser {
public:
    struct Event {
        enum class Kind { reply, title, directory, bell, fed };
        Kind kind = Kind::fed;
        QByteArray bytes; // reply
        QString text; // title, directory
        // fed: after one chunk, the lines it pushed into the scroll-back and the state it left.
        int pushed = 0;
        // fed: rows that moved within the screen without being pushed.
        TerminalEmulation::RowMoves moved;
        int scrollback = 0;
        bool alternate = false;
    };

    // Unparsed bytes past which the reader should stop, and the level at
    // which it may go on.
    static constexpr qsizetype pauseBytes = 192 * 1024;
    static constexpr qsizetype resumeBytes = 96 * 1024;

    // wake is called from a worker (never twice before takeEvents()) when
    // events wait for the main thread.
    TerminalParser(int rows, int columns, int scrollbackLimit, std::function<void()> wake);
    // Waits for a worker still parsing for this terminal; queued bytes are dropped.
    ~TerminalParser();
    TerminalParser(const TerminalParser&) = delete;
    TerminalParser& operator=(const TerminalParser&) = delete;

    // Queues a chunk for a worker. True when the unparsed bytes just passed
    // pauseBytes: the caller stops reading until takeResume() says so.
    bool append(const QByteArray& bytes);
    // Parses a chunk at once on the calling thread when nothing is queued or
    // being parsed (an echo, a prompt: a worker would only add a thread hop);
    // false, doing nothing, otherwise.
    bool parseIfIdle(const QByteArray& bytes);
    // Returns once every queued byte is parsed: waits for a worker that is
    // parsing and parses what is left itself.
    void drain();
    // Takes the emulation as parsed so far: a worker stops after its current
    // chunk, and the rest waits until release(). drain() in between parses it here.
    void hold();
    void release();
    // Only between drain() and the next append(), or between hold() and
    // release(); its rows() and columns() at any time on the main thread,
    // which alone resizes it, after drain().
    TerminalEmulation& emulation();
    // Events recorded since the last call, oldest first; re-arms wake.
    std::vector<Event> takeEvents();
    // True once after append() asked for a pause, when the backlog fell to resumeBytes.
    bool takeResume();
    qsizetype unparsed() const;

    // Threads in the shared pool.
    static int workerCount();

    // Shared with the worker tasks, which may outlive the parser by a moment.
    struct State;

private:
    std::shared_ptr<State> m_state;
};
