/*
 * Tests the terminal-title helpers: whether text looks like a filesystem path, how a raw terminal
 * title becomes a task summary or is rejected, how one title decision is written as a quoted log
 * record, and how records are appended to a log file with a time prefix. Each `_data` function
 * fills rows that the test function of the same name then fetches and checks one by one.
 */
#include "agents/TerminalTitles.h"

#include <QDir>
#include <QTest>

#include "common/TestSupport.h"

class TestTerminalTitles : public QObject {
    Q_OBJECT
private slots:
    // A leading "/", "~/", "./" or "../" marks a path even when spaces follow. A bare slash counts
    // only in text without a space. "~" alone and empty text are not paths.
    void looksLikePath_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("absolute") << "/usr/bin" << true;
        QTest::newRow("home") << "~/code/app" << true;
        QTest::newRow("dot") << "./x" << true;
        QTest::newRow("dot dot") << "../x y" << true;
        QTest::newRow("slash, no space") << "src/main" << true;
        QTest::newRow("slash and space") << "fix src/main crash" << false;
        QTest::newRow("plain") << "Claude Code" << false;
        QTest::newRow("tilde alone") << "~" << false;
        QTest::newRow("empty") << "" << false;
    }
    void looksLikePath()
    {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(looksLikeFilesystemPath(text), expected);
    }

    // The rows expect leading symbol glyphs to be stripped, including emoji with modifier
    // sequences and spinner characters, along with surrounding whitespace. The summary is rejected
    // when what is left is a path, equals the folder name ignoring case ("WebApp" against
    // "webapp"), or is empty. A digit or a non-Latin letter may start a summary, and an inner line
    // break is kept while a trailing one is trimmed.
    void summary_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("expected"); // "-" for absent
        QTest::newRow("symbol prefix") << "✳ Add a login form" << "webapp" << "Add a login form";
        QTest::newRow("emoji with modifiers") << "👩🏽‍💻  Refactor the parser  " << "webapp" << "Refactor the parser";
        QTest::newRow("spinner glyphs") << "⠋⠙ ✶ Write tests\n" << "webapp" << "Write tests";
        QTest::newRow("home path") << "~/code/webapp" << "webapp" << "-";
        QTest::newRow("absolute path") << "/home/u/webapp" << "webapp" << "-";
        QTest::newRow("slash, no space") << "src/main" << "webapp" << "-";
        QTest::newRow("path after symbols") << "✳ src/main" << "webapp" << "-";
        QTest::newRow("slash with space accepted") << "fix src/main crash" << "webapp" << "fix src/main crash";
        QTest::newRow("folder name") << "WebApp" << "webapp" << "-";
        QTest::newRow("folder after symbol") << "✳ webapp" << "webapp" << "-";
        QTest::newRow("only symbols") << "✳ ✶ ·" << "webapp" << "-";
        QTest::newRow("empty") << "  " << "webapp" << "-";
        QTest::newRow("digit first") << "2 failing tests" << "webapp" << "2 failing tests";
        QTest::newRow("non-Latin letters") << "★ 修复登录" << "webapp" << "修复登录";
        QTest::newRow("inner line break kept") << "✳ one\ntwo" << "webapp" << "one\ntwo";
    }
    void summary()
    {
        QFETCH(QString, title);
        QFETCH(QString, folder);
        QFETCH(QString, expected);
        const auto s = terminalTaskSummary(title, folder);
        // `value_or` turns a rejection into "-" so one string column holds both outcomes.
        QCOMPARE(s.value_or(QStringLiteral("-")), expected);
    }

    void logLine_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("expected");
        QTest::newRow("accept") << "✳ Add a form" << "Add a form" << "raw=\"✳ Add a form\" ACCEPT → Add a form";
        QTest::newRow("reject") << "~/x" << "" << "raw=\"~/x\" REJECT";
        QTest::newRow("escapes") << "a\"b\\c\nd\te\x1b" << ""
                                 << "raw=\"a\\\"b\\\\c\\nd\\te\\u{1B}\" REJECT";
    }
    void logLine()
    {
        QFETCH(QString, raw);
        QFETCH(QString, summary);
        QFETCH(QString, expected);
        // An empty summary column stands for no summary at all.
        QCOMPARE(terminalTitleLogLine(raw, summary.isEmpty() ? std::nullopt : std::optional(summary)), expected);
    }

    void appendsToLog()
    {
        const QString folder = TestSupport::makeTempDir(QStringLiteral("c")) + QStringLiteral("/.corvanta");
        // A fixed UTC time keeps the prefix exact. Each line is "yyyy-MM-dd HH:mm:ss +0000", a
        // space, then the record. Two calls a second apart leave two lines in call order, so the
        // file is appended to, not rewritten.
        const QDateTime when(QDate(2026, 1, 5), QTime(9, 30, 0), Qt::UTC);
        appendTerminalTitleLog(QStringLiteral("raw=\"a\" REJECT"), when, folder);
        appendTerminalTitleLog(QStringLiteral("raw=\"b\" ACCEPT → b"), when.addSecs(1), folder);
        QCOMPARE(QString::fromUtf8(TestSupport::readFile(folder + QStringLiteral("/terminal-titles.log"))),
                 QStringLiteral("2026-01-05 09:30:00 +0000 raw=\"a\" REJECT\n2026-01-05 09:30:01 +0000 raw=\"b\" ACCEPT → b\n"));
    }
};

// Runs the suite without a GUI application object.
QTEST_GUILESS_MAIN(TestTerminalTitles)
#include "tst_terminaltitles.moc"
