// Baseline for bench_startup: a bare Qt application that shows one empty
// window and reports its first paint the same way the application does.
// With --phases it also reports the steps it shares with the application
// ("mark <ns> <cpu ns> <step>", as bench_startup's child does).

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

bool g_phases = false;

long long clockNs(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void mark(const char* step)
{
    if (g_phases)
        std::fprintf(stdout, "mark %lld %lld %s\n", clockNs(CLOCK_MONOTONIC), clockNs(CLOCK_THREAD_CPUTIME_ID), step);
}

class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            QMetaObject::invokeMethod(
                qApp,
                [] {
                    mark("window: first paint");
                    std::fputs("painted\n", stdout);
                    std::fflush(stdout);
                    QCoreApplication::quit();
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_done = false;
};
} // namespace

int main(int argc, char** argv)
{
    g_phases = argc > 1 && std::strcmp(argv[1], "--phases") == 0;
    mark("main");
    QApplication app(argc, argv);
    mark("entry: application object");
    QMainWindow window;
    window.setMinimumSize(800, 500);
    window.resize(1200, 760);
    mark("window: main window");
    FirstPaint watcher;
    window.installEventFilter(&watcher);
    window.show();
    mark("window: shown");
    return app.exec();
}
