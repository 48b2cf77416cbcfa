/*
 * Adds application-wide monitoring to the terminal view. startMonitoring installs the view as an
 * event filter on the application. Every key press and every piece of committed input-method text
 * then stamps m_lastInputTime, which processOutput compares with the clock to tell echo from
 * activity. Wheel events over the view become wheel reports when a full-screen program asked for
 * mouse events. Event overrides hide direct scroll-bar children and rebuild the grid when the view
 * is shown or the application becomes active.
 */
#include "agents/MonitoredTerminalView.h"

#include <QApplication>
#include <QChildEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>
#include <time.h>

MonitoredTerminalView::MonitoredTerminalView(QWidget* parent) : TerminalEmulatorView(parent) {}

MonitoredTerminalView::~MonitoredTerminalView()
{
    stopMonitoring();
}

quint64 MonitoredTerminalView::systemUptimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint64(ts.tv_sec) * 1'000'000'000ull + quint64(ts.tv_nsec);
}

quint64 MonitoredTerminalView::uptimeNs() const
{
    // A clock set through setUptimeClock replaces the system clock, so echo timing can be driven
    // without real waiting.
    return m_clock ? m_clock() : systemUptimeNs();
}

void MonitoredTerminalView::startMonitoring()
{
    if (m_monitoring) return;
    m_monitoring = true;
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_activeObserver = connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) reapplySize();
        });
    }
}

void MonitoredTerminalView::stopMonitoring()
{
    if (!m_monitoring) return;
    m_monitoring = false;
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
    if (m_activeObserver) disconnect(m_activeObserver);
    m_activeObserver = {};
}

void MonitoredTerminalView::processOutput(const QByteArray& chunk)
{
    feed(chunk);
    m_outputTap.emitChunk(chunk);
    const quint64 now = uptimeNs();
    // Output counts as echo only when the chunk is small and the input was recent. 100 bytes
    // arriving 0.1 s after a key are skipped, but 128 bytes, or any size 0.2 s later, count as
    // activity.
    if (chunk.size() <= echoChunkLimit && now - m_lastInputTime <= echoWindowNs) return;
    if (onActivity) onActivity();
}

bool MonitoredTerminalView::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride: // a key that ends up as a shortcut sends no KeyPress
    case QEvent::KeyPress:
        // Any key anywhere in the application counts as recent typing.
        m_lastInputTime = uptimeNs();
        return false;
    case QEvent::InputMethod:
        // Text an input method commits is typed text too; its echo follows.
        if (!static_cast<QInputMethodEvent*>(event)->commitString().isEmpty()) m_lastInputTime = uptimeNs();
        return false;
    case QEvent::Wheel:
        return handleScroll(watched, static_cast<QWheelEvent*>(event));
    default:
        return false;
    }
}

bool MonitoredTerminalView::hasWindow() const
{
    return window()->windowHandle() != nullptr;
}

bool MonitoredTerminalView::handleScroll(QObject* receiver, QWheelEvent* event)
{
    // Wheel events reach the window object first and then the widget; only
    // the widget delivery is looked at, so one event is handled once.
    if (!receiver || !receiver->isWidgetType()) return false;
    if (!hasWindow() || static_cast<QWidget*>(receiver)->window() != window()) return false;
    const QPointF point = mapFromGlobal(event->globalPosition());
    if (!QRectF(rect()).contains(point)) return false;
    const bool precise = !event->pixelDelta().isNull();
    // Pixel deltas are used as they are; otherwise one standard notch of 120 angle units becomes
    // 1.0.
    const qreal deltaY = precise ? qreal(event->pixelDelta().y()) : event->angleDelta().y() / 120.0;
    return handleScrollAt(point, deltaY, precise);
}

bool MonitoredTerminalView::handleScrollAt(const QPointF& point, qreal deltaY, bool precise)
{
    // Outside the alternate screen, or with mouse reporting off, the event is not consumed, so the
    // view scrolls normally; any leftover partial delta is dropped.
    if (!isAlternateScreen() || mouseMode() == MouseMode::off) {
        m_scrollAccumulator = 0;
        return false;
    }
    if (deltaY == 0) return true;
    const qreal step = precise ? 4 : 1;
    m_scrollAccumulator += deltaY;
    // Deltas smaller than one step wait for the next event. Precise deltas need 4 pixels per line,
    // so 3 px and then 2 px give one report and leave 1 px over.
    if (std::abs(m_scrollAccumulator) < step) return true;
    int lines = 0;
    for (;;) {
        if (m_scrollAccumulator > 0) m_scrollAccumulator -= step;
        else m_scrollAccumulator += step;
        ++lines;
        if (std::abs(m_scrollAccumulator) < step) break;
        // A burst is capped: a notch delta of 12 sends 8 reports, and the remaining 4 are thrown
        // away.
        if (lines == maxWheelReports) {
            m_scrollAccumulator = 0;
            break;
        }
    }
    const int cols = columns() < 2 ? 1 : columns();
    const int rowCount = rows() < 2 ? 1 : rows();
    const qreal w = std::max<qreal>(width(), 1);
    const qreal h = std::max<qreal>(height(), 1);
    // Row 0 is the top line; widget coordinates already count from the top.
    const int column = std::clamp(int(point.x() / (w / cols)), 0, cols - 1);
    const int row = std::clamp(int(point.y() / (h / rowCount)), 0, rowCount - 1);
    // 64 and 65 are the xterm wheel-up and wheel-down button codes; a positive delta scrolls up.
    const int button = deltaY > 0 ? 64 : 65;
    for (int i = 0; i < lines; ++i) sendMouseReport(button, column, row);
    return true;
}

bool MonitoredTerminalView::event(QEvent* event)
{
    const bool result = TerminalEmulatorView::event(event);
    switch (event->type()) {
    case QEvent::ParentChange:
        hideScrollBars();
        break;
    case QEvent::ChildAdded:
        // The child is still being made here; look at it once it is complete.
        QMetaObject::invokeMethod(this, &MonitoredTerminalView::hideScrollBars, Qt::QueuedConnection);
        break;
    case QEvent::Show:
        // Reaching a window: the grid is computed again from the size.
        reapplySize();
        break;
    default:
        break;
    }
    return result;
}

void MonitoredTerminalView::hideScrollBars()
{
    for (auto* bar : findChildren<QScrollBar*>(Qt::FindDirectChildrenOnly)) bar->hide();
}

void MonitoredTerminalView::reapplySize()
{
    // A view without a window, or only 1 pixel wide or high, has no size worth turning into a
    // grid.
    if (!hasWindow() || width() <= 1 || height() <= 1) return;
    applyGridFromWidgetSize();
}

void MonitoredTerminalView::handOffPath(const QString& path)
{
    // When there was no input since the last hand-off, the serial is unchanged, so a space keeps
    // the two pasted paths apart.
    if (m_handOffSerial && *m_handOffSerial == inputSerial())
        sendText(QStringLiteral(" "));
    pasteText(path);
    // The serial is read after the paste, so the paste itself is part of the baseline the next
    // hand-off compares with.
    m_handOffSerial = inputSerial();
}
