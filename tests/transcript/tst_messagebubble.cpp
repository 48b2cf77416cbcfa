// One message as the transcript shows it: placement by role, the user's
// tint, fenced code, and updates in place while the message streams.

#include "TranscriptViewFixture.h"

#include "model/AppearanceManager.h"
#include "model/LayoutDebugSettings.h"
#include "platform/UserDefaults.h"
#include "transcript/CodeBlockView.h"
#include "transcript/CollapsedToolCallGroup.h"
#include "transcript/MessageBubble.h"
#include "transcript/MessageSegment.h"
#include "transcript/MessageTextView.h"
#include "transcript/PlanCard.h"
#include "transcript/TextGroupView.h"
#include "transcript/ThinkingBlock.h"
#include "transcript/ToolCallCard.h"
#include "transcript/ToolCallHeader.h"
#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWheelEvent>

using Role = ChatMessage::Role;

namespace {


// Builds a message of the given role from blocks, kept in the order given.
ChatMessage message(Role role, const QList<ChatMessage::Block>& blocks) { return ChatMessage::make(role, blocks); }
ChatMessage::Block text(const QString& s) { return ChatMessage::TextBlock{s}; }
ChatMessage::Block thinking(const QString& s) { return ChatMessage::ThinkingBlock{s}; }
// A tool call with a fixed title and completed status; only the id differs between calls.
ChatMessage::Block tool(const QString& id)
{
    return ChatMessage::ToolCallBlock{ToolCallSnapshot{id, "Call " + id, "pencil", ToolCallSnapshot::Status::completed, {}, {}}};
}

// findChildren searches recursively, so text views are found at any depth, including inside
// groups.
QList<MessageTextView*> textViews(const MessageBubble& bubble) { return bubble.findChildren<MessageTextView*>(); }

// Renders the bubble and its children onto a transparent image with no window behind it, so any
// pixel the bubble does not paint keeps alpha 0.
QImage render(QWidget* w)
{
    QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    w->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

} // namespace

// Each test builds a MessageBubble, places it in a Host window of a given width, and checks
// geometry, children or rendered pixels. The appearance fixture stays installed for the whole
// class.
class TestMessageBubble : public QObject {
    Q_OBJECT
    AppearanceFixture m_fixture;
    // Non-owning shortcut to the fixture's manager, set in initTestCase; the fixture keeps it
    // alive.
    AppearanceManager* m_appearance = nullptr;

private slots:
    void initTestCase()
    {
        m_fixture.install();
        m_appearance = m_fixture.appearance.get();
    }
    void cleanupTestCase()
    {
        m_fixture.remove();
    }

    void userBubble_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<double>("alpha");
        // Expected alpha of the user tint: 0.16 × 0.55 = 0.088 in dark and 0.14 × 0.55 = 0.077 in
        // light, checked within 0.01.
        QTest::newRow("dark") << true << 0.16 * 0.55;
        QTest::newRow("light") << false << 0.14 * 0.55;
    }
    void userBubble()
    {
        QFETCH(bool, dark);
        QFETCH(double, alpha);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        auto* bubble = new MessageBubble;
        bubble->setMessage(message(Role::user, {text(QStringLiteral("Short question?"))}), false);
        Host host(bubble, 700);
        QWidget* content = bubble->content();
        // Trailing side, hugging its text.
        QCOMPARE(content->geometry().right(), bubble->width() - 1);
        QVERIFY(content->width() < 300);
        // The bubble's height must equal what heightForWidth reports, so a layout that asks before
        // sizing gets the same answer.
        QCOMPARE(bubble->height(), bubble->heightForWidth(bubble->width()));

        // Tinted with the accent: a pixel of the inset, over nothing.
        const QImage img = render(bubble);
        const QColor accent = ShellTheme::accent();
        // Three pixels in from the left at mid-height lies inside the tint but clear of the
        // rounded corners.
        const QColor px = img.pixelColor(content->geometry().left() + 3, content->geometry().center().y());
        QVERIFY(std::abs(px.alphaF() - alpha) < 0.01);
        QVERIFY(std::abs(px.redF() - accent.redF()) < 0.05);
        QVERIFY(std::abs(px.greenF() - accent.greenF()) < 0.05);
        // The corner stays clear (radius 12).
        QCOMPARE(img.pixelColor(content->geometry().topLeft()).alpha(), 0);

        // A long message wraps at 560 points.
        bubble->setMessage(message(Role::user, {text(QStringLiteral("many words ").repeated(200))}), false);
        // The new text needs its layout to finish. QTRY_COMPARE retries until the condition holds
        // or a timeout passes.
        Host::settle();
        QCOMPARE(content->width(), 560);
        QCOMPARE(content->geometry().right(), bubble->width() - 1);
        QTRY_COMPARE(bubble->height(), bubble->heightForWidth(bubble->width()));
        // A narrow pane keeps 60 points free on the leading side.
        host.window.resize(400, 900);
        Host::settle();
        // 400 less the 60 points kept free gives 340.
        QTRY_COMPARE(content->width(), 340);
    }

