// The composer bar's logic without widgets: slash completion, submit,
// history browsing, stop keys and paths of files dropped on the box.

#include "composer/ComposerController.h"

#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

namespace {

// Builds a command whose raw JSON mirrors the name and description fields.
acp::AvailableCommand command(const QString& name, const QString& description)
{
    acp::AvailableCommand c;
    c.name = name;
    c.description = description;
    c.raw = QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("description"), description}};
    return c;
}

// Order matters: review is the first row, so completion from "/" with the default highlight yields
// "/review ".
QList<acp::AvailableCommand> reviewAndCompact()
{
    return {command(QStringLiteral("review"), QStringLiteral("Review the changes")),
            command(QStringLiteral("compact"), QStringLiteral("Compact the conversation"))};
}

QStringList names(const QList<acp::AvailableCommand>& commands)
{
    QStringList out;
    for (const auto& c : commands) out << c.name;
    return out;
}

// The lambdas capture this, so a Fixture must stay where it was constructed; every test makes one
// on the stack and uses it in place.
struct Fixture {
    ComposerController c;
    QStringList sent;
    int cancels = 0;
    Fixture()
    {
        c.setAvailableCommands(reviewAndCompact());
        c.onSubmit = [this](const QString& s) { sent << s; };
        c.onCancel = [this] { ++cancels; };
    }
};

} // namespace

class TestComposerController : public QObject {
    Q_OBJECT
private slots:
    // A prefix exists only when the draft starts with "/" and contains no whitespace of any kind.
    // It matches the start of a name case-insensitively, never its middle or the description.
    void slashFilter_data()
    {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<bool>("hasPrefix");
        QTest::addColumn<QStringList>("shown");
        const QStringList both{QStringLiteral("review"), QStringLiteral("compact")};
        QTest::newRow("slash") << "/" << true << both;
        QTest::newRow("rev") << "/rev" << true << QStringList{QStringLiteral("review")};
        QTest::newRow("capitals") << "/CO" << true << QStringList{QStringLiteral("compact")};
        QTest::newRow("middle of name") << "/view" << true << QStringList{};
        QTest::newRow("description not searched") << "/conversation" << true << QStringList{};
        QTest::newRow("argument") << "/rev x" << false << QStringList{};
        QTest::newRow("trailing space") << "/rev " << false << QStringList{};
        QTest::newRow("leading space") << " /review" << false << QStringList{};
        QTest::newRow("line break") << "/review\n" << false << QStringList{};
        QTest::newRow("no-break space") << QStringLiteral("/review\u00A0") << false << QStringList{};
        QTest::newRow("no slash") << "review" << false << QStringList{};
        QTest::newRow("no match") << "/xyz" << true << QStringList{};
    }
    void slashFilter()
    {
        QFETCH(QString, draft);
        QFETCH(bool, hasPrefix);
        QFETCH(QStringList, shown);
        Fixture f;
        f.c.setDraft(draft);
        // The slash prefix is optional: nullopt means no popover, which also empties the filtered
        // list.
        QCOMPARE(f.c.slashPrefix().has_value(), hasPrefix);
        QCOMPARE(names(f.c.filteredCommands()), shown);
    }

    void noCommandsShowNothing()
    {
        ComposerController c;
        c.setDraft(QStringLiteral("/"));
        // A lone "/" gives an empty but present prefix, yet with no commands there is nothing to
        // show.
        QCOMPARE(c.slashPrefix(), std::optional<QString>(QString()));
        QVERIFY(c.filteredCommands().isEmpty());
    }

    // The first submit with the popover open completes the highlighted name plus a space, sending
    // and recording nothing. The second submit sends the trimmed "/review" and clears the draft.
    void completionThenSend()
    {
        Fixture f;
        f.c.setDraft(QStringLiteral("/"));
        QCOMPARE(f.c.slashSelectedIndex(), 0);
        f.c.submit();
        QCOMPARE(f.c.draft(), QStringLiteral("/review "));
        QVERIFY(f.sent.isEmpty());
        QVERIFY(f.c.promptHistory().isEmpty());
        QVERIFY(f.c.filteredCommands().isEmpty());
        f.c.submit();
        QCOMPARE(f.sent, QStringList{QStringLiteral("/review")});
        QCOMPARE(f.c.draft(), QString());

        // A sentence after the command sends at once; an unknown command too.
        f.c.setDraft(QStringLiteral("/review please"));
        f.c.submit();
        f.c.setDraft(QStringLiteral("/xyz"));
        f.c.submit();
        QCOMPARE(f.sent, (QStringList{QStringLiteral("/review"), QStringLiteral("/review please"), QStringLiteral("/xyz")}));
    }

