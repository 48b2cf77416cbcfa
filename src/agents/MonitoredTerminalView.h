#pragma once

#include "agents/TerminalTap.h"
#include "platform/terminal/TerminalEmulatorView.h"

#include <QMetaObject>
#include <QPointF>

#include <functional>
#include <optional>

class QWheelEvent;

// The terminal of a terminal-style session: tells its owner when output counts
// as activity rather than the echo of the user's typing, copies every output
// chunk to its tap, turns wheel scrolling into wheel reports for full-screen
// programs that asked for mouse events, never shows a scroll bar, and
// re-applies its size when it reaches a window or the application becomes
// active. Main thread only.
class MonitoredTerminalView : public TerminalEmulatorView {
    Q_OBJECT
public:
    // System uptime in nanoseconds.
    using UptimeClock = std::function<quint64()>;

    // Output of at most this many bytes shortly after a key press is echo.
    static constexpr qsizetype echoChunkLimit = 127;
    static constexpr quint64 echoWindowNs = 149'999'999;
    // At most this many wheel reports per wheel event.
    static constexpr int maxWheelReports = 8;

    explicit MonitoredTerminalView(QWidget* parent = nullptr);
    ~MonitoredTerminalView() override;

    // Called when output counts as activity.
    std::function<void()> onActivity;
    TerminalTap& outputTap() { return m_outputTap; }

    // Installs the application-wide key and wheel monitors and the
    // application-state observer; stopMonitoring() removes them.
    void startMonitoring();
    void stopMonitoring();
    bool isMonitoring() const { return m_monitoring; }

    quint64 lastInputTime() const { return m_lastInputTime; }
    void setLastInputTime(quint64 ns) { m_lastInputTime = ns; }
    void setUptimeClock(UptimeClock clock) { m_clock = std::move(clock); }
    quint64 uptimeNs() const;
    static quint64 systemUptimeNs();

    qreal scrollAccumulator() const { return m_scrollAccumulator; }
    // The wheel monitor's decision: true when the event was turned into
    // reports (or kept for later) and must not reach anything else.
    bool handleScroll(QObject* receiver, QWheelEvent* event);
    // Steps 3-10 of the above for a point already inside the view.
    bool handleScrollAt(const QPointF& pointInView, qreal deltaY, bool precise);

    void processOutput(const QByteArray& chunk) override;

    // Pastes a path the application hands to the program (a screenshot of
    // the preview). Right after another hand-off, with no input between
    // them, one space goes first, so the program gets each path whole.
    void handOffPath(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    bool hasWindow() const;
    void reapplySize();
    void hideScrollBars();

    TerminalTap m_outputTap;
    quint64 m_lastInputTime = 0;
    bool m_monitoring = false;
    QMetaObject::Connection m_activeObserver;
    qreal m_scrollAccumulator = 0;
    UptimeClock m_clock;
    std::optional<quint64> m_handOffSerial; // the input serial right after the last hand-off
};
