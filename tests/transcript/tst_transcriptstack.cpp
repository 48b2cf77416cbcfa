// The transcript's lazy column: rows are built only near the view, a change
// of one row moves the rows below it and touches no other row, rows keep
// their widgets by key, and the bottom can be brought into view.

#include "transcript/TranscriptStack.h"

#include <QPointer>
#include <QScrollBar>
#include <QTest>

namespace {

// A row whose height is whatever the test says.
class Block : public QWidget {
public:
    int h = 40;
    explicit Block(QWidget* parent) : QWidget(parent) {}
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override { return h; }
};

struct Fixture {
    TranscriptStack stack;
    QList<int> heights;
    int made = 0;
    QList<int> updated;
    explicit Fixture(int rows, int height = 40)
    {
        heights = QList<int>(rows, height);
        stack.setInsets(16, 48, 16, 0);
        stack.setSpacing(10);
        stack.setSource({[this](int row, QWidget* parent) {
                             ++made;
                             auto* b = new Block(parent);
                             b->h = heights[row];
                             return b;
                         },
                         [this](QWidget* w, int row) {
                             updated << row;
                             static_cast<Block*>(w)->h = heights[row];
                         },
                         [](int, int) { return 100; }});
        stack.resize(600, 400);
        QStringList keys;
        for (int i = 0; i < rows; ++i)
            keys << QString::number(i);
        stack.setKeys(keys);
        stack.show();
    }
};

} // namespace

class TestTranscriptStack : public QObject {
    Q_OBJECT
private slots:
    void buildsOnlyNearTheView()
    {
        Fixture f(10000);
        QVERIFY(QTest::qWaitForWindowExposed(&f.stack));
        f.stack.layoutNow();
        // About one viewport above and two below: a few dozen rows at most.
        QVERIFY2(f.made < 40, qPrintable(QString::number(f.made)));
        QVERIFY(f.stack.widgetAt(0));
        QVERIFY(!f.stack.widgetAt(5000));
        QVERIFY(!f.stack.isRowMeasured(5000));
        QCOMPARE(f.stack.rowHeight(5000), 100); // the estimate
        const int estimatedHeight = f.stack.contentHeight();
        QVERIFY(estimatedHeight > 900000);

        // Far down: rows there are built, those at the top give their widget back.
        f.stack.verticalScrollBar()->setValue(f.stack.rowTop(5000));
        QVERIFY(f.stack.widgetAt(5000));
        QVERIFY(f.stack.isRowMeasured(5000));
        QCOMPARE(f.stack.rowHeight(5000), 40);
        QTRY_VERIFY(!f.stack.widgetAt(0));
        QVERIFY(f.stack.builtCount() < 80);
        // The row at the top edge stayed where it was while rows around it were measured.
        QCOMPARE(f.stack.verticalScrollBar()->value(), f.stack.rowTop(5000));

        // The bottom, at once.
        f.stack.scrollToBottom(0);
        QCOMPARE(f.stack.verticalScrollBar()->value(), f.stack.verticalScrollBar()->maximum());
        QVERIFY(f.stack.widgetAt(9999));
        const QRect last = f.stack.widgetAt(9999)->geometry();
        QCOMPARE(last.bottom() + 1, f.stack.viewport()->height());
    }

    void aChangeMovesOnlyTheRowsBelow()
    {
        Fixture f(30);
        QVERIFY(QTest::qWaitForWindowExposed(&f.stack));
        f.stack.layoutNow();
        QList<QRect> before;
        for (int i = 0; i < 8; ++i)
            before << f.stack.widgetAt(i)->geometry();
        QCOMPARE(before[0], QRect(16, 48, f.stack.viewport()->width() - 32, 40));
        QCOMPARE(before[1].top(), 48 + 40 + 10);
        f.updated.clear();
        f.heights[3] = 90;
        f.stack.rowChanged(3);
        QCOMPARE(f.updated, QList<int>{3});
        for (int i = 0; i < 3; ++i)
            QCOMPARE(f.stack.widgetAt(i)->geometry(), before[i]);
        QCOMPARE(f.stack.widgetAt(3)->height(), 90);
        for (int i = 4; i < 8; ++i)
            QCOMPARE(f.stack.widgetAt(i)->geometry(), before[i].translated(0, 50));
        // A row whose widget asks for a new size on its own is re-measured too.
        auto* own = static_cast<Block*>(f.stack.widgetAt(1));
        own->h = 60;
        own->updateGeometry();
        QTRY_COMPARE(f.stack.widgetAt(2)->geometry(), before[2].translated(0, 20));
    }

    void keysKeepTheirWidgets()
    {
        Fixture f(5);
        QVERIFY(QTest::qWaitForWindowExposed(&f.stack));
        f.stack.layoutNow();
        QPointer<QWidget> second = f.stack.widgetAt(1);
        f.heights.prepend(30);
        f.stack.setKeys({"banner", "0", "1", "2", "3", "4"});
        QCOMPARE(f.stack.widgetAt(2), second);
        QCOMPARE(f.stack.indexOf("1"), 2);
        QVERIFY(f.stack.widgetAt(0));
        QCOMPARE(f.stack.widgetAt(0)->height(), 30);
        f.heights.removeAt(2);
        f.stack.setKeys({"banner", "0", "2", "3", "4"});
        QCOMPARE(f.stack.indexOf("1"), -1);
        QTRY_VERIFY(second.isNull());
        QCOMPARE(f.stack.rowCount(), 5);
    }

    void animatedScrollEndsAtTheBottom()
    {
        Fixture f(200);
        QVERIFY(QTest::qWaitForWindowExposed(&f.stack));
        f.stack.layoutNow();
        f.stack.scrollToBottom(150);
        QVERIFY(f.stack.isAnimatingScroll());
        // Content grows while the animation runs: it still ends at the bottom.
        f.heights[199] = 300;
        f.stack.rowChanged(199);
        QTRY_VERIFY(!f.stack.isAnimatingScroll());
        QCOMPARE(f.stack.verticalScrollBar()->value(), f.stack.verticalScrollBar()->maximum());
    }
};

QTEST_MAIN(TestTranscriptStack)
#include "tst_transcriptstack.moc"
