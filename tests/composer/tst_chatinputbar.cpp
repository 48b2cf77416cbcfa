// The composer bar as a user meets it: slash popover, buttons, drops on the
// box, focus, the drop fly-in, and screenshots of its states.

#include "common/TestSupport.h"

#include "composer/AttachmentFormat.h"
#include "composer/ChatInputBar.h"
#include "composer/DropAnimationOverlay.h"
#include "composer/InlineImageAttachment.h"
#include "composer/RichChatInput.h"
#include "composer/SlashCommandPopover.h"
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QTextBlock>
#include <QVBoxLayout>

namespace {

// inputHint is set only for a non-null hint, so the default argument leaves the command without
// one; raw always carries the "hint" key.
acp::AvailableCommand command(const QString& name, const QString& description, const QString& hint = QString())
{
    acp::AvailableCommand c;
    c.name = name;
    c.description = description;
    if (!hint.isNull()) c.inputHint = hint;
    c.raw = QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("hint"), hint}};
    return c;
}

// A 640-by-400 pane with a controller and a bar near its bottom; it records what the bar submits
// and how often it cancels.
struct Pane {
    QWidget pane;
    ComposerController controller;
    ChatInputBar* bar;
    QStringList sent;
    int cancels = 0;
    Pane()
    {
        pane.resize(640, 400);
        // Only the first command has a hint, which popoverPlacementAndMouse checks row by row.
        controller.setAvailableCommands({command(QStringLiteral("review"), QStringLiteral("Review the pending changes"), QStringLiteral("<target>")),
                                         command(QStringLiteral("compact"), QStringLiteral("Compact the conversation"))});
        controller.onSubmit = [this](const QString& s) { sent << s; };
        controller.onCancel = [this] { ++cancels; };
        bar = new ChatInputBar(&controller, &pane);
        // Placed at y = 300, leaving room above for the popover, which opens above the bar.
        bar->setGeometry(16, 300, 608, bar->height());
        // Shown so that visibility and focus checks have real widgets to look at.
        pane.show();
    }
    // The text view inside the editor, which receives the keys the tests send.
    ChatTextView* view() const { return bar->editor()->textView(); }
};

// Writes an opaque 24-by-24 PNG and returns its path; the save result is not checked.
QString writePng(const QString& dir, const QString& name, QColor color)
{
    QImage img(24, 24, QImage::Format_ARGB32);
    img.fill(color);
    const QString path = dir + u'/' + name;
    img.save(path, "PNG");
    return path;
}

// Sends a drag-enter and a drop at the same point, synchronously. The mime data lives on the stack
// for both events, and no drag-move is sent in between.
void dropOn(QWidget* target, QPoint at, const QList<QUrl>& urls)
{
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

} // namespace

class TestChatInputBar : public QObject {
    Q_OBJECT
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    // Read through the lambda given to setSystemReduceMotion, so each change applies to widgets
    // built afterwards.
    bool m_reduceMotion = false;
    QString m_dir;

private slots:
    void initTestCase()
    {
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/defaults.ini"));
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        m_appearance->setSystemReduceMotion([this] { return m_reduceMotion; });
        AppearanceManager::setShared(m_appearance.get());
        m_dir = TestSupport::makeTempDir(QStringLiteral("media"));
        // The folder the screenshots and the placement picture are saved into.
        QDir().mkpath(QStringLiteral(CORVANTA_BINARY_DIR "/artifacts"));
    }
    void cleanupTestCase() { AppearanceManager::setShared(nullptr); }