    // A user's prompt that wraps shows every line: its text view is as tall
    // as its text laid out at the bubble's width, at any pane width. The
    // bubble is also saved to artifacts/ to be looked at, dark and light.
    void wrappedPromptShowsEveryLine_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<bool>("dark");
        const QString issue = QStringLiteral("please refactor the parser so that it handles quoted strings, escaped "
                                             "characters and nested brackets, and add tests for each case");
        QString long250 = issue + QStringLiteral(" then run the whole suite again, and when it is green write a "
                                                 "short note on what changed and why for the others to read");
        // Cut to exactly 250 characters.
        long250 = long250.left(250);
        QTest::newRow("issue's prompt") << issue << true;
        QTest::newRow("250 characters, dark") << long250 << true;
        QTest::newRow("250 characters, light") << long250 << false;
        QTest::newRow("wrapped and split lines") << issue + u'\n' + issue << false;
    }
    void wrappedPromptShowsEveryLine()
    {
        QFETCH(QString, prompt);
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        auto* bubble = new MessageBubble;
        bubble->setMessage(message(Role::user, {text(prompt)}), false);
        Host host(bubble, 700);
        QPalette pal = host.window.palette();
        // The window is filled with the theme background so the saved image shows the tint against
        // it.
        pal.setColor(QPalette::Window, ShellTheme::background());
        host.window.setPalette(pal);
        host.window.setAutoFillBackground(true);
        // QCOMPARE and QVERIFY return only from this lambda on failure. Each call is therefore
        // followed by a currentTestFailed check that ends the test.
        const auto check = [&] {
            const QList<MessageTextView*> views = textViews(*bubble);
            QCOMPARE(views.size(), 1);
            MessageTextView* view = views.first();
            QTextDocument* doc = view->document();
            int lines = 0;
            // Counts laid-out lines over all paragraphs; a prompt that did not wrap would give 1.
            for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) lines += b.layout()->lineCount();
            QVERIFY2(lines >= 2, qPrintable(QString::number(lines)));
            // Laid out at the width it is shown at, and tall enough for all of it.
            QCOMPARE(int(std::ceil(doc->textWidth())), view->viewport()->width());
            QVERIFY(view->viewport()->height() >= std::ceil(doc->size().height()));
            // A scroll range of 0 means the view never needs scrolling to show its text.
            QCOMPARE(view->verticalScrollBar()->maximum(), 0);
            // The last line lies inside the view, and the view inside the bubble's tint.
            const QTextBlock last = doc->lastBlock();
            const QTextLine line = last.layout()->lineAt(last.layout()->lineCount() - 1);
            const QRectF lineRect = line.rect().translated(last.layout()->position());
            // The scroll offset is subtracted so the line is compared in viewport coordinates.
            QVERIFY(QRectF(view->viewport()->rect()).contains(lineRect.translated(0, -view->verticalScrollBar()->value())));
            const QRect inBubble(view->mapTo(bubble->content(), QPoint()), view->size());
            QVERIFY(bubble->content()->rect().contains(inBubble));
            QCOMPARE(bubble->height(), bubble->heightForWidth(bubble->width()));
        };
        check();
        if (QTest::currentTestFailed()) return;
        const QString dir = QStringLiteral(CORVANTA_BINARY_DIR "/artifacts");
        QDir().mkpath(dir);
        // Turns the row tag into a file name; for example "250 characters, dark" becomes
        // "250-characters-dark".
        const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-').remove(u'\'').remove(u',');
        QVERIFY(host.window.grab(QRect(0, 0, host.window.width(), bubble->height() + 20))
                    .save(dir + QStringLiteral("/user-bubble-wrapped-%1.png").arg(name)));
        // Narrower and wider, then scrolled: still every line.
        for (int width : {420, 900, 640}) {
            host.window.resize(width, 900);
            Host::settle();
            QTRY_COMPARE(bubble->height(), bubble->heightForWidth(bubble->width()));
            check();
            if (QTest::currentTestFailed()) return;
        }
        // Back to dark, so later tests start from the mode initTestCase leaves them in.
        m_appearance->setMode(AppearanceMode::dark);
    }

    void leadingSide_data()
    {
        QTest::addColumn<int>("role");
        QTest::newRow("assistant") << int(Role::assistant);
        QTest::newRow("system") << int(Role::system);
    }
    void leadingSide()
    {
        QFETCH(int, role);
        auto* bubble = new MessageBubble;
        const QString typed = QStringLiteral("Before\n```sh\nls\n```\nAfter");
        bubble->setMessage(message(Role(role), {text(typed)}), false);
        Host host(bubble, 700);
        QCOMPARE(bubble->content()->x(), 0);
        // Assistant and system content starts at x 0 and leaves sideRoom free on the trailing
        // side.
        QCOMPARE(bubble->content()->width(), bubble->width() - MessageBubble::sideRoom);
        // No background anywhere outside the text.
        const QImage img = render(bubble);
        // A pixel near the top right of the content must be untouched, because these roles get no
        // tint.
        QCOMPARE(img.pixelColor(bubble->content()->width() - 2, 1).alpha(), 0);
        auto* group = qobject_cast<TextGroupView*>(bubble->groupView(0));
        QVERIFY(group);
        if (Role(role) == Role::assistant) {
            // The fence splits the text into prose, a code block and prose again.
            const QList<QWidget*> pieces = group->pieceViews();
            QCOMPARE(pieces.size(), 3);
            QCOMPARE(qobject_cast<MessageTextView*>(pieces[0])->text(), QStringLiteral("Before"));
            auto* code = qobject_cast<CodeBlockView*>(pieces[1]);
            QVERIFY(code);
            // The language is shown upper-cased, so "sh" becomes "SH".
            QCOMPARE(code->languageLabel()->text(), QStringLiteral("SH"));
            QVERIFY(code->languageLabel()->isVisible());
            QCOMPARE(code->sourceView()->toPlainText(), QStringLiteral("ls"));
            QCOMPARE(qobject_cast<MessageTextView*>(pieces[2])->text(), QStringLiteral("After"));
            // Prose and code line up on the left.
            const int textLeft = pieces[0]->mapTo(bubble, QPoint()).x() + MessageTextView::margin;
            QCOMPARE(code->mapTo(bubble, QPoint()).x(), textLeft);
        } else {
            // Shown whole, backticks as typed.
            QCOMPARE(bubble->findChildren<CodeBlockView*>().size(), 0);
            QCOMPARE(textViews(*bubble).size(), 1);
            QCOMPARE(textViews(*bubble).first()->text(), typed);
        }
    }

    void userFenceAsTyped()
    {
        auto* bubble = new MessageBubble;
        const QString typed = QStringLiteral("Run:\n```sh\nls **x**\n```");
        bubble->setMessage(message(Role::user, {text(typed)}), false);
        Host host(bubble, 700);
        // User text is neither split at fences nor styled: the fence line and the asterisks stay
        // in the plain text.
        QCOMPARE(bubble->findChildren<CodeBlockView*>().size(), 0);
        QCOMPARE(textViews(*bubble).size(), 1);
        QVERIFY(textViews(*bubble).first()->toPlainText().contains(QStringLiteral("```sh")));
        QVERIFY(textViews(*bubble).first()->toPlainText().contains(QStringLiteral("**x**")));
    }

    void codeBlockWithoutLabel_data()
    {
        QTest::addColumn<QString>("fence");
        QTest::newRow("no language") << "```";
        QTest::newRow("only spaces") << "```   ";
    }
    void codeBlockWithoutLabel()
    {
        QFETCH(QString, fence);
        // Only the language of the first segment is used; the view is built directly, with no
        // bubble around it.
        CodeBlockView view(splitFencedCode(fence + "\nx\n```").first().language, QStringLiteral("x"));
        // isVisible stays false for a widget never shown, so the hidden label can only be told
        // apart after show().
        view.show();
        QVERIFY(!view.languageLabel()->isVisible());
    }

    void longCodeLineScrollsSideways()
    {
        auto* bubble = new MessageBubble;
        const QString line = QStringLiteral("x").repeated(500);
        bubble->setMessage(message(Role::assistant, {text("```\n" + line + "\nshort\n```")}), false);
        Host host(bubble, 600);
        QCOMPARE(bubble->width(), 600);
        // The long line must not raise the window's minimum width beyond 600, so the bubble keeps
        // the pane's width.
        QVERIFY(host.window.minimumSizeHint().width() <= 600);
        auto* code = bubble->findChild<CodeBlockView*>();
        QVERIFY(code);
        QVERIFY(QRect(code->mapTo(bubble, QPoint()), code->size()).right() < bubble->width());
        QScrollBar* bar = code->scrollArea()->horizontalScrollBar();
        // 500 characters overflow by far more than 1000 pixels of scroll range.
        QVERIFY(bar->maximum() > 1000);
        // Never wrapped: two lines of source.
        QCOMPARE(code->sourceView()->document()->blockCount(), 2);
        QCOMPARE(code->sourceView()->document()->lineCount(), 2);
        // A sideways wheel scrolls it.
        QWheelEvent wheel(QPointF(10, 10), code->scrollArea()->mapToGlobal(QPoint(10, 10)), QPoint(), QPoint(-120, 0),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // Sent to the scroll area's viewport, where wheel input lands, with a horizontal angle
        // delta of one notch.
        QApplication::sendEvent(code->scrollArea()->viewport(), &wheel);
        QVERIFY(bar->value() > 0);
        // Line spacing 2 between the source lines.
        const QTextBlockFormat format = code->sourceView()->document()->firstBlock().blockFormat();
        // LineDistanceHeight adds the given height between lines, here 2.
        QCOMPARE(format.lineHeightType(), int(QTextBlockFormat::LineDistanceHeight));
        QCOMPARE(format.lineHeight(), 2.0);
        QVERIFY(code->sourceView()->textInteractionFlags() & Qt::TextSelectableByMouse);
    }

    void streamingUpdatesInPlace()
    {
        auto* bubble = new MessageBubble;
        // true marks the message as still streaming, which makes the thinking block live.
        bubble->setMessage(message(Role::assistant, {thinking("Let me")}), true);
        Host host(bubble, 700);
        auto* block = qobject_cast<ThinkingBlock*>(bubble->groupView(0));
        QVERIFY(block);
        QVERIFY(block->isLive());
        // Expanded by a click first, so the later check that the state survives the update means
        // something.
        QTest::mouseClick(block->titleRow(), Qt::LeftButton);
        QVERIFY(block->isExpanded());

        ChatMessage m = message(Role::assistant, {thinking("Let me"), thinking(" think"), text("Hel")});
        bubble->setMessage(m, true);
        // The same widget is reused rather than rebuilt when the update extends the group.
        QCOMPARE(bubble->groupView(0), block);
        QVERIFY(block->isExpanded());
        // Consecutive thinking blocks merge into one, so "Let me" and " think" read "Let me
        // think".
        QCOMPARE(block->text(), QStringLiteral("Let me think"));
        QCOMPARE(block->textView()->toPlainText(), QStringLiteral("Let me think"));
        MessageTextView* prose = textViews(*bubble).value(0);
        QVERIFY(prose);
        // Baseline build count, taken before "Hel" becomes "Hello".
        const int builds = prose->buildCount();

        m.blocks[2] = text("Hello");
        m.blocks << tool("a") << tool("b");
        bubble->setMessage(m, true);
        QCOMPARE(textViews(*bubble).value(0), prose);
        QCOMPARE(prose->text(), QStringLiteral("Hello"));
        // Thinking is group 0, the prose group 1, and the two tool calls together group 2.
        auto* group = qobject_cast<CollapsedToolCallGroup*>(bubble->groupView(2));
        QVERIFY(group);
        QTest::mouseClick(group->compactRow(), Qt::LeftButton);
        QVERIFY(group->isExpanded());
        // The same blocks again rebuild nothing.
        bubble->setMessage(m, true);
        // builds + 1: the one rebuild came from "Hel" changing to "Hello", and the repeat added
        // none.
        QCOMPARE(prose->buildCount(), builds + 1);

        m.blocks << tool("c");
        // false ends streaming. The thinking block stops being live, and the grown tool group
        // keeps its widget and expanded state.
        bubble->setMessage(m, false);
        QCOMPARE(bubble->groupView(2), group);
        QVERIFY(group->isExpanded());
        QCOMPARE(group->cards().size(), 3);
        QVERIFY(!block->isLive());
        Host::settle();
        QTRY_COMPARE(bubble->height(), bubble->heightForWidth(bubble->width()));
    }

    void groupKindChangeMakesANewView()
    {
        auto* bubble = new MessageBubble;
        bubble->setMessage(message(Role::assistant, {text("a"), tool("x")}), false);
        Host host(bubble, 700);
        QWidget* first = bubble->groupView(1);
        QVERIFY(qobject_cast<CollapsedToolCallGroup*>(first));
        // Same index, different kind: the tool group gives way to a PlanCard.
        bubble->setMessage(message(Role::assistant, {text("a"), ChatMessage::PlanBlock{}}), false);
        QVERIFY(qobject_cast<PlanCard*>(bubble->groupView(1)));
        bubble->setMessage(message(Role::assistant, {text("a")}), false);
        // A shorter message drops the views past its last group.
        QCOMPARE(bubble->groupViews().size(), 1);
    }

    void emptyTextTakesNoRoom()
    {
        auto* bubble = new MessageBubble;
        bubble->setMessage(message(Role::assistant, {text("")}), true);
        Host host(bubble, 700);
        // An empty text block yields no height at all, even while streaming.
        QCOMPARE(bubble->heightForWidth(700), 0);
        QCOMPARE(bubble->height(), 0);
        // A user message without blocks is only its tinted inset.
        bubble->setMessage(message(Role::user, {}), false);
        // Ten above and ten below, each less the text view's margin, gives twice 10 - margin.
        QCOMPARE(bubble->heightForWidth(700), 2 * (10 - MessageTextView::margin));
    }

    void redrawTickRebuildsText()
    {
        auto* bubble = new MessageBubble;
        // Two text views: one for "one" and one for the prose after the fence. The code itself
        // goes to a CodeBlockView.
        bubble->setMessage(message(Role::assistant, {text("one"), text("```\ncode\n```\nafter")}), false);
        Host host(bubble, 700);
        const QList<MessageTextView*> views = textViews(*bubble);
        QCOMPARE(views.size(), 2);
        QList<int> before;
        for (MessageTextView* v : views) before << v->buildCount();
        // Bumping the shared redraw tick rebuilds every text view exactly once.
        LayoutDebugSettings::shared().setRedrawTick(LayoutDebugSettings::shared().redrawTick() + 1);
        for (int i = 0; i < views.size(); ++i) QCOMPARE(views[i]->buildCount(), before[i] + 1);
    }

    void appearanceRecoloursText()
    {
        m_appearance->setMode(AppearanceMode::dark);
        auto* bubble = new MessageBubble;
        bubble->setMessage(message(Role::assistant, {text("words")}), false);
        Host host(bubble, 700);
        auto colourOfText = [bubble] {
            QTextCursor c(textViews(*bubble).first()->document());
            // Selects the first character so that charFormat reports that character's format.
            c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
            return c.charFormat().foreground().color();
        };
        QCOMPARE(colourOfText(), m_appearance->darkText);
        m_appearance->setMode(AppearanceMode::light);
        // Switching mode recolours text already shown, with no new setMessage.
        QCOMPARE(colourOfText(), m_appearance->lightText);
    }

    // The language label reads in both appearances: drawn in the theme's
    // secondary text colour, as an assistant message shows it.
    void codeLabelReads_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void codeLabelReads()
    {
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        auto* bubble = new MessageBubble;
        bubble->setMessage(message(Role::assistant, {text("Here:\n\n```python\nprint('hi')\n```\n")}), false);
        Host host(bubble, 600);
        // Waits for the window to be exposed before grabbing; the QTRY below waits for the label
        // to become visible.
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        const QList<CodeBlockView*> codes = bubble->findChildren<CodeBlockView*>();
        QCOMPARE(codes.size(), 1);
        QLabel* label = codes[0]->languageLabel();
        QTRY_VERIFY(label->isVisible());
        QCOMPARE(label->text(), QStringLiteral("PYTHON"));
        // A short wait before the grab, giving pending paints a chance to run.
        QTest::qWait(50);
        const QImage shot = host.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QDir().mkpath(TestSupport::binaryDir() + QStringLiteral("/artifacts"));
        shot.save(TestSupport::binaryDir() + QStringLiteral("/artifacts/code-label-%1.png").arg(dark ? "dark" : "light"));
        // The label's rectangle in window coordinates, matching the grabbed image.
        const QRect area(label->mapTo(&host.window, QPoint(0, 0)), label->size());
        const QColor ink = ShellTheme::textSecondary();
        int inked = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // A pixel counts as ink when its red, green and blue differences from the
                // secondary colour sum to 30 or less.
                if (std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue()) <= 30)
                    ++inked;
            }
        // More than 30 such pixels shows the label text was drawn in that colour rather than lost
        // in the background.
        QVERIFY2(inked > 30, qPrintable(QString::number(inked)));
        m_appearance->setMode(AppearanceMode::dark);
    }
};

// QTEST_MAIN creates the application and runs every private slot, row by row for the data-driven
// ones.
QTEST_MAIN(TestMessageBubble)
#include "tst_messagebubble.moc"
