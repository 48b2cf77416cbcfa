// The application's style draws the menu bar's overflow icon exactly as
// Fusion does, without loading the image format plugins to get it, and its
// vertical scroll bars exactly as Fusion does, without the raster engine's
// helper threads.

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLibraryInfo>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QMenuBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTest>
#include <QThread>

#include <link.h>

#include <memory>

#include "widgets/ShellStyle.h"

namespace {

// Walks every loaded shared object and counts those whose path contains "/imageformats/"; the
// callback returns 0 so that the walk always goes on to the end.
int loadedImagePlugins()
{
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && QByteArray(info->dlpi_name).contains("/imageformats/"))
                ++*static_cast<int*>(data);
            return 0;
        },
        &count);
    return count;
}

// On Linux, /proc/self/task holds one directory per thread of the process, so this is the current
// thread count.
int threadCount() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

struct BarCase {
    int height = 0;
    int value = 0;
    QStyle::State state = QStyle::State_Enabled;
    QStyle::SubControls active = QStyle::SC_None;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    QPoint at{7, 5};     // the bar's place in its window
    // The default QRect is invalid, so unless a case sets it, showBar paints only once.
    QRect repaintOnly;   // after the first picture: the value changes and only this part is painted again
};

// Paints a vertical scroll bar the way QScrollBar does, from a value it is
// given, so that a change need not repaint it.
class BarWidget : public QWidget {
public:
    // The case is copied in, so the bar's state, active part and direction stay fixed while only
    // value changes between paints.
    BarWidget(const BarCase& c, QWidget* parent) : QWidget(parent), m_case(c) {}
    int value = 0;

protected:
    // Builds the slider option by hand, with range 0 to 100, a page step of 20, and both position
    // and value from value, so that the same option reaches whichever style is set.
    void paintEvent(QPaintEvent*) override
    {
        QStyleOptionSlider option;
        option.initFrom(this);
        option.orientation = Qt::Vertical;
        option.minimum = 0;
        option.maximum = 100;
        option.pageStep = 20;
        option.singleStep = 1;
        option.sliderPosition = value;
        option.sliderValue = value;
        option.state = m_case.state;
        option.subControls = QStyle::SC_All;
        option.activeSubControls = m_case.active;
        option.direction = m_case.direction;
        QPainter painter(this);
        // Drawing through style() means the Fusion run and the ShellStyle run differ only in the
        // style set on this widget.
        style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
    }

private:
    BarCase m_case;
};

// The window as it is on screen once the bar is drawn with this style.
QImage showBar(QStyle* style, const BarCase& c)
{
    QWidget window;
    // The window leaves 40 pixels of width and 10 of height beyond the bar's place, so the grab
    // also shows whether anything is drawn past the bar.
    window.resize(c.at.x() + 40, c.at.y() + c.height + 10);
    window.setPalette(QApplication::palette());
    auto* bar = new BarWidget(c, &window);
    bar->setStyle(style);
    bar->value = c.value;
    bar->setGeometry(QRect(c.at, QSize(16, c.height)));
    // The magenta label is raised over a third of the way down the bar, so any bar painting that
    // spills over a sibling shows as lost magenta.
    auto* cover = new QLabel(&window); // a sibling over part of the bar
    cover->setAutoFillBackground(true);
    QPalette pal = cover->palette();
    pal.setColor(QPalette::Window, Qt::magenta);
    cover->setPalette(pal);
    cover->setGeometry(c.at.x() + 6, c.at.y() + c.height / 3, 30, 20);
    cover->raise();
    window.show();
    // A null image is returned when the window never shows; scrollBarsDrawnAsFusion checks for
    // this before comparing.
    if (!QTest::qWaitForWindowExposed(&window))
        return {};
    bar->repaint();
    // Whatever else is due is painted now: a repaint paints every part due.
    QCoreApplication::processEvents();
    if (c.repaintOnly.isValid()) {
        // The value is flipped, e.g. 30 becomes 70, and only repaintOnly is painted again, so the
        // grab mixes the old and new slider and any painting outside that rect would show.
        bar->value = 100 - c.value;
        bar->repaint(c.repaintOnly);
    }
    // The picture is taken from the screen rather than from the widget, so what is compared is
    // what was actually composited; RGB32 removes alpha from the comparison.
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}


