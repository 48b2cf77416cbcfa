#include "platform/terminal/TerminalParser.h"

#include "platform/terminal/TerminalEmulation.h"

#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

QThreadPool& parserPool()
{
    static QThreadPool pool;
    // One thread is left for the main thread, which reads the ptys.
    static const bool configured = (pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1)), true);
    Q_UNUSED(configured);
    return pool;
}

} // namespace

struct TerminalParser::State {
    State(int rows, int columns, int scrollbackLimit, std::function<void()> w)
        : emulation(rows, columns, scrollbackLimit)
        , wake(std::move(w))
    {
        // Called by whoever is parsing: collected until the batch is done.
        emulation.onReply = [this](const QByteArray& bytes) {
            parsing.push_back({Event::Kind::reply, bytes, {}});
        };
        emulation.onTitle = [this](const QString& title) {
            parsing.push_back({Event::Kind::title, {}, title});
        };
        emulation.onDirectory = [this](const QString& dir) {
            parsing.push_back({Event::Kind::directory, {}, dir});
        };
        emulation.onBell = [this] { parsing.push_back({Event::Kind::bell, {}, {}}); };
    }

    // Parses queued chunks, one at a time, until none is left or the main
    // thread wants the emulation as it is; lock is held on entry and exit,
    // and `active` is ours.
    void parseQueued(std::unique_lock<std::mutex>& lock, bool onWorker)
    {
        while (!queue.empty() && !closing && !(onWorker && holdWanted)) {
            const QByteArray chunk = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            emulation.feed(chunk);
            Event fed;
            fed.pushed = emulation.takePushedLines();
            fed.moved = emulation.takeRowMoves();
            fed.scrollback = emulation.scrollbackCount();
            fed.alternate = emulation.isAlternateScreen();
            parsing.push_back(std::move(fed));
            lock.lock();
            unparsed -= chunk.size();
            for (Event& e : parsing)
                events.push_back(std::move(e));
            parsing.clear();
            if (onWorker && !wakePosted && !closing && wake) {
                wakePosted = true;
                wake();
            }
        }
    }

    void schedule(const std::shared_ptr<State>& self);

    mutable std::mutex mutex;
    std::condition_variable idle;
    // Owned by the drainer holding `active`.
    TerminalEmulation emulation;
    std::vector<Event> parsing;
    // Guarded by mutex.
    std::deque<QByteArray> queue;
    qsizetype unparsed = 0;
    std::vector<Event> events;
    bool active = false; // someone (a worker or the main thread) is parsing
    bool scheduled = false; // a task waits in the pool
    bool paused = false;
    bool wakePosted = false;
    bool closing = false;
    bool holdWanted = false; // the main thread waits to take the emulation as it is
    bool held = false; // the main thread holds it, parsed or not
    std::function<void()> wake;
};

namespace {

class ParseTask : public QRunnable {
public:
    explicit ParseTask(std::shared_ptr<TerminalParser::State> state)
        : m_state(std::move(state))
    {
    }

    void run() override
    {
        auto& s = *m_state;
        std::unique_lock lock(s.mutex);
        s.scheduled = false;
        if (s.active || s.closing)
            return; // the main thread is parsing it all itself
        s.active = true;
        s.parseQueued(lock, true);
        s.active = false;
        s.idle.notify_all();
    }

private:
    std::shared_ptr<TerminalParser::State> m_state;
};

} // namespace

void TerminalParser::State::schedule(const std::shared_ptr<State>& self)
{
    if (scheduled || queue.empty())
        return;
    scheduled = true;
    auto* task = new ParseTask(self);
    task->setAutoDelete(true);
    parserPool().start(task);
}

TerminalParser::TerminalParser(int rows, int columns, int scrollbackLimit, std::function<void()> wake)
    : m_state(std::make_shared<State>(rows, columns, scrollbackLimit, std::move(wake)))
{
}

TerminalParser::~TerminalParser()
{
    std::unique_lock lock(m_state->mutex);
    m_state->closing = true;
    m_state->queue.clear();
    // Held means held by this (the main) thread: no worker to wait for.
    if (!m_state->held)
        m_state->idle.wait(lock, [this] { return !m_state->active; });
    m_state->wake = nullptr;
}

bool TerminalParser::append(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return false;
    State& s = *m_state;
    std::lock_guard lock(s.mutex);
    s.queue.push_back(bytes);
    s.unparsed += bytes.size();
    if (!s.active)
        s.schedule(m_state);
    if (s.paused || s.unparsed <= pauseBytes)
        return false;
    s.paused = true;
    return true;
}

bool TerminalParser::parseIfIdle(const QByteArray& bytes)
{
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (s.active || !s.queue.empty() || s.closing)
        return false;
    s.queue.push_back(bytes);
    s.unparsed += bytes.size();
    s.active = true;
    s.parseQueued(lock, false);
    s.active = false;
    s.idle.notify_all();
    return true;
}

void TerminalParser::drain()
{
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (s.held) {
        s.parseQueued(lock, false); // ours already
        return;
    }
    s.idle.wait(lock, [&s] { return !s.active; });
    if (s.queue.empty())
        return;
    // No worker holds it: parse the rest here rather than wait for a free one.
    s.active = true;
    s.parseQueued(lock, false);
    s.active = false;
    s.idle.notify_all();
}

void TerminalParser::hold()
{
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (s.held)
        return;
    s.holdWanted = true;
    s.idle.wait(lock, [&s] { return !s.active; });
    s.holdWanted = false;
    s.active = true;
    s.held = true;
}

void TerminalParser::release()
{
    State& s = *m_state;
    std::lock_guard lock(s.mutex);
    if (!s.held)
        return;
    s.held = false;
    s.active = false;
    s.idle.notify_all();
    s.schedule(m_state);
}

TerminalEmulation& TerminalParser::emulation()
{
    return m_state->emulation;
}

std::vector<TerminalParser::Event> TerminalParser::takeEvents()
{
    std::lock_guard lock(m_state->mutex);
    m_state->wakePosted = false;
    // Calls the main thread made itself (resize, focus) record here too.
    if (!m_state->active) {
        for (Event& e : m_state->parsing)
            m_state->events.push_back(std::move(e));
        m_state->parsing.clear();
    }
    return std::exchange(m_state->events, {});
}

bool TerminalParser::takeResume()
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->paused || m_state->unparsed > resumeBytes)
        return false;
    m_state->paused = false;
    return true;
}

qsizetype TerminalParser::unparsed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->unparsed;
}

int TerminalParser::workerCount()
{
    return parserPool().maxThreadCount();
}
