// Baseline for bench_startup: a bare Qt application that shows one empty
// window and reports its first paint the same way the application does.
// With --phases it also reports the steps it shares with the application
// ("mark <ns> <cpu ns> <step>", as bench_startup's child does). With
// --content the window shows what the application's first picture shows, in
// plain widgets: its three menus, and a sidebar of ten project headers with
// two sessions each (a title and a subtitle line), scrolling.

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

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

void addContent(QMainWindow& window)
{
    for (const char* title : {"corvanta", "File", "Settings"}) {
        QMenu* menu = window.menuBar()->addMenu(QString::fromLatin1(title));
        for (int i = 0; i < 6; ++i)
            menu->addAction(QStringLiteral("Item %1").arg(i + 1), QKeySequence(QStringLiteral("Ctrl+%1").arg(i + 1)));
    }
    auto* central = new QWidget;
    auto* columns = new QHBoxLayout(central);
    auto* sidebar = new QWidget;
    auto* rows = new QVBoxLayout(sidebar);
    for (int project = 0; project < 10; ++project) {
        auto* header = new QLabel(QStringLiteral("app-%1").arg(project));
        QFont bold = header->font();
        bold.setBold(true);
        header->setFont(bold);
        rows->addWidget(header);
        for (int session = 0; session < 2; ++session) {
            rows->addWidget(new QLabel(QStringLiteral("Claude Code")));
            auto* subtitle = new QLabel(QStringLiteral("~/projects/app-%1 \u00b7 main").arg(project));
            QFont small = subtitle->font();
            small.setPointSizeF(small.pointSizeF() * 0.85);
            subtitle->setFont(small);
            rows->addWidget(subtitle);
        }
    }
    rows->addStretch();
    // More rows than fit: they scroll, as the application's do.
    auto* scroll = new QScrollArea;
    scroll->setFixedWidth(180);
    scroll->setWidget(sidebar);
    columns->addWidget(scroll);
    columns->addStretch(1);
    window.setCentralWidget(central);
}
} // namespace

int main(int argc, char** argv)
{
    bool content = false;
    for (int i = 1; i < argc; ++i) {
        g_phases = g_phases || std::strcmp(argv[i], "--phases") == 0;
        content = content || std::strcmp(argv[i], "--content") == 0;
    }
    mark("main");
    QApplication app(argc, argv);
    mark("entry: application object");
    QMainWindow window;
    window.setMinimumSize(800, 500);
    window.resize(1200, 760);
    if (content)
        addContent(window);
    mark("window: main window");
    FirstPaint watcher;
    window.installEventFilter(&watcher);
    window.show();
    mark("window: shown");
    return app.exec();
}