    // The highlight wraps: Up from row 0 goes to the last row (2 of 3), and Down from the last row
    // returns to 0.
    void highlightWrapsAndResets()
    {
        Fixture f;
        f.c.setAvailableCommands(reviewAndCompact() << command(QStringLiteral("clear"), QStringLiteral("Clear")));
        f.c.setDraft(QStringLiteral("/"));
        QVERIFY(f.c.handleArrowUp());
        QCOMPARE(f.c.slashSelectedIndex(), 2);
        QVERIFY(f.c.handleArrowDown());
        QCOMPARE(f.c.slashSelectedIndex(), 0);
        QVERIFY(f.c.handleArrowDown());
        QCOMPARE(f.c.slashSelectedIndex(), 1);
        // Any change of the prefix puts the highlight back on the first row.
        f.c.setDraft(QStringLiteral("/c"));
        QCOMPARE(f.c.slashSelectedIndex(), 0);
        // "/c" keeps compact and clear in list order, so one Down highlights clear.
        f.c.handleArrowDown();
        f.c.submit();
        QCOMPARE(f.c.draft(), QStringLiteral("/clear "));
    }

    // The stored index stays 1 after the list shrinks to one row; submit then falls back to the
    // first row rather than failing.
    void outOfRangeHighlightTakesFirst()
    {
        Fixture f;
        f.c.setDraft(QStringLiteral("/"));
        f.c.setSlashSelectedIndex(1);
        // The list shrinks while the prefix stays: the agent sent fewer commands.
        f.c.setAvailableCommands({command(QStringLiteral("compact"), QString())});
        QCOMPARE(f.c.slashSelectedIndex(), 1);
        f.c.submit();
        QCOMPARE(f.c.draft(), QStringLiteral("/compact "));
    }

