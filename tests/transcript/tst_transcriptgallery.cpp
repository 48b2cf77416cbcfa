// A transcript with every kind of block, in both appearances, written to
// artifacts/ to be looked at: prose with headings and inline code, a fenced
// block with a long line, thinking folded and unfolded, a run of tool calls
// folded and unfolded with a diff, a plan of every status, a user's bubble.

#include "TranscriptViewFixture.h"

#include "model/AppearanceManager.h"
#include "model/LayoutDebugSettings.h"
#include "platform/UserDefaults.h"
#include "transcript/CardParts.h"
#include "transcript/CollapsedToolCallGroup.h"
#include "transcript/MessageBubble.h"
#include "transcript/ThinkingBlock.h"
#include "transcript/ThinkingIndicator.h"
#include "transcript/ToolCallCard.h"
#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Builds a snapshot by aggregate initialisation in field order; output defaults to empty and diff
// to absent, so most calls only give id, title, symbol and status.
ToolCallSnapshot call(const QString& id, const QString& title, const QString& symbol, ToolCallSnapshot::Status status,
                      const QString& output = {}, std::optional<DiffSnapshot> diff = std::nullopt)
{
    return {id, title, symbol, status, output, diff};
}

// Returns the user's message followed by two assistant messages, and the test depends on this
// order: bubble 1 is the first assistant message, whose views it unfolds.
QList<ChatMessage> gallery()
{
    using S = ToolCallSnapshot::Status;
    using P = PlanEntrySnapshot::Status;
    // The first command inside the fence is split over two string literals with no newline between
    // them, so it renders as one long line to test overflow; the headings, bold and backticks
    // exercise inline styling.
    const QString prose = QStringLiteral(
        "# Looking at the build\n"
        "The failing step runs `make check` from the **root** folder; the flag `--keep-going` hides it.\n"
        "Here is what I ran:\n"
        "```sh\n"
        "ls -la build/ && cmake --build build -j3 --target corvanta_transcript "
        "--verbose 2>&1 | tee /tmp/a-very-long-log-file-name-that-goes-on-and-on.txt | grep -E 'error|warning'\n"
        "echo done\n"
        "```\n"
        "Then the tests pass.");
    ChatMessage user = ChatMessage::make(ChatMessage::Role::user,
                                         {ChatMessage::TextBlock{QStringLiteral("Why does the build fail? Try `make check`.")}});
    const DiffSnapshot diff{QStringLiteral("src/transcript/MessageBubble.cpp"),
                            QStringLiteral("int x = 1;\nreturn x;\n"),
                            QStringLiteral("int x = 2;\nreturn x + 1;\n")};
    // The test expects groupView(0) of this message to be the thinking block and groupView(2) to
    // be one group holding these three consecutive calls. The three calls cover the completed,
    // failed and in-progress statuses, and the third has a deliberately overlong title.
    ChatMessage first = ChatMessage::make(ChatMessage::Role::assistant, {
        ChatMessage::ThinkingBlock{QStringLiteral("The user wants to know why the build fails.")},
        ChatMessage::TextBlock{prose},
        ChatMessage::ToolCallBlock{call("a", "Read Makefile", "doc.text", S::completed, "all: build\n")},
        ChatMessage::ToolCallBlock{call("b", "Edit src/transcript/MessageBubble.cpp", "pencil", S::failed, {}, diff)},
        ChatMessage::ToolCallBlock{call("c", "Run make check in the build folder with a title far too long to fit on one line of the card",
                                        "terminal", S::inProgress)},
    });
    // This message repeats the thinking and a diff call but stays folded in the screenshot. Its
    // plan gives one entry to each status and varies priority, active text and wrapping length.
    ChatMessage second = ChatMessage::make(ChatMessage::Role::assistant, {
        ChatMessage::ThinkingBlock{QStringLiteral("Now the plan.\nSecond line of thought.")},
        ChatMessage::ToolCallBlock{call("d", "Read README.md", "doc.text", S::completed, "# Corvanta")},
        ChatMessage::ToolCallBlock{call("e", "Edit src/transcript/MessageBubble.cpp", "pencil", S::completed, {}, diff)},
        ChatMessage::PlanBlock{{
            PlanEntrySnapshot::make(QStringLiteral("Find the failing step"), std::nullopt, P::completed, PlanEntrySnapshot::Priority::high),
            PlanEntrySnapshot::make(QStringLiteral("Fix the test"), QStringLiteral("Fixing the test"), P::inProgress, PlanEntrySnapshot::Priority::high),
            PlanEntrySnapshot::make(QStringLiteral("Run the whole suite again, which takes a while and whose step text is long enough to wrap onto a second line"),
                                    std::nullopt, P::pending, PlanEntrySnapshot::Priority::medium),
            PlanEntrySnapshot::make(QStringLiteral("Rewrite the build"), std::nullopt, P::cancelled, PlanEntrySnapshot::Priority::low),
        }},
        ChatMessage::TextBlock{QStringLiteral("Done: the build passes now.")},
    });
    return {user, first, second};
}

} // namespace

