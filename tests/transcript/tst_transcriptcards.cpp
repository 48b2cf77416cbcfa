// The transcript's cards as widgets, offscreen, driven by synthesized
// clicks: tool call card and its diff, the folded run of calls, the plan
// card, the thinking block and the working indicator.

#include "TranscriptViewFixture.h"

#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "transcript/CardParts.h"
#include "transcript/CollapsedToolCallGroup.h"
#include "transcript/PaintedRows.h"
#include "transcript/PlanCard.h"
#include "transcript/ThinkingBlock.h"
#include "transcript/ThinkingIndicator.h"
#include "transcript/ToolCallCard.h"
#include "transcript/ToolCallHeader.h"
#include "transcript/ToolCallStatusBadge.h"
#include "widgets/ShellTheme.h"
#include "widgets/SpinningIcon.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <ctime>

using Status = ToolCallSnapshot::Status;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Sanitized builds run much slower, so time limits are scaled by ten under AddressSanitizer;
// elsewhere the factor is 1.
constexpr int slowdown = 10;
#else
constexpr int slowdown = 1;
#endif

// Every snapshot gets the glyph "doc.text". An empty title becomes "Call " plus the id, so id "3"
// gives "Call 3", which runOfCalls compares against.
ToolCallSnapshot call(const QString& id, Status status = Status::completed, const QString& output = {},
                      std::optional<DiffSnapshot> diff = std::nullopt, const QString& title = {})
{
    return {id, title.isEmpty() ? QStringLiteral("Call ") + id : title, QStringLiteral("doc.text"), status, output, diff};
}

// Clicks the centre of the widget, for example (240, 20) on a 480×40 widget.
void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(w->width() / 2, w->height() / 2)); }


// Processor time of this thread: other processes on a loaded machine do not
// count against the view.
qint64 threadCpuMs()
{
    // Zero-initialized so the fields have defined values before the call fills them.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Seconds become milliseconds and the nanoseconds are truncated to whole milliseconds: 2 s and
    // 7,999,999 ns give 2007.
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Returns an empty string when the badge shows no glyph, as it does while spinning.
QString glyphName(const ToolCallStatusBadge* badge) { return badge->glyph() ? badge->glyph()->name() : QString(); }

// A running fold animation is looked up through the widget's "corvantaFold" dynamic property. A
// null result means no fold is in progress, and the tests use this to tell when a fold has
// finished.
QVariantAnimation* foldOf(QWidget* w)
{
    return qobject_cast<QVariantAnimation*>(w->property("corvantaFold").value<QObject*>());
}

} // namespace

// Tests for the transcript's card widgets. They share one appearance fixture, installed once for
// the run.
class TestTranscriptCards : public QObject {
    Q_OBJECT
    AppearanceFixture m_fixture;
    // Not owned: it points into the fixture and is set once in initTestCase.
    AppearanceManager* m_appearance = nullptr;

private slots:
    void initTestCase()
    {
        m_fixture.install();
        m_appearance = m_fixture.appearance.get();
    }
    // Reduce Motion is forced on before every test so toggles take effect at once; a test that
    // checks animation turns it off itself, and the next init restores it.
    void init() { ShellTheme::setReduceMotionOverride(true); }
    void cleanupTestCase()
    {
        // The thinking clock is reset here as well, because a failing check returns from
        // thinkingPulse before its own reset runs.
        ThinkingBlock::setClock(nullptr);
        m_fixture.remove();
    }

    // --- tool call card ---

