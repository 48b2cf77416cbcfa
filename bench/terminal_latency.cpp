// Keystroke-to-echo latency: a key press is sent to the terminal view, goes
// through the pseudo-terminal to a `cat` child (raw mode, so cat itself
// echoes), comes back and is painted. Measured to the arrival of the echo and
// to the end of the paint that shows it, p50 and p99, against the bare
// round trip through the pseudo-terminal (write a byte to the master, read
// it back) and against the one-frame budget of 16 ms.
//
// Usage: bench_terminal_latency [samples]   (default 300)

#include "platform/terminal/PtyProcess.h"
#include "platform/terminal/TerminalEmulatorView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QElapsedTimer g_clock;

double nowMs()
{
    return double(g_clock.nsecsElapsed()) / 1e6;
}

class TimedView : public TerminalEmulatorView {
public:
    double lastOutputMs = 0;
    double lastPaintMs = 0;
    int outputs = 0;
    int paints = 0;

    void processOutput(const QByteArray& chunk) override
    {
        TerminalEmulatorView::processOutput(chunk);
        lastOutputMs = nowMs();
        ++outputs;
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        TerminalEmulatorView::paintEvent(e);
        lastPaintMs = nowMs();
        ++paints;
    }
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
    return v[i];
}

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Spins the event loop until cond holds or 1 s passed.
template<typename F>
bool spinUntil(F cond)
{
    const double deadline = nowMs() + 1000;
    while (!cond()) {
        if (nowMs() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(20, atoi(argv[1])) : 300;
    g_clock.start();
    const QStringList catArgs{QStringLiteral("-c"), QStringLiteral("stty raw -echo; echo ready; exec cat")};

    // Bare pseudo-terminal round trip.
    std::vector<double> bare;
    {
        PtyProcess pty;
        double arrived = 0;
        QByteArray seen;
        pty.setOutputHandler([&](const QByteArray& chunk) {
            seen += chunk;
            arrived = nowMs();
        });
        if (!pty.start(QStringLiteral("/bin/sh"), catArgs, {}, QDir::tempPath(), 80, 24))
            return 1;
        spinUntil([&] { return seen.contains("ready"); });
        for (int i = 0; i < samples; ++i) {
            seen.clear();
            const double t0 = nowMs();
            pty.write("x");
            if (spinUntil([&] { return seen.contains('x'); }))
                bare.push_back(arrived - t0);
            waitMs(5 + int(QRandomGenerator::global()->bounded(10)));
        }
        pty.terminate();
    }

    // Through the view: a key press, the echo, the paint.
    std::vector<double> toEcho;
    std::vector<double> toPaint;
    {
        TimedView view;
        view.resize(640, 384);
        view.show();
        view.activateWindow();
        view.setFocus();
        if (!view.startProcess(QStringLiteral("/bin/sh"), catArgs, {}, QDir::tempPath()))
            return 1;
        spinUntil([&] { return view.screenText().contains(QLatin1String("ready")); });
        waitMs(100);
        for (int i = 0; i < samples; ++i) {
            const QChar ch = QChar(u'a' + i % 26);
            const int outputsBefore = view.outputs;
            const double t0 = nowMs();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_A + i % 26, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(&view, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_A + i % 26, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(&view, &release);
            if (!spinUntil([&] { return view.outputs > outputsBefore; }))
                continue;
            const double echo = view.lastOutputMs;
            if (!spinUntil([&] { return view.lastPaintMs >= echo; }))
                continue;
            toEcho.push_back(echo - t0);
            toPaint.push_back(view.lastPaintMs - t0);
            if (i % 70 == 69)
                view.sendText(QStringLiteral("\r\n"));
            // Typing pace: 20-60 ms between keys.
            waitMs(20 + int(QRandomGenerator::global()->bounded(40)));
        }
        view.terminateProcess();
    }

    std::printf("samples: %zu\n", toPaint.size());
    std::printf("bare pty round trip p50: %.3f ms\n", percentile(bare, 50));
    std::printf("bare pty round trip p99: %.3f ms\n", percentile(bare, 99));
    std::printf("key to echo received p50: %.3f ms\n", percentile(toEcho, 50));
    std::printf("key to echo received p99: %.3f ms\n", percentile(toEcho, 99));
    std::printf("key to echo painted p50: %.3f ms\n", percentile(toPaint, 50));
    std::printf("key to echo painted p99: %.3f ms\n", percentile(toPaint, 99));
    std::printf("ratio: %.3f (ours painted p99 / one frame 16 ms; goal < 1)\n", percentile(toPaint, 99) / 16.0);
    std::printf("ratio: %.2f (ours painted p99 / bare pty round trip p99)\n",
                percentile(toPaint, 99) / std::max(0.001, percentile(bare, 99)));
    return 0;
}
