#pragma once

// Helpers shared by the shell's GUI suites (header only: each suite is its
// own executable).

#include "common/TestSupport.h"
#include "model/AppState.h"

#include <cstring>
#include <memory>
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

namespace ShellTestSupport {

// The fake `claude` where the program locator finds it first in the test's
// own home folder; the terminal's login shell is a plain sh.
inline void installFakeClaude()
{
    const QString bin = QDir::homePath() + QStringLiteral("/.local/bin");
    QDir().mkpath(bin);
    QFile::remove(bin + QStringLiteral("/claude"));
    QFile::link(TestSupport::fakesDir() + QStringLiteral("/claude"), bin + QStringLiteral("/claude"));
    qputenv("SHELL", "/bin/sh");
}

// A settings file and appearance of their own, installed as the shared ones,
// so one test's sessions and choices never leak into the next.
inline void installFreshSettings(std::unique_ptr<UserDefaults>& defaults, std::unique_ptr<AppearanceManager>& appearance)
{
    AppearanceManager::setShared(nullptr);
    UserDefaults::setStandard(nullptr);
    appearance.reset();
    defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir(QStringLiteral("defaults"))
                                              + QStringLiteral("/corvanta.json"));
    UserDefaults::setStandard(defaults.get());
    appearance = std::make_unique<AppearanceManager>(*defaults);
    AppearanceManager::setShared(appearance.get());
}

inline QString artifactsDir()
{
    const QString dir = TestSupport::binaryDir() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    return dir;
}

// A git repository with one commit, in a fresh folder named `name`.
inline QString makeRepo(const QString& name)
{
    const QString dir = TestSupport::makeTempDir(QStringLiteral("repos")) + u'/' + name;
    QDir().mkpath(dir);
    TestSupport::git(dir, {QStringLiteral("init"), QStringLiteral("-q")});
    TestSupport::writeFile(dir + QStringLiteral("/README.md"), "hello\n");
    TestSupport::git(dir, {QStringLiteral("add"), QStringLiteral(".")});
    TestSupport::git(dir, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    return dir;
}

// Application state over its own settings file and backup folder, polling
// git quickly so tests need not wait.
inline std::unique_ptr<AppState> makeTestState(UserDefaults* defaults)
{
    AppState::Options o;
    o.defaults = defaults;
    o.backupDirectory = TestSupport::makeTempDir(QStringLiteral("b"));
    o.gitInterval = std::chrono::milliseconds(50);
    return std::make_unique<AppState>(o);
}

inline QStringList sessionFolders(const AppState& state)
{
    QStringList dirs;
    for (const auto& s : state.sessions())
        dirs << s->workingDirectory();
    return dirs;
}

// Average colour of a small square of a picture.
inline QColor sampleColor(const QImage& img, QPoint at, int radius = 2)
{
    const qreal dpr = img.devicePixelRatio();
    qint64 r = 0, g = 0, b = 0, n = 0;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint p(int((at.x() + dx) * dpr), int((at.y() + dy) * dpr));
            if (!img.rect().contains(p)) continue;
            const QColor c = img.pixelColor(p);
            r += c.red(); g += c.green(); b += c.blue(); ++n;
        }
    if (n == 0) return {};
    return QColor(int(r / n), int(g / n), int(b / n));
}

// The same of a widget's picture.
inline QColor sampleColor(QWidget* widget, QPoint at, int radius = 2)
{
    return sampleColor(widget->grab().toImage(), at, radius);
}

// How many pixels of a widget's area in its window's picture are clearly
// red (text painted in the error colour).
inline int redPixels(const QImage& shot, QWidget* window, QWidget* part)
{
    const qreal scale = shot.devicePixelRatio();
    // A part taller than its scrolled window counts where it is seen.
    const QRect area = QRect(part->mapTo(window, QPoint()), part->size())
                           .intersected(QRect(QPoint(), (QSizeF(shot.size()) / scale).toSize()));
    int reddish = 0;
    for (int y = int(area.top() * scale); y < int(area.bottom() * scale); ++y) {
        for (int x = int(area.left() * scale); x < int(area.right() * scale); ++x) {
            const QColor c = shot.pixelColor(x, y);
            reddish += c.red() > 150 && c.red() > c.green() + 60 && c.red() > c.blue() + 60;
        }
    }
    return reddish;
}

// A window as it is on screen, with the native windows embedded in it
// (which its own picture leaves out).
inline QImage screenShot(QWidget* window)
{
    return window->screen()->grabWindow(window->winId()).toImage();
}

// main() of a suite that runs the application's own entry in a child
// process of itself: started with "--entry", the executable is that child.
template <class Test>
int mainWithEntry(int argc, char** argv, int (*entry)(int, char**))
{
    if (argc > 1 && std::strcmp(argv[1], "--entry") == 0)
        return entry(argc, argv);
    QApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace ShellTestSupport