    void statusBadge_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("spinner");
        QTest::addColumn<QString>("glyph");
        QTest::addColumn<int>("ink");
        // -1 means no ink: a spinning status shows no glyph, so this column is only read when
        // there is no spinner.
        QTest::newRow("pending") << int(Status::pending) << true << QString() << -1;
        QTest::newRow("in progress") << int(Status::inProgress) << true << QString() << -1;
        QTest::newRow("completed") << int(Status::completed) << false << "checkmark" << int(CardParts::Ink::secondary);
        QTest::newRow("failed") << int(Status::failed) << false << "xmark" << int(CardParts::Ink::failure);
    }
    void statusBadge()
    {
        QFETCH(int, status);
        QFETCH(bool, spinner);
        QFETCH(QString, glyph);
        QFETCH(int, ink);
        // The same badge in the card's header and in the folded row, also
        // after a change from another status.
        for (Status from : {Status::pending, Status::failed}) {
            ToolCallStatusBadge badge(from);
            badge.setStatus(Status(status));
            QCOMPARE(badge.spinner() != nullptr, spinner);
            QCOMPARE(glyphName(&badge), glyph);
            if (!spinner) QCOMPARE(int(badge.glyph()->ink()), ink);
        }
        // The exact value of failureRed is pinned here too.
        QCOMPARE(CardParts::failureRed(), QColor::fromRgbF(0.9f, 0.3f, 0.3f));
    }

    void bodyChoice_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<std::optional<DiffSnapshot>>("diff");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("rows");
        // The old text "x\ny" has no final newline; the new text "x\nz\n" has one. The expected
        // rows match no common lines: every old line appears as a removal, then every new line as
        // an addition, and the trailing newline adds an empty "+ " row.
        const DiffSnapshot both{"a.txt", QString("x\ny"), "x\nz\n"};
        QTest::newRow("diff wins over output") << "printed" << std::optional(both) << "diff"
                                               << QStringList{"- x", "- y", "+ x", "+ z", "+ "};
        // A missing old text (a new file) and an empty old text both give only added rows; an
        // empty new text still gives a single "+ " row.
        QTest::newRow("new file") << "" << std::optional(DiffSnapshot{"a", std::nullopt, "n"}) << "diff"
                                  << QStringList{"+ n"};
        QTest::newRow("empty old text") << "" << std::optional(DiffSnapshot{"a", QString(""), "n"}) << "diff"
                                        << QStringList{"+ n"};
        QTest::newRow("empty new text") << "" << std::optional(DiffSnapshot{"a", std::nullopt, ""}) << "diff"
                                        << QStringList{"+ "};
        // Output without a diff goes to the output view; with neither, the card shows the "No
        // output" label.
        QTest::newRow("output") << "line <b>1</b>" << std::optional<DiffSnapshot>() << "output" << QStringList{};
        QTest::newRow("nothing") << "" << std::optional<DiffSnapshot>() << "none" << QStringList{};
    }
    void bodyChoice()
    {
        QFETCH(QString, output);
        QFETCH(std::optional<DiffSnapshot>, diff);
        QFETCH(QString, shown);
        QFETCH(QStringList, rows);
        auto* card = new ToolCallCard(call("a", Status::completed, output, diff));
        Host host(card, 480);
        QVERIFY(!card->isExpanded());
        QVERIFY(!card->body()->isVisible());
        click(card->header());
        Host::settle();
        QVERIFY(card->isExpanded());
        QVERIFY(card->body()->isVisible());
        // For each row, exactly one of the three body views exists.
        QCOMPARE(card->diffView() != nullptr, shown == "diff");
        QCOMPARE(card->outputView() != nullptr, shown == "output");
        QCOMPARE(card->noOutputLabel() != nullptr, shown == "none");
        if (shown == "diff") {
            QStringList got;
            for (const DiffRow& r : card->diffView()->rows()->rows()) got << r.text;
            QCOMPARE(got, rows);
            // The path view's first row holds the diff's path.
            QCOMPARE(card->diffView()->path()->rows().first().text, diff->path);
            // Removed rows are red and every other row is green, including the empty "+ " row.
            const QColor red = QColor::fromRgbF(0.85f, 0.32f, 0.32f), green = QColor::fromRgbF(0.3f, 0.7f, 0.4f);
            for (const DiffRow& r : card->diffView()->rows()->rows())
                QCOMPARE(r.color, r.text.startsWith('-') ? red : green);
        } else if (shown == "output") {
            // As written: the markup is text.
            QCOMPARE(card->outputView()->toPlainText(), output);
            // The output stays selectable by mouse.
            QVERIFY(card->outputView()->textInteractionFlags() & Qt::TextSelectableByMouse);
        } else {
            QCOMPARE(card->noOutputLabel()->text(), QStringLiteral("No output"));
            QCOMPARE(card->noOutputLabel()->textFormat(), Qt::PlainText);
        }
        click(card->header());
        Host::settle();
        QVERIFY(!card->isExpanded());
        QVERIFY(!card->body()->isVisible());
    }

    void longTitleIsCut()
    {
        // The title contains markup and is repeated ten times, far wider than a 360 px card. The
        // shown text ends in an ellipsis while text() keeps the full title, markup included.
        const QString title = QStringLiteral("Run <b>every</b> test of the suite ").repeated(10);
        auto* card = new ToolCallCard(call("a", Status::failed, {}, {}, title));
        Host host(card, 360);
        ToolCallHeader* header = card->header();
        QVERIFY(header->title()->shownText().endsWith(QStringLiteral("…")));
        QCOMPARE(header->title()->text(), title);
        // Badge and chevron stay inside the card, right of the title.
        for (QWidget* w : {static_cast<QWidget*>(header->statusBadge()), static_cast<QWidget*>(header->chevron())}) {
            QVERIFY(w->isVisible());
            const QRect r(w->mapTo(card, QPoint()), w->size());
            QVERIFY(card->rect().contains(r));
            QVERIFY(r.left() > header->title()->geometry().right());
        }
        // A folded card is exactly as high as its header.
        QCOMPARE(card->height(), header->sizeHint().height());
    }

    void bodyStopsAndScrolls_data()
    {
        QTest::addColumn<bool>("useDiff");
        QTest::newRow("output") << false;
        QTest::newRow("diff") << true;
    }
    void bodyStopsAndScrolls()
    {
        QFETCH(bool, useDiff);
        QStringList lines;
        for (int i = 0; i < 200; ++i) lines << QStringLiteral("line %1").arg(i);
        const QString text = lines.join('\n');
        auto* card = new ToolCallCard(useDiff ? call("a", Status::completed, {}, DiffSnapshot{"p", std::nullopt, text})
                                              : call("a", Status::completed, text));
        Host host(card, 480);
        click(card->header());
        Host::settle();
        QAbstractScrollArea* area = useDiff ? static_cast<QAbstractScrollArea*>(card->diffView()->rows())
                                            : static_cast<QAbstractScrollArea*>(card->outputView());
        // 200 lines would be far taller than this; the body's scroll area stops at 240 px and
        // scrolls the rest.
        QCOMPARE(area->height(), 240);
        QVERIFY(area->verticalScrollBar()->maximum() > 0);
        // The whole card stays under 360 px, so the header and everything around the body add less
        // than 120 px beyond the cap.
        QVERIFY(card->height() < 240 + 120);
    }

    void rowsWrap_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("fits") << "+ int x = 1;" << 40 << QStringList{"+ int x = 1;"};
        QTest::newRow("at spaces") << "alpha beta gamma" << 11 << QStringList{"alpha beta ", "gamma"};
        // Spaces after a word stay on its line even past the width: "alpha     " is 10 characters
        // long in a 5-column row.
        QTest::newRow("trailing spaces hang") << "alpha     beta" << 5 << QStringList{"alpha     ", "beta"};
        // A word longer than the row is cut at the column count: 10 letters in 4 columns give rows
        // of 4, 4 and 2.
        QTest::newRow("a long word is cut") << "abcdefghij" << 4 << QStringList{"abcd", "efgh", "ij"};
        QTest::newRow("word then long word") << "ab cdefghij" << 4 << QStringList{"ab ", "cdef", "ghij"};
        // These glyphs are not one cell wide each, so the width has to come from shaped text; 400
        // columns keep the text on one line.
        QTest::newRow("not one cell each: shaped") << QStringLiteral("日本語のテキスト") << 400 << QStringList{QStringLiteral("日本語のテキスト")};
    }
    void rowsWrap()
    {
        QFETCH(QString, text);
        QFETCH(int, columns);
        QFETCH(QStringList, lines);
        PaintedRows rows(ShellTheme::mono(ShellTheme::Weight::regular, 11), 0);
        rows.setRows({DiffRow{0, text, Qt::red}});
        // One column is the advance of "M" in the monospace font, so columns × cell is the row
        // width in pixels.
        const int cell = QFontMetrics(rows.font()).horizontalAdvance(QLatin1Char('M'));
        QStringList got;
        for (auto [a, b] : rows.lineSpans(0, columns * cell)) got << text.mid(a, b - a);
        QCOMPARE(got, lines);
        // The height is the number of lines times the line spacing rounded up: two lines at a
        // spacing of 14.2 give 2 × 15 = 30.
        QCOMPARE(rows.contentHeight(columns * cell), int(lines.size()) * int(std::ceil(QFontMetricsF(rows.font()).lineSpacing())));
    }

    void hugeDiffUnfoldsQuickly()
    {
        QStringList lines;
        // The same 20,000 lines are both the old and the new text. Since unchanged lines are not
        // matched, the view holds 40,000 rows.
        for (int i = 0; i < 20000; ++i) lines << QStringLiteral("    value = compute(%1, other_argument); // row").arg(i);
        const DiffSnapshot diff{"big.cpp", lines.join('\n'), lines.join('\n')};
        qint64 best = std::numeric_limits<qint64>::max();
        // The best of a few runs: a loaded machine slows single runs down.
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto* card = new ToolCallCard(call("a", Status::completed, {}, diff));
            Host host(card, 480);
            // Only this thread's processor time is counted. It covers the unfold, the layout and a
            // forced repaint of both the card and the rows' viewport.
            const qint64 start = threadCpuMs();
            card->toggle();
            Host::settle();
            card->repaint();
            card->diffView()->rows()->viewport()->repaint();
            best = std::min(best, threadCpuMs() - start);
            QCOMPARE(card->diffView()->rows()->rows().size(), 40000);
            // However many rows it holds, the rows area still stops at 240 px.
            QCOMPARE(card->diffView()->rows()->height(), 240);
        }
        qInfo() << "20,000-row diff unfolds in" << best << "ms of processor time";
        // The limit is 100 ms, or 1 s under the sanitizer.
        QVERIFY2(best < 100 * slowdown, qPrintable(QString::number(best)));
    }

    void toggleMotion()
    {
        auto* card = new ToolCallCard(call("a", Status::completed, "out"));
        Host host(card, 480);
        // With motion: 0.15 s of ease-in-out on the body's height.
        ShellTheme::setReduceMotionOverride(false);
        click(card->header());
        QVERIFY(card->isExpanded());
        // The unfold starts from a maximum height of 0 and lasts 150 ms. When it ends, the cap is
        // lifted to QWIDGETSIZE_MAX and the property no longer points to an animation.
        QVariantAnimation* fold = foldOf(card->body());
        QVERIFY(fold);
        QCOMPARE(fold->duration(), 150);
        QCOMPARE(card->body()->maximumHeight(), 0);
        QTRY_COMPARE(card->body()->maximumHeight(), QWIDGETSIZE_MAX);
        QVERIFY(!foldOf(card->body()));
        // Folding back is animated too, and it ends with the body hidden.
        click(card->header());
        QVERIFY(foldOf(card->body()));
        QTRY_VERIFY(card->body()->isHidden());
        // Reduce Motion read at the click: at once.
        ShellTheme::setReduceMotionOverride(true);
        click(card->header());
        QVERIFY(!foldOf(card->body()));
        QCOMPARE(card->body()->maximumHeight(), QWIDGETSIZE_MAX);
        QVERIFY(!card->body()->isHidden());
    }

    void updatesKeepItUnfolded()
    {
        // The card is opened while the call is still running and has no output, so its body shows
        // the no-output label.
        auto* card = new ToolCallCard(call("a", Status::inProgress));
        Host host(card, 480);
        click(card->header());
        QVERIFY(card->noOutputLabel());
        // A new snapshot of the same call replaces the label with the output view and changes the
        // badge to a checkmark, without folding the card.
        card->setCall(call("a", Status::completed, "done"));
        Host::settle();
        QVERIFY(card->isExpanded());
        QVERIFY(card->body()->isVisible());
        QVERIFY(!card->noOutputLabel());
        QCOMPARE(card->outputView()->toPlainText(), QStringLiteral("done"));
        QCOMPARE(glyphName(card->header()->statusBadge()), QStringLiteral("checkmark"));
        // A later snapshot may also rename the call and mark it failed; the card stays open.
        card->setCall(call("a", Status::failed, "done", {}, "Renamed"));
        QVERIFY(card->isExpanded());
        QCOMPARE(card->header()->title()->text(), QStringLiteral("Renamed"));
        QCOMPARE(glyphName(card->header()->statusBadge()), QStringLiteral("xmark"));
    }

    // --- run of tool calls ---

    void runOfCalls_data()
    {
        QTest::addColumn<int>("n");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
        QTest::newRow("five") << 5;
    }
    void runOfCalls()
    {
        QFETCH(int, n);
        QList<ToolCallSnapshot> calls;
        // Every call except the last has failed, and the last is still running, so the folded row
        // must show the last call's state, a spinner, rather than any failure.
        for (int i = 0; i < n; ++i) calls << call(QString::number(i), i == n - 1 ? Status::inProgress : Status::failed);
        calls.detach();
        auto* group = new CollapsedToolCallGroup(calls);
        Host host(group, 480);
        if (n == 0) {
            // With no calls, nothing is built and the group has zero height.
            QVERIFY(!group->singleCard() && !group->compactRow() && group->cards().isEmpty());
            QCOMPARE(group->height(), 0);
            return;
        }
        // A single call is shown as a full card, with no folded row, no count badge and no
        // collapse link.
        if (n == 1) {
            QVERIFY(group->singleCard());
            QVERIFY(!group->compactRow());
            QVERIFY(!group->collapseLink());
            QVERIFY(!group->singleCard()->header()->countBadge());
            return;
        }
        ToolCallHeader* row = group->compactRow();
        QVERIFY(row);
        // The badge counts the calls hidden behind the last one: five calls give "+4".
        QCOMPARE(row->countBadge()->text(), QStringLiteral("+%1").arg(n - 1));
        // The last call's glyph, title and status, even when earlier ones failed.
        QCOMPARE(row->title()->text(), QStringLiteral("Call %1").arg(n - 1));
        QCOMPARE(row->callGlyph()->name(), QStringLiteral("doc.text"));
        QVERIFY(row->statusBadge()->spinner());
        QCOMPARE(row->chevron()->name(), QStringLiteral("chevron.down"));

        click(row);
        Host::settle();
        QVERIFY(group->isExpanded());
        QVERIFY(!group->compactRow());
        QCOMPARE(group->cards().size(), n);
        int previousBottom = -1;
        for (int i = 0; i < n; ++i) {
            ToolCallCard* card = group->cards().at(i);
            QVERIFY(card->isVisible());
            QVERIFY(!card->isExpanded());
            QCOMPARE(card->call().id, QString::number(i));
            // Cards are stacked in call order without overlapping; each card's top lies below the
            // previous card's bottom.
            QVERIFY(card->y() > previousBottom);
            previousBottom = card->geometry().bottom();
        }
        QVERIFY(group->collapseLink()->isVisible());
        QVERIFY(group->collapseLink()->y() > previousBottom);

        // Open one card, fold, unfold: every card starts folded again.
        click(group->cards().at(0)->header());
        QVERIFY(group->cards().at(0)->isExpanded());
        click(group->collapseLink());
        Host::settle();
        QVERIFY(!group->isExpanded());
        QVERIFY(group->compactRow());
        // Folding discards the card widgets themselves, which is why cards built by the next
        // unfold start folded.
        QVERIFY(group->cards().isEmpty());
        click(group->compactRow());
        Host::settle();
        for (ToolCallCard* card : group->cards()) QVERIFY(!card->isExpanded());
    }

    void runGrowsAndKeepsOpenCards()
    {
        auto* group = new CollapsedToolCallGroup({call("a", Status::inProgress)});
        Host host(group, 480);
        click(group->singleCard()->header());
        QVERIFY(group->singleCard()->isExpanded());
        // An update to the single call keeps its card open.
        group->setCalls({call("a", Status::completed)});
        QVERIFY(group->singleCard()->isExpanded());
        // From one call to two: the folded row.
        group->setCalls({call("a", Status::completed), call("b", Status::inProgress)});
        Host::settle();
        QVERIFY(!group->singleCard());
        QCOMPARE(group->compactRow()->countBadge()->text(), QStringLiteral("+1"));
        QCOMPARE(group->compactRow()->title()->text(), QStringLiteral("Call b"));
        group->setCalls({call("a"), call("b"), call("c", Status::pending)});
        QCOMPARE(group->compactRow()->countBadge()->text(), QStringLiteral("+2"));
        QCOMPARE(group->compactRow()->title()->text(), QStringLiteral("Call c"));

        // Unfolded, a snapshot update keeps the cards the user opened, by
        // call id and by occurrence of a repeated id.
        group->setCalls({call("a"), call("x"), call("a"), call("x")});
        click(group->compactRow());
        Host::settle();
        QCOMPARE(group->cards().size(), 4);
        ToolCallCard* secondA = group->cards().at(2);
        click(secondA->header());
        // The card at index 2 is the second "a". After "y" is added and that call's status
        // changes, the same card object is still at index 2, still open, and shows the new status.
        group->setCalls({call("a"), call("x"), call("a", Status::failed), call("x"), call("y", Status::pending)});
        Host::settle();
        QCOMPARE(group->cards().size(), 5);
        QCOMPARE(group->cards().at(2), secondA);
        QVERIFY(secondA->isExpanded());
        QCOMPARE(secondA->call().status, Status::failed);
        for (int i : {0, 1, 3, 4}) QVERIFY(!group->cards().at(i)->isExpanded());
        QVERIFY(group->isExpanded());
    }

    void foldMotion()
    {
        auto* group = new CollapsedToolCallGroup({call("a"), call("b")});
        Host host(group, 480);
        ShellTheme::setReduceMotionOverride(false);
        click(group->compactRow());
        QVERIFY(group->isExpanded());
        // The fold animation runs on the cards' parent list widget, not on the group.
        QVariantAnimation* fold = foldOf(group->cards().first()->parentWidget());
        QVERIFY(fold);
        QCOMPARE(fold->duration(), 150);
        QTRY_VERIFY(!foldOf(group->cards().first()->parentWidget()));
        click(group->collapseLink());
        // With motion on, the folded row may only appear after the fold has run, so the test waits
        // for it.
        QTRY_VERIFY(group->compactRow());
        QVERIFY(!group->isExpanded());
        // A click with Reduce Motion on changes it at once.
        ShellTheme::setReduceMotionOverride(true);
        click(group->compactRow());
        // With Reduce Motion on, the cards exist right after the click.
        QCOMPARE(group->cards().size(), 2);
        click(group->collapseLink());
        QVERIFY(group->compactRow());
    }

    // Clicks that land while a fold or an unfold still runs: whatever the
    // order, the group ends in the state of the last click, with nothing of
    // an overtaken fold left to act on freed widgets (run under the sanitizer).
    void clicksDuringAFold_data()
    {
        QTest::addColumn<QString>("clicks"); // C: "Collapse" (or fold), U: unfold
        QTest::addColumn<bool>("expanded");
        QTest::newRow("Collapse twice") << "CC" << false;
        QTest::newRow("Collapse three times") << "CCC" << false;
        QTest::newRow("Collapse, unfold") << "CU" << true;
        QTest::newRow("Collapse, unfold, Collapse") << "CUC" << false;
        QTest::newRow("Collapse, Collapse, unfold") << "CCU" << true;
        QTest::newRow("unfold again at once") << "CUUC" << false;
    }
    void clicksDuringAFold()
    {
        QFETCH(QString, clicks);
        QFETCH(bool, expanded);
        ShellTheme::setReduceMotionOverride(false);
        auto* group = new CollapsedToolCallGroup({call("a"), call("b"), call("c")});
        Host host(group, 480);
        // The group is opened with motion, and the test waits for the unfold to finish, so every
        // row starts from a settled open group.
        group->setExpanded(true);
        QTRY_VERIFY(!foldOf(group->cards().first()->parentWidget()));
        for (QChar c : clicks) {
            // A "C" clicks the collapse link when it exists and calls setExpanded(false)
            // otherwise. A "U" clicks the folded row when it is shown and calls setExpanded(true)
            // otherwise. This way every letter acts, even when a fold in progress has not yet
            // built the widget a click would use.
            if (c == u'C' && group->collapseLink()) click(group->collapseLink());
            else if (c == u'C') group->setExpanded(false);
            else if (group->compactRow()) click(group->compactRow());
            else group->setExpanded(true);
            QTest::qWait(20); // well inside the 150 ms fold
        }
        // isExpanded follows the last request at once, before any animation ends: "CUUC" ends
        // false.
        QCOMPARE(group->isExpanded(), expanded);
        QTRY_VERIFY_WITH_TIMEOUT(!group->cards().isEmpty() || group->compactRow(), 2000);
        // The wait is 300 ms, or 3 s under the sanitizer, twice the 150 ms fold, so every
        // overtaken fold has had time to end.
        QTest::qWait(300 * slowdown);
        Host::settle();
        QCOMPARE(group->isExpanded(), expanded);
        if (expanded) {
            QVERIFY(!group->compactRow());
            QCOMPARE(group->cards().size(), 3);
            QWidget* list = group->cards().first()->parentWidget();
            QVERIFY(!foldOf(list));
            QCOMPARE(list->maximumHeight(), QWIDGETSIZE_MAX);
            QVERIFY(group->collapseLink()->isVisible());
            // The list is at least as high as its content needs at its width, within one pixel for
            // rounding, so no fold has left it clipped.
            QVERIFY(list->height() >= CardParts::heightAt(list, list->width()) - 1);
        } else {
            QVERIFY(group->compactRow() && group->compactRow()->isVisible());
            QVERIFY(group->cards().isEmpty());
            QVERIFY(!group->collapseLink());
        }
        // And it still toggles as usual afterwards.
        ShellTheme::setReduceMotionOverride(true);
        // With Reduce Motion on, the toggle takes effect at once: after folding an open group the
        // folded row exists, and after opening a folded group it does not.
        group->setExpanded(!expanded);
        QCOMPARE(bool(group->compactRow()), expanded);
    }

    // --- plan ---

    void planRows()
    {
        using P = PlanEntrySnapshot::Status;
        // Every entry has medium priority. Only the in-progress row shows its second text
        // ("Running"); the others show their first, and the second text may be null.
        auto entry = [](const QString& c, std::optional<QString> a, P s) {
            return PlanEntrySnapshot::make(c, a, s, PlanEntrySnapshot::Priority::medium);
        };
        auto* card = new PlanCard({entry("Pend", "Pending now", P::pending), entry("Run", "Running", P::inProgress),
                                   entry("Done", "Doing", P::completed), entry("Drop", std::nullopt, P::cancelled)});
        Host host(card, 480);
        // Only completed entries are counted: one of four. Cancelled entries do not count.
        QCOMPARE(card->countLabel()->text(), QStringLiteral("1 / 4"));
        struct Row {
            QString glyph; // "" for the spinner
            CardParts::Ink ink;
            QString text;
            bool struck;
        };
        // Completed and cancelled rows are struck out in tertiary ink; the in-progress row shows a
        // spinner instead of a glyph.
        const QList<Row> expected{{"circle", CardParts::Ink::secondary, "Pend", false},
                                  {"", CardParts::Ink::text, "Running", false},
                                  {"checkmark.circle.fill", CardParts::Ink::tertiary, "Done", true},
                                  {"xmark.circle", CardParts::Ink::tertiary, "Drop", true}};
        for (int i = 0; i < expected.size(); ++i) {
            QWidget* glyph = card->glyphOfRow(i);
            if (expected[i].glyph.isEmpty())
                QVERIFY(qobject_cast<SpinningIcon*>(glyph));
            else
                QCOMPARE(qobject_cast<SymbolGlyph*>(glyph)->name(), expected[i].glyph);
            PaintedRows* text = card->textOfRow(i);
            QCOMPARE(text->rows().first().text, expected[i].text);
            QCOMPARE(text->font().strikeOut(), expected[i].struck);
            // Glyph level with the first line of its text.
            const QRect g(glyph->mapTo(card, QPoint()), glyph->size());
            const int firstLine = text->mapTo(card, QPoint()).y() + QFontMetrics(text->font()).lineSpacing() / 2;
            // The glyph's centre must be within 2 px of the middle of its text's first line.
            QVERIFY(std::abs(g.center().y() - firstLine) <= 2);
        }
        const QList<QColor> inks{ShellTheme::textSecondary(), ShellTheme::text(), ShellTheme::textTertiary()};
        QCOMPARE(CardParts::ink(CardParts::Ink::secondary), inks[0]);

        // A long step wraps under itself; the glyph stays with its first line.
        card->setEntries({entry(QStringLiteral("word ").repeated(80), std::nullopt, P::pending)});
        Host::settle();
        // 80 repetitions of "word " wrap onto at least three lines at this width.
        QVERIFY(card->textOfRow(0)->height() >= 3 * QFontMetrics(card->textOfRow(0)->font()).lineSpacing());
        // setEntries replaces the whole list, so the count now reads 0 / 1.
        QCOMPARE(card->countLabel()->text(), QStringLiteral("0 / 1"));
    }

    void emptyPlan()
    {
        auto* card = new PlanCard({});
        Host host(card, 480);
        QCOMPARE(card->countLabel()->text(), QStringLiteral("0 / 0"));
        // An empty step list is still 16 px high.
        QCOMPARE(card->stepList()->height(), 16);
    }

    // --- thinking ---

    void thinkingPulse()
    {
        // The expected phase uses only the milliseconds past 978307200000, so the pulse is
        // measured from that instant.
        qint64 now = 978307200000 + 1234;
        ThinkingBlock::setClock([&now] { return now; });
        ShellTheme::setReduceMotionOverride(false);
        auto* block = new ThinkingBlock(QStringLiteral("thought"), true);
        Host host(block, 480);
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(block->titleRow()->graphicsEffect());
        QVERIFY(effect);
        QVERIFY(block->isPulsing());
        for (qint64 step : {0, 300, 700, 1500}) {
            now = 978307200000 + 1234 + step;
            const double t = (1234 + step) / 1000.0;
            // Waiting three timer intervals lets at least one tick read the new clock value.
            QTest::qWait(3 * ThinkingBlock::pulseIntervalMs);
            // The opacity is 0.55 + 0.45 × (sin(2.6 t) + 1) / 2, which ranges from 0.55 to 1.0. At
            // step 0, t = 1.234 and sin(3.208) ≈ −0.067, which gives about 0.76.
            QTRY_VERIFY(std::abs(effect->opacity() - (0.55 + 0.45 * (std::sin(2.6 * t) + 1) / 2)) < 1e-6);
        }
        // Expanded: full opacity and no timer; collapsed again: pulsing.
        click(block->titleRow());
        QVERIFY(block->isExpanded());
        QVERIFY(!block->isPulsing());
        QCOMPARE(block->titleOpacity(), 1.0);
        // At full opacity the effect is switched off rather than left at 1.0.
        QVERIFY(!effect->isEnabled());
        click(block->titleRow());
        QTRY_VERIFY(!block->isExpanded() && block->isPulsing());
        // Reduce Motion: still at 0.7.
        ShellTheme::setReduceMotionOverride(true);
        QVERIFY(!block->isPulsing());
        QCOMPARE(effect->opacity(), 0.7);
        // Not live: full opacity.
        block->setContent(QStringLiteral("thought, done"), false);
        QCOMPARE(block->titleOpacity(), 1.0);
        QVERIFY(!effect->isEnabled());
        ThinkingBlock::setClock(nullptr);
    }

    void thinkingPulseFollowsTheRealClock()
    {
        ShellTheme::setReduceMotionOverride(false);
        auto* block = new ThinkingBlock(QStringLiteral("thought"), true);
        Host host(block, 480);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const double sampled = block->titleOpacity();
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        // The expected values at the two clock readings bracket the sampled one.
        const double a = pulseOpacity(true, false, before), b = pulseOpacity(true, false, after);
        // The opacity moves at most 0.45 × 1.3 per second.
        QVERIFY(sampled >= std::min(a, b) - 0.6 * (after - before + 1) / 1000.0);
        QVERIFY(sampled <= std::max(a, b) + 0.6 * (after - before + 1) / 1000.0);
    }

    void thinkingText()
    {
        // Content that is only whitespace counts as none and is shown as an italic placeholder.
        auto* block = new ThinkingBlock(QStringLiteral(" \n\t "), false);
        Host host(block, 480);
        click(block->titleRow());
        QCOMPARE(block->textView()->toPlainText(), QStringLiteral("(no content yet)"));
        QVERIFY(block->textView()->font().italic());
        // Streaming grows the shown text; blank lines are kept.
        block->setContent(QStringLiteral("\nfirst <i>line</i>\n\n"), true);
        // Content that is not blank is shown verbatim, including the leading newline and the
        // markup.
        QCOMPARE(block->textView()->toPlainText(), QStringLiteral("\nfirst <i>line</i>\n\n"));
        QVERIFY(block->isExpanded());
        Host::settle();
        const int shortHeight = block->textView()->height();
        QVERIFY(shortHeight < 240);
        block->setContent(QStringLiteral("many lines\n").repeated(100), true);
        Host::settle();
        // Like a tool card's body, the text view stops at 240 px and scrolls the rest.
        QCOMPARE(block->textView()->height(), 240);
        QVERIFY(block->textView()->verticalScrollBar()->maximum() > 0);
        QCOMPARE(ThinkingBlock::shownText(QString()), QStringLiteral("(no content yet)"));
    }

    // New chunks on an unfolded thinking block or a running call's output:
    // the text grows under the reader, who keeps the place and the selection.
    void streamingKeepsPlaceAndSelection_data()
    {
        QTest::addColumn<bool>("thinking");
        QTest::addColumn<bool>("grows"); // the new text extends the old
        QTest::newRow("thinking, chunks") << true << true;
        QTest::newRow("tool output, chunks") << false << true;
        QTest::newRow("thinking, text replaced") << true << false;
        QTest::newRow("tool output, text replaced") << false << false;
    }
    void streamingKeepsPlaceAndSelection()
    {
        QFETCH(bool, thinking);
        QFETCH(bool, grows);
        QString text;
        for (int i = 0; i < 80; ++i) text += QStringLiteral("line %1 of the streamed text\n").arg(i);
        ThinkingBlock* block = nullptr;
        ToolCallCard* card = nullptr;
        QWidget* view = nullptr;
        if (thinking) view = block = new ThinkingBlock(text, true);
        else view = card = new ToolCallCard(call("a", Status::inProgress, text));
        Host host(view, 480);
        click(thinking ? static_cast<QWidget*>(block->titleRow()) : card->header());
        Host::settle();
        CappedTextView* shown = thinking ? block->textView() : card->outputView();
        QVERIFY(shown);
        QScrollBar* bar = shown->verticalScrollBar();
        // The text must scroll past 300 so the scroll position can be checked.
        QVERIFY(bar->maximum() > 300);
        bar->setValue(300);
        QTextCursor selected(shown->document());
        // The selection runs from 200 to 260, with its anchor at 200.
        selected.setPosition(200);
        selected.setPosition(260, QTextCursor::KeepAnchor);
        shown->setTextCursor(selected);
        const QString selectedText = shown->textCursor().selectedText();
        // The scroll value is set again because setTextCursor may scroll to keep the cursor
        // visible.
        bar->setValue(300);
        for (int i = 0; i < 20; ++i) {
            // Growing appends a chunk each round. Replacing prepends "z", which shifts every old
            // offset by one, yet the anchor and position must still stay at 200 and 260; only when
            // the text grows is the selected text unchanged.
            text = grows ? text + QStringLiteral("chunk %1 ").arg(i) : QStringLiteral("z") + text;
            if (thinking) block->setContent(text, true);
            else card->setCall(call("a", Status::inProgress, text));
            Host::settle();
            QCOMPARE(shown->toPlainText(), text);
            QCOMPARE(bar->value(), 300);
            QCOMPARE(shown->textCursor().anchor(), 200);
            QCOMPARE(shown->textCursor().position(), 260);
            if (grows) QCOMPARE(shown->textCursor().selectedText(), selectedText);
        }
        // Every update reuses the same view object.
        QCOMPARE(thinking ? block->textView() : card->outputView(), shown);
    }

    void thinkingToggleMotion()
    {
        auto* block = new ThinkingBlock(QStringLiteral("x"), false);
        Host host(block, 480);
        ShellTheme::setReduceMotionOverride(false);
        click(block->titleRow());
        QVariantAnimation* fold = foldOf(block->body());
        QVERIFY(fold);
        // The thinking block folds in 120 ms, shorter than a tool card's 150 ms.
        QCOMPARE(fold->duration(), 120);
        QTRY_COMPARE(block->body()->maximumHeight(), QWIDGETSIZE_MAX);
        ShellTheme::setReduceMotionOverride(true);
        click(block->titleRow());
        // With Reduce Motion on, the fold takes effect at once.
        QVERIFY(block->body()->isHidden());
    }

    void indicator()
    {
        ThinkingIndicator indicator;
        Host host(&indicator, 480);
        // Without text, the indicator is just the spinner: 12 px high, exactly as wide as the
        // spinner, and with no label.
        QCOMPARE(indicator.height(), 12);
        QVERIFY(indicator.spinner()->isVisible());
        QCOMPARE(indicator.findChildren<QLabel*>().size(), 0);
        QCOMPARE(indicator.width(), indicator.spinner()->width());
        indicator.setParent(nullptr);
        // Markup in the label is shown as plain text, and the height stays at 12 px.
        ThinkingIndicator labelled(QStringLiteral("<b>Working</b>"));
        auto* label = labelled.findChild<QLabel*>();
        QVERIFY(label);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(labelled.height(), 12);
    }
};

// QTEST_MAIN creates the application object the widgets need and runs each private slot in
// declaration order, calling each _data function before its test.
QTEST_MAIN(TestTranscriptCards)
#include "tst_transcriptcards.moc"