    // After trimming, a prompt equal to the newest history entry is not recorded again, but
    // repeats that are not adjacent are kept; every submit is still sent.
    void historyRecordsOnceInARow()
    {
        Fixture f;
        for (const char* s : {"a", "a", "b", "  a \n"}) {
            f.c.setDraft(QString::fromLatin1(s));
            f.c.submit();
        }
        QCOMPARE(f.c.promptHistory(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")}));
        QCOMPARE(f.sent, (QStringList{QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")}));
    }

    // Up walks from newest to oldest and keeps returning true at the oldest entry. Down past the
    // newest restores an empty draft, clears historyIndex, and then reports unhandled.
    void historyBrowsing()
    {
        Fixture f;
        QVERIFY(!f.c.handleArrowUp());  // no history yet
        for (const char* s : {"a", "b"}) {
            f.c.setDraft(QString::fromLatin1(s));
            f.c.submit();
        }
        QVERIFY(f.c.handleArrowUp());
        QCOMPARE(f.c.draft(), QStringLiteral("b"));
        QVERIFY(f.c.handleArrowUp());
        QCOMPARE(f.c.draft(), QStringLiteral("a"));
        QVERIFY(f.c.handleArrowUp());
        QCOMPARE(f.c.draft(), QStringLiteral("a"));
        QVERIFY(f.c.handleArrowDown());
        QCOMPARE(f.c.draft(), QStringLiteral("b"));
        // Editing a recalled entry keeps browsing: Up replaces the edit.
        f.c.setDraft(QStringLiteral("b edited"));
        QVERIFY(f.c.handleArrowUp());
        QCOMPARE(f.c.draft(), QStringLiteral("a"));
        QVERIFY(f.c.handleArrowDown());
        QVERIFY(f.c.handleArrowDown());
        QCOMPARE(f.c.draft(), QString());
        QCOMPARE(f.c.historyIndex(), std::nullopt);
        QVERIFY(!f.c.handleArrowDown());

        // Typed text is never replaced by the first Up; spaces count as text.
        f.c.setDraft(QStringLiteral("typed"));
        QVERIFY(!f.c.handleArrowUp());
        QCOMPARE(f.c.draft(), QStringLiteral("typed"));
        f.c.setDraft(QStringLiteral(" "));
        QVERIFY(!f.c.handleArrowUp());
    }

    // Submitting "/compact" completes it to "/compact " first; the second submit sends the trimmed
    // command, which is what history later recalls.
    void recalledCommandOpensPopover()
    {
        Fixture f;
        f.c.setDraft(QStringLiteral("/compact"));
        f.c.submit();  // completes, then sends
        f.c.submit();
        QCOMPARE(f.sent, QStringList{QStringLiteral("/compact")});
        f.c.setDraft(QStringLiteral("x"));
        f.c.submit();
        f.c.handleArrowUp();
        f.c.handleArrowUp();
        QCOMPARE(f.c.draft(), QStringLiteral("/compact"));
        QCOMPARE(names(f.c.filteredCommands()), QStringList{QStringLiteral("compact")});
        // The arrows now move the (single-row) highlight instead of browsing.
        QVERIFY(f.c.handleArrowUp());
        QCOMPARE(f.c.draft(), QStringLiteral("/compact"));
    }

    // A whitespace-only draft has no content, so submit leaves it untouched and neither sends nor
    // records it.
    void blankDraftStays()
    {
        Fixture f;
        f.c.setDraft(QStringLiteral("   \n "));
        QVERIFY(!f.c.hasContent());
        f.c.submit();
        QCOMPARE(f.c.draft(), QStringLiteral("   \n "));
        QVERIFY(f.sent.isEmpty());
        QVERIFY(f.c.promptHistory().isEmpty());
    }

    // Escape and the cancel key are consumed only while busy, and each calls onCancel once.
    void stopKeysOnlyWhileBusy()
    {
        Fixture f;
        QVERIFY(!f.c.handleEscape());
        QVERIFY(!f.c.handleCancelKey());
        QCOMPARE(f.cancels, 0);
        f.c.setBusy(true);
        QVERIFY(f.c.handleEscape());
        QVERIFY(f.c.handleCancelKey());
        QCOMPARE(f.cancels, 2);
        // A prompt sent while busy still goes out and is recorded.
        f.c.setDraft(QStringLiteral(" queued "));
        f.c.submit();
        QCOMPARE(f.sent, QStringList{QStringLiteral("queued")});
        QCOMPARE(f.c.promptHistory(), QStringList{QStringLiteral("queued")});
    }

    // Shift+Tab is consumed only when an onCycleMode handler is set.
    void shiftTabNeedsCycleMode()
    {
        Fixture f;
        QVERIFY(!f.c.handleShiftTab());
        int cycles = 0;
        f.c.onCycleMode = [&] { ++cycles; };
        QVERIFY(f.c.handleShiftTab());
        QCOMPARE(cycles, 1);
    }

    // A separating space is added only when the draft is non-empty and does not already end in
    // one.
    void dropJoining_data()
    {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no space") << "look at" << "look at /tmp/a.png /tmp/my file.txt";
        QTest::newRow("space") << "look at " << "look at /tmp/a.png /tmp/my file.txt";
        QTest::newRow("empty") << "" << "/tmp/a.png /tmp/my file.txt";
    }
    // Only local files become paths: the https URL is dropped and the path containing a space is
    // inserted unquoted.
    void dropJoining()
    {
        QFETCH(QString, draft);
        QFETCH(QString, expected);
        Fixture f;
        f.c.setDraft(draft);
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.png")), QUrl(QStringLiteral("https://example.com/x.png")),
                      QUrl::fromLocalFile(QStringLiteral("/tmp/my file.txt"))});
        f.c.handleDrop(ComposerController::droppedFilePaths(&mime));
        QCOMPARE(f.c.draft(), expected);
        // Nothing usable: the draft stays.
        QMimeData web;
        web.setUrls({QUrl(QStringLiteral("https://example.com/img/cat.png"))});
        f.c.handleDrop(ComposerController::droppedFilePaths(&web));
        QCOMPARE(f.c.draft(), expected);
    }

    // Setting the same text again emits no second draftChanged.
    void draftSignalOnlyOnChange()
    {
        Fixture f;
        QSignalSpy spy(&f.c, &ComposerController::draftChanged);
        f.c.setDraft(QStringLiteral("x"));
        f.c.setDraft(QStringLiteral("x"));
        QCOMPARE(spy.count(), 1);
    }
};

// No widgets or event loop are needed, so the GUI-less test main suffices.
QTEST_GUILESS_MAIN(TestComposerController)
#include "tst_composercontroller.moc"