    void slashThroughTheKeys()
    {
        Pane p;
        QTest::keyClick(p.view(), '/');
        QCOMPARE(p.controller.draft(), QStringLiteral("/"));
        QVERIFY(p.bar->popover()->isVisible());
        QCOMPARE(p.bar->popover()->rowCount(), 2);
        QCOMPARE(p.bar->popover()->selectedIndex(), 0);
        // With the popover open, Return completes the selected command into the draft with a
        // trailing space instead of sending it.
        QTest::keyClick(p.view(), Qt::Key_Return);
        QCOMPARE(p.controller.draft(), QStringLiteral("/review "));
        QCOMPARE(p.view()->plainText(), QStringLiteral("/review "));
        QVERIFY(!p.bar->popover()->isVisible());
        QVERIFY(p.sent.isEmpty());
        // The second Return sends; the sent text lacks the trailing space the draft had.
        QTest::keyClick(p.view(), Qt::Key_Return);
        QCOMPARE(p.sent, QStringList{QStringLiteral("/review")});
        QCOMPARE(p.view()->plainText(), QString());

        // History through the editor: Up recalls, the caret ends at the end.
        QTest::keyClick(p.view(), Qt::Key_Up);
        QCOMPARE(p.view()->plainText(), QStringLiteral("/review"));
        // The recalled "/review" has no trailing space, and position 7 is its end.
        QCOMPARE(p.view()->textCursor().position(), 7);
        // The recalled command opens the popover; Down moves its highlight.
        QVERIFY(p.bar->popover()->isVisible());
        // With the popover open, Down moves the popover's highlight and leaves the text as it is.
        QTest::keyClick(p.view(), Qt::Key_Down);
        QCOMPARE(p.view()->plainText(), QStringLiteral("/review"));
    }