// Looks for any .so file in Qt's imageformats plugin folder, so the control half of
// menuBarNeedsNoImagePlugin can be skipped where there is nothing to load.
bool imagePluginsInstalled()
{
    const QDir dir(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/imageformats"));
    return !dir.entryList({QStringLiteral("*.so")}, QDir::Files).isEmpty();
}

} // namespace

// Lets BarCase be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(BarCase)

class TestShellStyle : public QObject {
    Q_OBJECT

private slots:
    // First in this process: nothing else has loaded an image plugin yet.
    void menuBarNeedsNoImagePlugin()
    {
        // This test must run first: the later checks assume that no image plugin was loaded before
        // it.
        QCOMPARE(loadedImagePlugins(), 0);
        // From here on the whole application uses the Fusion-based ShellStyle, so the menu bar
        // below picks up its overflow icon.
        QApplication::setStyle(new ShellStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
        {
            QMenuBar bar;
            bar.addMenu(QStringLiteral("File"));
            // Twenty pixels is too narrow for the "File" menu, which forces the extension button
            // and with it the overflow icon.
            bar.resize(20, 24); // narrow enough that the overflow button shows
            bar.show();
            QVERIFY(QTest::qWaitForWindowExposed(&bar));
            // Grabbing makes the bar paint now; the block then ends so that the bar is gone before
            // plugins are counted again.
            bar.grab();
        }
        QCOMPARE(loadedImagePlugins(), 0);

        // The same icon from Fusion itself loads them, which is what this avoids.
        if (!imagePluginsInstalled())
            QSKIP("no image format plugins installed");
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        (void)fusion->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton);
        // The control: Fusion's own overflow icon must load at least one plugin, otherwise the
        // zero count above would prove nothing.
        QVERIFY(loadedImagePlugins() > 0);
    }

    // Before any other test draws a tall fill: the raster engine starts its
    // helper threads the first time it splits one.
    void scrollBarFillsStayOnThisThread()
    {
        ShellStyle shell(QStyleFactory::create(QStringLiteral("Fusion")));
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        QWidget window;
        window.resize(60, 720);
        auto* bar = new QScrollBar(Qt::Vertical, &window);
        bar->setStyle(&shell);
        bar->setGeometry(10, 10, 16, 40);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        bar->repaint();
        // Counted after a first small repaint, so any threads that any paint starts are already
        // included and only the tall fill can add more.
        const int before = threadCount();
        bar->setGeometry(10, 10, 16, 700);
        bar->repaint();
        // At 700 pixels tall the ShellStyle paint must leave the thread count unchanged.
        QCOMPARE(threadCount(), before);
        // The control: Fusion's own drawing of the same bar splits its fills
        // (where there is more than one processor to split them across).
        bar->setStyle(fusion.get());
        bar->repaint();
        // With one ideal thread nothing is split, so the control is checked only where more than
        // one is reported.
        if (QThread::idealThreadCount() > 1)
            QVERIFY(threadCount() > before);
    }

