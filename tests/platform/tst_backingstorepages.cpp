// A window's backing store made and mapped in before the first paint: the
// memory is in when the worker is done, and the first paint still covers
// the whole window, at the size prepared or at a size changed afterwards.

#include "platform/BackingStorePages.h"

#include <QBackingStore>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

class Filled : public QWidget {
public:
    bool painted = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), QColor(200, 30, 40));
        painted = true;
    }
};

const QImage* storeImage(QWidget* window)
{
    QPaintDevice* device = window->backingStore() ? window->backingStore()->paintDevice() : nullptr;
    return device && device->devType() == QInternal::Image ? static_cast<const QImage*>(device) : nullptr;
}

// How many of the image's pages are in memory, and how many it spans.
std::pair<size_t, size_t> residentPages(const QImage& image)
{
    const auto page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(image.constBits());
    const uintptr_t from = begin & ~(page - 1);
    const size_t length = begin + uintptr_t(image.sizeInBytes()) - from;
    std::vector<unsigned char> in((length + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(from), length, in.data()) != 0)
        return {0, in.size()};
    size_t resident = 0;
    for (unsigned char c : in)
        resident += c & 1;
    return {resident, in.size()};
}

// Every pixel of the store as the widget painted it.
bool wholeAsPainted(const QImage& image, const QSize& size)
{
    if (image.size() != size)
        return false;
    const QRgb want = QColor(200, 30, 40).rgb();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) | 0xff000000) != want)
                return false;
    return true;
}

} // namespace

class TestBackingStorePages : public QObject {
    Q_OBJECT

private slots:
    void mapsTheStoreBeforeTheFirstPaint_data()
    {
        QTest::addColumn<QSize>("prepared");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("shown at the size prepared") << QSize(900, 600) << QSize(900, 600);
        QTest::newRow("resized before it is shown") << QSize(900, 600) << QSize(640, 700);
    }

    void mapsTheStoreBeforeTheFirstPaint()
    {
        QFETCH(QSize, prepared);
        QFETCH(QSize, shown);
        Filled window;
        window.resize(prepared);
        (void)window.winId();
        BackingStorePages pages(&window);
        const QImage* before = storeImage(&window);
        QVERIFY2(before, "the raster store is an image");
        QCOMPARE(before->size(), prepared);
        QVERIFY(pages.started());
        pages.wait();
        const auto [resident, total] = residentPages(*before);
        QCOMPARE(resident, total);
        QVERIFY(!window.painted);

        window.resize(shown);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.painted);
        const QImage* after = storeImage(&window);
        QVERIFY(after);
        QVERIFY(wholeAsPainted(*after, shown));
    }

    // The worker reads the store's pages: whatever replaces or frees the
    // store first waits for it. A large store keeps the worker busy for a
    // while, so these happen while it still runs (deleting the window then
    // crashed before the wait was added).
    void theStoreOutlivesTheWorker_data()
    {
        QTest::addColumn<QString>("then");
        QTest::newRow("resized and painted") << QStringLiteral("resize");
        QTest::newRow("destroyed") << QStringLiteral("destroy");
    }

    void theStoreOutlivesTheWorker()
    {
        QFETCH(QString, then);
        auto window = std::make_unique<Filled>();
        window->resize(3000, 2000);
        (void)window->winId();
        BackingStorePages pages(window.get());
        QVERIFY(pages.started());
        if (then == QLatin1String("destroy")) {
            window.reset();
            return;
        }
        const QSize shown(3200, 2200); // larger: a new store
        window->resize(shown);
        window->show();
        window->repaint(); // at once, while the worker may still run
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_VERIFY(window->painted);
        const QImage* after = storeImage(window.get());
        QVERIFY(after);
        QVERIFY(wholeAsPainted(*after, shown));
    }

    // A child widget, or none, has no store of its own: nothing starts.
    void onlyATopLevelWindow()
    {
        BackingStorePages none(nullptr);
        QVERIFY(!none.started());
        QWidget window;
        auto* child = new QWidget(&window);
        (void)window.winId();
        BackingStorePages forChild(child);
        QVERIFY(!forChild.started());
    }
};

QTEST_MAIN(TestBackingStorePages)
#include "tst_backingstorepages.moc"