// A single data-driven test renders the gallery once per appearance, sharing the fixture installed
// for the whole run.
class TestTranscriptGallery : public QObject {
    Q_OBJECT
    AppearanceFixture m_fixture;
    // Borrowed from the fixture and valid only between install and remove.
    AppearanceManager* m_appearance = nullptr;

private slots:
    void initTestCase()
    {
        m_fixture.install();
        m_appearance = m_fixture.appearance.get();
        // mkpath also succeeds when the folder already exists, so repeated runs do not fail here.
        QDir().mkpath(QStringLiteral(CORVANTA_BINARY_DIR "/artifacts"));
    }
    void cleanupTestCase()
    {
        m_fixture.remove();
    }

    // Each row sets its own mode, so the outcome does not depend on which row runs first.
    void screenshot_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void screenshot()
    {
        QFETCH(bool, dark);
        // The mode is set before any widget is built, so the background color read below follows
        // this row.
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);

        QWidget window;
        window.setAutoFillBackground(true);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, ShellTheme::background());
        window.setPalette(pal);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(12);
        QList<MessageBubble*> bubbles;
        for (const ChatMessage& m : gallery()) {
            auto* bubble = new MessageBubble;
            bubble->setMessage(m, true);
            column->addWidget(bubble);
            bubbles << bubble;
        }
        column->addWidget(new ThinkingIndicator);
        // The stretch takes up the spare height of the initial 1000-pixel window, so bubbles are
        // not stretched while measuring.
        column->addStretch();
        window.resize(640, 1000);
        window.show();
        // Layouts only settle once the window is exposed, and the sizes checked later depend on
        // them.
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // Unfold the first message's thinking and its run of calls, and
        // the diff card in it; the second message stays folded.
        auto* thinking = qobject_cast<ThinkingBlock*>(bubbles[1]->groupView(0));
        QVERIFY(thinking);
        thinking->toggle();
        auto* group = qobject_cast<CollapsedToolCallGroup*>(bubbles[1]->groupView(2));
        QVERIFY(group);
        group->setExpanded(true);
        QCOMPARE(group->cards().size(), 3);
        // Card 1 is the failed edit call that carries the diff.
        group->cards().at(1)->toggle();
        QVERIFY(group->cards().at(1)->isExpanded());
        // Views made while shown come on screen from the event loop.
        QTest::qWait(20);
        // As tall as the transcript: nothing is squeezed.
        const int tall = window.layout()->totalHeightForWidth(640);
        // QTRY_COMPARE retries because the resize may be applied asynchronously by the windowing
        // system.
        window.resize(640, tall);
        QTRY_COMPARE(window.height(), tall);
        QTest::qWait(20);
        // A bubble shorter than its heightForWidth would clip its content.
        for (MessageBubble* b : bubbles) QTRY_COMPARE(b->height(), b->heightForWidth(b->width()));
        QVERIFY(thinking->textView()->isVisible());
        QCOMPARE(thinking->textView()->height(), thinking->textView()->heightForWidth(thinking->textView()->width()));
        for (ToolCallCard* card : group->cards()) QVERIFY(card->isVisible());

        // Nothing runs past the window's right edge.
        // (What scrolls inside a scroll area may be wider than it.)
        auto scrolled = [](QWidget* w) {
            // Walks every ancestor, not just the direct parent, because scroll-area contents sit
            // inside a viewport widget.
            for (QWidget* a = w->parentWidget(); a; a = a->parentWidget())
                if (qobject_cast<QAbstractScrollArea*>(a)) return true;
            return false;
        };
        for (QWidget* w : window.findChildren<QWidget*>()) {
            if (!w->isVisible() || scrolled(w)) continue;
            // The rectangle is in window coordinates; right() is x + width − 1, so a widget at x
            // 600 with width 40 gives 639.
            const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
            QVERIFY2(r.right() <= window.width(), qPrintable(w->metaObject()->className()));
        }

        // A 640 by H window gives a 1280 by 2H image. Setting the device pixel ratio lets the
        // painter keep using logical coordinates.
        const qreal scale = 2;
        QImage img(window.size() * scale, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(scale);
        // The black fill makes any area the window leaves unpainted stand out in the saved image.
        img.fill(Qt::black);
        QPainter p(&img);
        window.render(&p);
        p.end();
        // Each row writes its own file, so the dark and light images do not overwrite each other.
        const QString file = QStringLiteral(CORVANTA_BINARY_DIR "/artifacts/transcript-gallery-%1.png").arg(dark ? u"dark" : u"light");
        QVERIFY(img.save(file));
    }
};

// The moc include is required because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestTranscriptGallery)
#include "tst_transcriptgallery.moc"