    void scrollBarsDrawnAsFusion_data()
    {
        QTest::addColumn<BarCase>("bar");
        const auto row = [](const char* name, BarCase c) { QTest::newRow(name) << c; };
        // Each height, including neighbours such as 94, 95 and 96, must give Fusion's exact
        // picture, so a change of one pixel in length is covered.
        for (const int height : {20, 47, 48, 94, 95, 96, 141, 300, 701}) {
            BarCase c;
            c.height = height;
            c.value = 50;
            QTest::addRow("height %d", height) << c;
        }
        BarCase c;
        c.height = 520;
        c.value = 30;
        // Each named row copies the base case (height 520, value 30) and changes only the field it
        // names.
        row("at the top", [c] { auto d = c; d.value = 0; return d; }());
        row("at the bottom", [c] { auto d = c; d.value = 100; return d; }());
        row("slider hovered", [c] {
            auto d = c;
            d.state |= QStyle::State_MouseOver;
            d.active = QStyle::SC_ScrollBarSlider;
            return d;
        }());
        row("down arrow pressed", [c] {
            auto d = c;
            d.state |= QStyle::State_Sunken | QStyle::State_MouseOver;
            d.active = QStyle::SC_ScrollBarAddLine;
            return d;
        }());
        // State_None also drops State_Enabled, which is how a disabled bar is drawn.
        row("disabled", [c] { auto d = c; d.state = QStyle::State_None; return d; }());
        row("right to left", [c] { auto d = c; d.direction = Qt::RightToLeft; return d; }());
        row("at the window's corner", [c] { auto d = c; d.at = QPoint(0, 0); return d; }());
        row("part painted again", [c] { auto d = c; d.repaintOnly = QRect(0, 100, 16, 130); return d; }());
        row("two parts painted again", [c] {
            auto d = c;
            // QRect::united gives the bounding rectangle, so this is one rect, x 0 to 15 and y 0
            // to 499, not two pieces.
            d.repaintOnly = QRect(0, 0, 16, 60).united(QRect(3, 300, 8, 200));
            return d;
        }());
        row("a sliver painted again", [c] { auto d = c; d.repaintOnly = QRect(5, 250, 3, 2); return d; }());
    }

    void scrollBarsDrawnAsFusion()
    {
        QFETCH(BarCase, bar);
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        ShellStyle shell(QStyleFactory::create(QStringLiteral("Fusion")));
        const QImage expected = showBar(fusion.get(), bar);
        // Both grabs come from separate windows with the same case, so the only thing that differs
        // between them is the style.
        const QImage actual = showBar(&shell, bar);
        QVERIFY(!expected.isNull());
        QCOMPARE(actual.size(), expected.size());
        // Compares pixel by pixel and stops at the first difference, reporting its place and both
        // colours in hex.
        for (int y = 0; y < expected.height(); ++y)
            for (int x = 0; x < expected.width(); ++x)
                if (actual.pixel(x, y) != expected.pixel(x, y))
                    QFAIL(qPrintable(QStringLiteral("differs at %1,%2: %3 for %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(actual.pixel(x, y), 8, 16)
                                         .arg(expected.pixel(x, y), 8, 16)));
    }

    // A scroll bar widget drawn into an image through the widget's own
    // painting, only a part asked for and a sibling lying over it: nothing
    // is drawn outside that part or over the sibling.
    void scrollBarWidgetDrawnAsFusion_data()
    {
        QTest::addColumn<QRegion>("part");
        QTest::addColumn<int>("value");
        QTest::addColumn<QPoint>("to");
        // Each row gives the part of the window to render, the scroll bar's value and the offset
        // in the image at which to draw.
        QTest::newRow("whole") << QRegion(0, 0, 60, 420) << 30 << QPoint();
        QTest::newRow("a band") << QRegion(0, 90, 60, 70) << 30 << QPoint();
        // Adding two QRegions keeps two separate rects, unlike QRect::united, so render gets a
        // region made of two pieces.
        QTest::newRow("two pieces") << QRegion(0, 5, 60, 40) + QRegion(12, 200, 5, 150) << 90 << QPoint();
        QTest::newRow("the top rows only") << QRegion(0, 0, 60, 12) << 0 << QPoint();
        QTest::newRow("whole, lower down") << QRegion(0, 0, 60, 420) << 30 << QPoint(0, 40);
        QTest::newRow("whole, to the side") << QRegion(0, 0, 60, 420) << 30 << QPoint(7, 0);
        QTest::newRow("a band, lower down") << QRegion(0, 90, 60, 70) << 30 << QPoint(0, 90);
    }

    void scrollBarWidgetDrawnAsFusion()
    {
        QFETCH(QRegion, part);
        QFETCH(int, value);
        QFETCH(QPoint, to);
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        ShellStyle shell(QStyleFactory::create(QStringLiteral("Fusion")));
        const auto draw = [&](QStyle* style) {
            QWidget window;
            window.resize(60, 420);
            window.setPalette(QApplication::palette());
            auto* bar = new QScrollBar(Qt::Vertical, &window);
            bar->setStyle(style);
            bar->setRange(0, 100);
            bar->setValue(value);
            bar->setGeometry(10, 4, 16, 400);
            auto* cover = new QLabel(&window);
            cover->setAutoFillBackground(true);
            QPalette pal = cover->palette();
            pal.setColor(QPalette::Window, Qt::magenta);
            cover->setPalette(pal);
            cover->setGeometry(14, 150, 40, 30); // over part of the bar
            cover->raise();
            QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
            // The image starts transparent and only DrawChildren is passed, so the window's own
            // background is not drawn and anything outside the part asked for stays transparent.
            image.fill(Qt::transparent);
            // Here the bar is painted through QWidget::render into an image rather than on screen,
            // with the source region and target offset taken from the row.
            window.render(&image, to, part, QWidget::DrawChildren);
            return image;
        };
        const QImage expected = draw(fusion.get());
        const QImage actual = draw(&shell);
        QCOMPARE(actual.size(), expected.size());
        for (int y = 0; y < expected.height(); ++y)
            for (int x = 0; x < expected.width(); ++x)
                if (actual.pixel(x, y) != expected.pixel(x, y))
                    QFAIL(qPrintable(QStringLiteral("differs at %1,%2: %3 for %4").arg(x).arg(y).arg(actual.pixel(x, y), 8, 16).arg(expected.pixel(x, y), 8, 16)));
    }

    void sameIconAsFusion_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<Qt::LayoutDirection>("direction");
        // The overflow icons in both orientations and both directions, plus one other standard
        // pixmap, must match Fusion's.
        QTest::newRow("horizontal") << int(QStyle::SP_ToolBarHorizontalExtensionButton) << Qt::LeftToRight;
        QTest::newRow("vertical") << int(QStyle::SP_ToolBarVerticalExtensionButton) << Qt::LeftToRight;
        QTest::newRow("horizontal, right to left") << int(QStyle::SP_ToolBarHorizontalExtensionButton)
                                                   << Qt::RightToLeft;
        QTest::newRow("vertical, right to left") << int(QStyle::SP_ToolBarVerticalExtensionButton) << Qt::RightToLeft;
        QTest::newRow("another icon") << int(QStyle::SP_ArrowDown) << Qt::LeftToRight;
    }