    void typedTextLeavesUpToTheEditor()
    {
        Pane p;
        QTest::keyClicks(p.view(), QStringLiteral("one"));
        // "one" is sent, so it sits in the history the later Up could recall.
        QTest::keyClick(p.view(), Qt::Key_Return);
        QTest::keyClicks(p.view(), QStringLiteral("ab"));
        QTest::keyClick(p.view(), Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(p.view(), QStringLiteral("cd"));
        // With the caret on the second line, Up moves the caret rather than recalling "one".
        QTest::keyClick(p.view(), Qt::Key_Up);
        QCOMPARE(p.controller.draft(), QStringLiteral("ab\ncd"));
        QCOMPARE(p.view()->textCursor().blockNumber(), 0);  // the caret moved up a line
    }

    void stopKeysAndButtons()
    {
        Pane p;
        QVERIFY(!p.bar->stopButton()->isVisible());
        QCOMPARE(p.bar->sendButton()->toolTip(), QStringLiteral("Send"));
        // When idle, neither Escape nor Ctrl+C counts as a cancel.
        QTest::keyClick(p.view(), Qt::Key_Escape);
        QTest::keyClick(p.view(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(p.cancels, 0);
        p.controller.setBusy(true);
        QVERIFY(p.bar->stopButton()->isVisible());
        QCOMPARE(p.bar->stopButton()->toolTip(), QStringLiteral("Stop current response"));
        QCOMPARE(p.bar->sendButton()->toolTip(), QStringLiteral("Queue message"));
        // When busy, Escape and Ctrl+C each cancel once (2), and the stop button adds one more
        // (3).
        QTest::keyClick(p.view(), Qt::Key_Escape);
        QTest::keyClick(p.view(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(p.cancels, 2);
        QTest::mouseClick(p.bar->stopButton(), Qt::LeftButton);
        QCOMPARE(p.cancels, 3);
        // Shift-Tab cycles the mode only when the bar has a mode action.
        QTest::keyClick(p.view(), Qt::Key_Backtab, Qt::ShiftModifier);
        // The Backtab above ran before onCycleMode was set, so only the one after it counts.
        int cycles = 0;
        p.controller.onCycleMode = [&] { ++cycles; };
        QTest::keyClick(p.view(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(cycles, 1);
    }

    void sendButtonFollowsContent()
    {
        Pane p;
        auto* send = static_cast<ComposerRoundButton*>(p.bar->sendButton());
        QVERIFY(!send->isEnabled());
        QCOMPARE(send->circle, m_appearance->isDark() ? m_appearance->darkTextTertiary : m_appearance->lightTextTertiary);
        // Whitespace alone keeps send disabled, and Return does not submit it: the draft stays "
        // ".
        QTest::keyClicks(p.view(), QStringLiteral("   "));
        QVERIFY(!send->isEnabled());
        QTest::keyClick(p.view(), Qt::Key_Return);
        QCOMPARE(p.controller.draft(), QStringLiteral("   "));
        QTest::keyClicks(p.view(), QStringLiteral("hi"));
        QVERIFY(send->isEnabled());
        QCOMPARE(send->circle, m_appearance->accentColor());
        QTest::mouseClick(send, Qt::LeftButton);
        // The draft was "   hi", and only "hi" was sent.
        QCOMPARE(p.sent, QStringList{QStringLiteral("hi")});
        QVERIFY(!send->isEnabled());
    }

    void popoverPlacementAndMouse()
    {
        Pane p;
        QTest::keyClick(p.view(), '/');
        SlashCommandPopover* pop = p.bar->popover();
        QVERIFY(pop->isVisible());
        QCOMPARE(pop->parentWidget(), &p.pane);
        // The popover's bottom edge sits 6 pixels above the bar, and its left edge lines up with
        // the bar's.
        QCOMPARE(pop->geometry().bottom() + 1, p.bar->geometry().top() - 6);
        QCOMPARE(pop->geometry().left(), p.bar->geometry().left());
        QVERIFY(pop->width() <= 420 && pop->height() <= 240);
        QVERIFY(p.bar->popover()->hintOf(0) && !p.bar->popover()->hintOf(1));

        // Hover highlights the second row.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        // Entering row 1 selects it in both the controller and the popover.
        QApplication::sendEvent(pop->row(1), &enter);
        QCOMPARE(p.controller.slashSelectedIndex(), 1);
        QCOMPARE(pop->selectedIndex(), 1);
        // A click in the gap between description and hint chooses the first row.
        QWidget* row = pop->row(0);
        QWidget* hint = pop->hintOf(0);
        // 4 pixels left of the hint, halfway down the row: a spot outside both labels, which still
        // picks the row.
        const QPoint gap(hint->geometry().left() - 4, row->height() / 2);
        QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, gap);
        QCOMPARE(p.controller.draft(), QStringLiteral("/review "));
        QVERIFY(!pop->isVisible());
    }

    void manyCommandsScrollWithinTheCap()
    {
        Pane p;
        QList<acp::AvailableCommand> many;
        for (int i = 0; i < 30; ++i) many << command(QStringLiteral("cmd%1").arg(i), QStringLiteral("A rather long description that does not wrap onto a second line at all"));
        p.controller.setAvailableCommands(many);
        QTest::keyClick(p.view(), '/');
        // Thirty long rows exceed the cap, so the popover stops at 240 and stays anchored above
        // the bar.
        QCOMPARE(p.bar->popover()->height(), 240);
        QCOMPARE(p.bar->popover()->geometry().bottom() + 1, p.bar->geometry().top() - 6);
    }

    // The popover's height follows the filtered list at every change of the
    // draft, with no key needed to bring it up to date.
    void popoverFollowsTheFilter_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("rows");
        // The 40 commands are cmd0–cmd9, run10–run38 and compact. "/c" matches cmd0–cmd9 and
        // compact (11), "/cmd1" matches only cmd1, and "/run3" matches run30–run38 (9).
        QTest::newRow("all 40") << "/" << 40;
        QTest::newRow("c: 11") << "/c" << 11;
        QTest::newRow("co: 1") << "/co" << 1;
        QTest::newRow("cm: 10") << "/cm" << 10;
        QTest::newRow("cmd1: 1") << "/cmd1" << 1;
        QTest::newRow("r: 29") << "/r" << 29;
        QTest::newRow("run3: 9") << "/run3" << 9;
    }
    void popoverFollowsTheFilter()
    {
        QFETCH(QString, typed);
        QFETCH(int, rows);
        Pane p;
        QList<acp::AvailableCommand> many;
        // Indices below 10 get the "cmd" prefix and the rest "run", so the filters above split the
        // list at known counts.
        for (int i = 0; i < 39; ++i) many << command(QStringLiteral("%1%2").arg(i < 10 ? u"cmd" : u"run").arg(i), QStringLiteral("Runs step %1").arg(i));
        many << command(QStringLiteral("compact"), QStringLiteral("Compact the conversation"));
        p.controller.setAvailableCommands(many);
        p.view()->setFocus();
        SlashCommandPopover* pop = p.bar->popover();
        // Down the typed word a key at a time, and back: every state in turn.
        QStringList states;
        // For "/co" the states are "/", "/c", "/co", then "/c", "/", then "/c", "/co": every draft
        // is reached both by typing and by deleting.
        for (int i = 1; i <= typed.size(); ++i) states << typed.left(i);
        for (int i = typed.size() - 1; i >= 1; --i) states << typed.left(i);
        for (int i = 2; i <= typed.size(); ++i) states << typed.left(i);
        for (const QString& draft : states) {
            // Neighbouring states differ by one character, so a longer draft means typing its last
            // character and a shorter one means Backspace.
            if (draft.size() > p.controller.draft().size()) QTest::keyClick(p.view(), draft.back().toLatin1());
            else QTest::keyClick(p.view(), Qt::Key_Backspace);
            QCOMPARE(p.controller.draft(), draft);
            QVERIFY(pop->isVisible());
            const int n = int(p.controller.filteredCommands().size());
            QCOMPARE(pop->rowCount(), n);
            // Every row on the list takes its room now: the list is as tall as
            // its rows, up to the cap, and its last row ends inside it.
            int natural = 8;
            // 8 plus each row's hinted height plus 1 between rows: three rows of 30 give 8 + 30 +
            // 1 + 30 + 1 + 30 = 100.
            for (int r = 0; r < n; ++r) natural += pop->row(r)->sizeHint().height() + (r + 1 < n ? 1 : 0);
            QCOMPARE(pop->height(), std::min(natural, int(SlashCommandPopover::kMaxHeight)));
            QVERIFY(pop->height() > 20);
            QCOMPARE(pop->geometry().bottom() + 1, p.bar->geometry().top() - 6);
            for (int r = 0; r < n; ++r) QVERIFY(!pop->row(r)->isHidden());
        }
        QCOMPARE(pop->rowCount(), rows);
        // Return completes the first match, which is on screen.
        QTest::keyClick(p.view(), Qt::Key_Return);
        QVERIFY(p.controller.draft().startsWith(u'/'));
        QVERIFY(!pop->isVisible());
    }

    void dropOnTheMargin_data()
    {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("expected");
        // Paths are appended with one space, with no double space after a trailing one and no
        // leading space on an empty draft; a space inside a file name stays as it is.
        QTest::newRow("words") << "look at" << "look at /tmp/a.png /tmp/my file.txt";
        QTest::newRow("trailing space") << "look at " << "look at /tmp/a.png /tmp/my file.txt";
        QTest::newRow("empty") << "" << "/tmp/a.png /tmp/my file.txt";
    }
    void dropOnTheMargin()
    {
        QFETCH(QString, draft);
        QFETCH(QString, expected);
        Pane p;
        p.controller.setDraft(draft);
        // The drop lands on the bar itself at (3, 2), not on the text view.
        dropOn(p.bar, QPoint(3, 2), {QUrl::fromLocalFile(QStringLiteral("/tmp/a.png")), QUrl::fromLocalFile(QStringLiteral("/tmp/my file.txt"))});
        QCOMPARE(p.controller.draft(), expected);
        QCOMPARE(p.view()->plainText(), expected);
        // The targeted state ends with the drop.
        QVERIFY(!p.bar->isDropTargeted());
    }

    void focusShortlyAfterShown()
    {
        QWidget pane;
        ComposerController c;
        auto* bar = new ChatInputBar(&c, &pane);
        bar->setGeometry(0, 200, 400, bar->height());
        QElapsedTimer clock;
        clock.start();
        pane.show();
        // Polls until the text view holds focus; the focus must arrive no sooner than 45 ms after
        // show().
        QTRY_COMPARE(pane.focusWidget(), static_cast<QWidget*>(bar->editor()->textView()));
        QVERIFY(clock.elapsed() >= 45);
    }

    void heightGrowsWithLines()
    {
        Pane p;
        QTRY_COMPARE(p.bar->editorHeight(), 33.0);
        QCOMPARE(p.bar->height(), 33 + 8);
        QTest::keyClick(p.view(), 'a');
        QTest::keyClick(p.view(), Qt::Key_Return, Qt::ShiftModifier);
        // Each extra line adds 21: 33 for one line, 54 for two.
        QCOMPARE(p.bar->editorHeight(), 54.0);
        QCOMPARE(p.view()->height(), 54);
    }

    void flyIn_data()
    {
        QTest::addColumn<bool>("reduceMotion");
        QTest::newRow("motion") << false;
        QTest::newRow("reduce motion") << true;
    }
    void flyIn()
    {
        QFETCH(bool, reduceMotion);
        // Set before the Pane is built, so the bar reads this value.
        m_reduceMotion = reduceMotion;
        Pane p;
        const QString a = writePng(m_dir, QStringLiteral("f1.png"), Qt::red);
        const QString b = writePng(m_dir, QStringLiteral("f2.png"), Qt::green);
        const QString c = writePng(m_dir, QStringLiteral("f3.png"), Qt::blue);
        QStringList events;
        QElapsedTimer clock;
        qint64 landedAt = -1;
        // Timed from the drop, which starts the fly-in: a clock started by the
        // request's signal began only after the bar had made and shown the
        // overlay, a few milliseconds late on a slow machine.
        clock.start();
        // Dropping three PNG files on the text view's viewport starts the fly-in overlay.
        dropOn(p.view()->viewport(), QPoint(300, 12), {QUrl::fromLocalFile(a), QUrl::fromLocalFile(b), QUrl::fromLocalFile(c)});
        DropAnimationOverlay* overlay = p.bar->dropOverlay();
        QVERIFY(overlay);
        QVERIFY(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
        // The overlay covers exactly the text view and lets mouse events through.
        QCOMPARE(overlay->geometry(), p.view()->geometry());
        const auto landed = overlay->animation().onLanded;
        // Wrap the callbacks to see their order and time.
        const_cast<DropAnimation&>(overlay->animation()).onLanded = [&, landed] {
            events << QStringLiteral("landed");
            landedAt = clock.elapsed();
            landed();
        };
        const auto complete = overlay->onComplete;
        overlay->onComplete = [&, complete] {
            events << QStringLiteral("complete");
            complete();
        };
        const qreal expected = reduceMotion ? 0.12 : 0.43;
        QCOMPARE(overlay->endDelay(), expected);
        // Due 250 ms after the landing. Timers that are due fire in the order
        // they were due, so on a busy machine both come late but the landing
        // still comes first, unless it was set for later.
        QTimer probe;
        probe.setSingleShot(true);
        probe.setTimerType(Qt::PreciseTimer);
        bool landedBeforeProbe = false;
        bool probed = false;
        connect(&probe, &QTimer::timeout, this, [&] {
            probed = true;
            landedBeforeProbe = landedAt >= 0;
        });
        // Due at the end delay plus 250 ms: 430 + 250 = 680 ms with motion and 120 + 250 = 370 ms
        // with reduced motion.
        probe.start(int(std::lround(expected * 1000)) + 250);
        if (reduceMotion) {
            // With reduced motion every tile starts settled, while with motion the last tile is
            // still moving.
            for (int i = 0; i < 3; ++i) QCOMPARE(overlay->progress(i), 1.0);
        } else {
            QVERIFY(overlay->progress(2) < 1.0);
        }
        // The stack is hidden in the text until the tiles land.
        QTextCharFormat f;
        // Finds the format of the image attachment in the first block, to ask whether its cell is
        // hidden.
        for (auto it = p.view()->document()->begin().begin(); !it.atEnd(); ++it)
            if (AttachmentFormat::kindOf(it.fragment().charFormat()) == AttachmentFormat::Kind::image) f = it.fragment().charFormat();
        auto* cell = InlineImageAttachmentCell::forDocument(p.view()->document());
        QVERIFY(cell->isHidden(AttachmentFormat::cellId(f)));
        // Both callbacks must come, landing first, within 3 s.
        QTRY_COMPARE_WITH_TIMEOUT(events, (QStringList{QStringLiteral("landed"), QStringLiteral("complete")}), 3000);
        // The landing may come at most 5 ms before the end delay.
        QVERIFY2(landedAt >= qint64(expected * 1000) - 5, qPrintable(QString::number(landedAt)));
        QTRY_VERIFY(probed);
        QVERIFY2(landedBeforeProbe, qPrintable(QString::number(landedAt)));
        QTRY_VERIFY(!p.bar->dropOverlay());
        QVERIFY(!cell->isHidden(AttachmentFormat::cellId(f)));
        // Waits a while longer to see that neither callback fires again.
        QTest::qWait(60);
        QCOMPARE(events.size(), 2);
        // The settled tiles stand side by side, the last file at the landing point.
        m_reduceMotion = false;
    }

    void settledPoses()
    {
        DropAnimation da;
        da.urls = {QStringLiteral("/x/a.png"), QStringLiteral("/x/b.png"), QStringLiteral("/x/c.png")};
        da.rotations = {5, -3, 7};
        da.startInEditor = QPointF(100, 10);
        da.topTileCenter = QPointF(40, 15);
        da.tileStep = 4;
        da.imageScale = 0.5;
        // Set before the overlay is built, so the poses read below are the settled ones.
        m_reduceMotion = true;
        QWidget host;
        host.resize(200, 40);
        auto* o = new DropAnimationOverlay(da, &host);
        host.show();
        QCOMPARE(o->pose(2).center, QPointF(40, 15));
        // Tile 0 lies two steps left of the last tile: 40 − 2 × 4 = 32. It keeps its own rotation,
        // and the settled scale is 1, not imageScale.
        QCOMPARE(o->pose(0).center, QPointF(32, 15));
        QCOMPARE(o->pose(0).rotation, 5.0);
        QCOMPARE(o->pose(1).scale, 1.0);
        m_reduceMotion = false;
    }

    void screenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void screenshots()
    {
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        const QString img = writePng(m_dir, QStringLiteral("shot.png"), QColor(0xf0, 0x80, 0x20));
        const QString img2 = writePng(m_dir, QStringLiteral("shot2.png"), QColor(0x20, 0x80, 0xf0));
        // Fills the pane with the mode's background, waits 200 ms, then saves a grab named after
        // the state and the mode.
        const auto shoot = [&](Pane& p, const QString& name) {
            p.pane.setAutoFillBackground(true);
            QPalette pal = p.pane.palette();
            pal.setColor(QPalette::Window, dark ? m_appearance->darkBg : m_appearance->lightBg);
            p.pane.setPalette(pal);
            QTest::qWait(200);
            const QString file = QStringLiteral(CORVANTA_BINARY_DIR "/artifacts/composer-%1-%2.png").arg(name, dark ? u"dark" : u"light");
            QVERIFY(p.pane.grab().save(file));
        };
        {
            Pane p;
            shoot(p, QStringLiteral("empty"));
        }
        {
            Pane p;
            p.controller.setDraft(QStringLiteral("Compare https://www.figma.com/file/AbC/Design with ") + img + u' ' + img2 +
                                  QStringLiteral(" and https://github.com/corvanta/app/pull/7"));
            shoot(p, QStringLiteral("chips"));
        }
        {
            // Two images pasted one after the other: two stacks side by side,
            // written back one space apart.
            Pane p;
            QTest::keyClicks(p.view(), QStringLiteral("These two: "));
            // Two pastes in a row form two stacks, which are written back one space apart.
            p.view()->onPasteImage({img});
            p.view()->onPasteImage({img2});
            QCOMPARE(p.controller.draft(), QStringLiteral("These two: ") + img + u' ' + img2);
            shoot(p, QStringLiteral("two-pastes"));
        }
        {
            Pane p;
            QTest::keyClick(p.view(), '/');
            shoot(p, QStringLiteral("popover"));
        }
        {
            Pane p;
            p.controller.setBusy(true);
            p.controller.setDraft(QStringLiteral("queued while busy"));
            shoot(p, QStringLiteral("busy"));
        }
        {
            Pane p;
            QMimeData mime;
            mime.setUrls({QUrl::fromLocalFile(img)});
            // Only a drag-enter is sent, with no drop, so the bar stays targeted for the shot;
            // QTRY_VERIFY polls until it is.
            QDragEnterEvent enter(QPoint(20, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(p.view()->viewport(), &enter);
            QTRY_VERIFY(p.bar->isDropTargeted());
            shoot(p, QStringLiteral("targeted"));
        }
    }
};

// Creates the application and runs each private slot of TestChatInputBar in turn.
QTEST_MAIN(TestChatInputBar)
#include "tst_chatinputbar.moc"