    void sameIconAsFusion()
    {
        QFETCH(int, which);
        QFETCH(Qt::LayoutDirection, direction);
        const auto sp = QStyle::StandardPixmap(which);
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        ShellStyle shell(QStyleFactory::create(QStringLiteral("Fusion")));
        QStyleOption option;
        option.direction = direction;
        const QIcon expected = fusion->standardIcon(sp, &option);
        const QIcon actual = shell.standardIcon(sp, &option);
        QVERIFY(!expected.isNull());
        QCOMPARE(actual.isNull(), expected.isNull());
        // For every mode and state, the available sizes, the actual size at each square size from
        // 4 to 48, and the pixmap at three device pixel ratios must all match.
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
            for (const QIcon::State state : {QIcon::Off, QIcon::On}) {
                QCOMPARE(actual.availableSizes(mode, state), expected.availableSizes(mode, state));
                for (int size = 4; size <= 48; ++size) {
                    const QSize s(size, size);
                    QCOMPARE(actual.actualSize(s, mode, state), expected.actualSize(s, mode, state));
                    for (const qreal dpr : {1.0, 1.25, 2.0}) {
                        const QImage a = actual.pixmap(s, dpr, mode, state).toImage();
                        const QImage e = expected.pixmap(s, dpr, mode, state).toImage();
                        // The device pixel ratio is compared as well, because two images can hold
                        // the same pixels yet carry different ratios.
                        if (a != e || a.devicePixelRatio() != e.devicePixelRatio())
                            QFAIL(qPrintable(QStringLiteral("differs at %1 px, mode %2, state %3, ratio %4")
                                                 .arg(size)
                                                 .arg(int(mode))
                                                 .arg(int(state))
                                                 .arg(dpr)));
                    }
                }
            }
        }
    }
};

// Unlike the logic tests, these need a QApplication because they create widgets and styles.
QTEST_MAIN(TestShellStyle)
#include "tst_shellstyle.moc"
