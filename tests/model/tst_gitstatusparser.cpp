/*
 * Table-driven Qt tests check parseGitStatusPorcelainV2 and unquoteGitPath. Each _data slot adds
 * rows of input and expected result, and the matching slot fetches each row and checks it with one
 * QCOMPARE. The toString overload lets QCOMPARE print both GitStatus values when a row fails. The
 * anonymous-namespace helpers build expected values and ordinary-entry lines so rows stay short.
 * The rows cover branch headers, each entry type, malformed lines that must be skipped, and quoted
 * paths with octal and C-style escapes.
 */
#include "model/GitStatusParser.h"

#include <QTest>

// QTest looks up this overload to print a GitStatus in a failed comparison and frees the qstrdup
// buffer itself. For example, status("main", 3, 1) prints as "branch=main ahead=3 behind=1
// changes=[]".
char* toString(const GitStatus& s)
{
    QString text = QStringLiteral("branch=%1 ahead=%2 behind=%3 changes=[")
                       .arg(s.branch ? *s.branch : QStringLiteral("<none>"))
                       .arg(s.ahead)
                       .arg(s.behind);
    // Each change appends "kind:path; ", so one modified file "a" gives "changes=[modified:a; ]".
    for (const GitChange& c : s.changes) text += gitChangeKindName(c.kind) + u':' + c.path + QStringLiteral("; ");
    return qstrdup((text + u']').toUtf8().constData());
}

namespace {

// Fields follow the aggregate order branch, ahead, behind, changes. Changes default to empty, so
// rows that only test headers pass three arguments.
GitStatus status(std::optional<QString> branch, int ahead, int behind, QList<GitChange> changes = {})
{
    return GitStatus{std::move(branch), ahead, behind, std::move(changes)};
}

GitChange change(const QString& path, GitChangeKind kind)
{
    return GitChange{path, kind};
}

// An ordinary changed entry with the given XY code and path.
QString ordinary(const QString& xy, const QString& path)
{
    // The path comes after eight space-separated fields: type, XY, submodule state, three modes
    // and two object names.
    return QStringLiteral("1 %1 N... 100644 100644 100644 1111111 2222222 %2").arg(xy, path);
}

} // namespace

class TestGitStatusParser : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        using K = GitChangeKind;
        QTest::addColumn<QString>("text");
        QTest::addColumn<GitStatus>("expected");

        // Empty input and blank lines both give no branch and zero counts, not a parse failure.
        QTest::newRow("empty output") << QString() << status(std::nullopt, 0, 0);
        QTest::newRow("only blank lines") << QStringLiteral("\n\n") << status(std::nullopt, 0, 0);
        // A "(detached)" head maps to no branch rather than to that literal text.
        QTest::newRow("detached head")
            << QStringLiteral("# branch.oid 0123abcd\n# branch.head (detached)\n") << status(std::nullopt, 0, 0);
        QTest::newRow("no upstream")
            << QStringLiteral("# branch.oid 0123abcd\n# branch.head main\n") << status(QStringLiteral("main"), 0, 0);
        QTest::newRow("initial commit")
            << QStringLiteral("# branch.oid (initial)\n# branch.head main\n") << status(QStringLiteral("main"), 0, 0);
        // Each branch.head line overwrites the last one, so a detached line in the middle does not
        // stop "feature/x" from winning.
        QTest::newRow("later head line wins")
            << QStringLiteral("# branch.head main\n# branch.head (detached)\n# branch.head feature/x\n")
            << status(QStringLiteral("feature/x"), 0, 0);
        QTest::newRow("ahead and behind")
            << QStringLiteral("# branch.head main\n# branch.upstream origin/main\n# branch.ab +3 -1\n")
            << status(QStringLiteral("main"), 3, 1);
        // The two counts are read separately: the unreadable "+x" leaves ahead at 0 while "-2"
        // still sets behind to 2.
        QTest::newRow("unreadable count")
            << QStringLiteral("# branch.head main\n# branch.ab +x -2\n") << status(QStringLiteral("main"), 0, 2);
        // A bare "+" reads as 0 and "-7" as 7 despite the doubled and trailing spaces. A branch.ab
        // line without any branch.head leaves the branch absent.
        QTest::newRow("empty counts and extra spaces")
            << QStringLiteral("# branch.ab  +  -7 \n") << status(std::nullopt, 0, 7);

        // The path is everything after the eighth field, so the double space inside "my  file.txt"
        // survives.
        QTest::newRow("path with spaces") << ordinary(QStringLiteral(".M"), QStringLiteral("docs/my  file.txt"))
                                          << status(std::nullopt, 0, 0, {change(QStringLiteral("docs/my  file.txt"), K::modified)});
        // These rows fix precedence. An A in X gives added even when Y is D (AD), and otherwise a
        // D in either column gives deleted (D., MD). M or T in Y gives modified.
        QTest::newRow("AM is added") << ordinary(QStringLiteral("AM"), QStringLiteral("a")) << status(std::nullopt, 0, 0, {change(QStringLiteral("a"), K::added)});
        QTest::newRow("D. is deleted") << ordinary(QStringLiteral("D."), QStringLiteral("a")) << status(std::nullopt, 0, 0, {change(QStringLiteral("a"), K::deleted)});
        QTest::newRow("MD is deleted") << ordinary(QStringLiteral("MD"), QStringLiteral("a")) << status(std::nullopt, 0, 0, {change(QStringLiteral("a"), K::deleted)});
        QTest::newRow(".M is modified") << ordinary(QStringLiteral(".M"), QStringLiteral("a")) << status(std::nullopt, 0, 0, {change(QStringLiteral("a"), K::modified)});
        QTest::newRow(".T is modified") << ordinary(QStringLiteral(".T"), QStringLiteral("a")) << status(std::nullopt, 0, 0, {change(QStringLiteral("a"), K::modified)});
        QTest::newRow("AD is added (A first)") << ordinary(QStringLiteral("AD"), QStringLiteral("a")) << status(std::nullopt, 0, 0, {change(QStringLiteral("a"), K::added)});
        // With no ninth field the line has no path and is dropped. A trailing space after the
        // eighth field instead yields an empty ninth field, which still counts as a change.
        QTest::newRow("ordinary entry with 8 fields is skipped")
            << QStringLiteral("1 .M N... 100644 100644 100644 1111111 2222222\n") << status(std::nullopt, 0, 0);
        QTest::newRow("empty path field still counts")
            << QStringLiteral("1 .M N... 100644 100644 100644 1111111 2222222 ") << status(std::nullopt, 0, 0, {change(QString(), K::modified)});

        // Type-2 entries carry a score field (R100, C75) before "new<TAB>old", and only the new
        // side before the tab is kept. Copies are reported as renamed too.
        QTest::newRow("rename with a tab")
            << QStringLiteral("2 R. N... 100644 100644 100644 1111111 1111111 R100 new name.txt\told name.txt")
            << status(std::nullopt, 0, 0, {change(QStringLiteral("new name.txt"), K::renamed)});
        QTest::newRow("copy counts as renamed")
            << QStringLiteral("2 C. N... 100644 100644 100644 1111111 1111111 C75 copy.txt\torig.txt")
            << status(std::nullopt, 0, 0, {change(QStringLiteral("copy.txt"), K::renamed)});
        // Nine fields end at the score, with no path at all, so the line is dropped.
        QTest::newRow("rename with 9 fields is skipped")
            << QStringLiteral("2 R. N... 100644 100644 100644 1111111 1111111 R100") << status(std::nullopt, 0, 0);

        // "? " is followed by the whole path, spaces included.
        QTest::newRow("untracked") << QStringLiteral("? my file.txt") << status(std::nullopt, 0, 0, {change(QStringLiteral("my file.txt"), K::untracked)});
        // Unmerged ("u") and ignored ("!") entries produce no change.
        QTest::newRow("unmerged and ignored are skipped")
            << QStringLiteral("u UU N... 100644 100644 100644 100644 1111111 2222222 3333333 both.txt\n! build/\n")
            << status(std::nullopt, 0, 0);
        // Unknown headers, unknown line types and "1x" (no space after the type) are all ignored
        // without error.
        QTest::newRow("unknown lines are skipped")
            << QStringLiteral("# branch.upstream origin/main\n# stash 2\nhello\n1x\n") << status(std::nullopt, 0, 0);

        // The octal escapes are raw bytes decoded as UTF-8, so the two bytes \303\251 become one
        // é.
        QTest::newRow("quoted non-ASCII untracked")
            << QStringLiteral("? \"caf\\303\\251.txt\"") << status(std::nullopt, 0, 0, {change(QStringLiteral("café.txt"), K::untracked)});
        // Backslash-quote, double backslash and \t decode to a quote, a backslash and a real tab.
        QTest::newRow("quoted ordinary with escapes")
            << ordinary(QStringLiteral(".M"), QStringLiteral("\"a\\\"b\\\\c\\td.txt\""))
            << status(std::nullopt, 0, 0, {change(QStringLiteral("a\"b\\c\td.txt"), K::modified)});
        // The old name holds an escaped \t, not a real tab, so only the real tab separates the two
        // sides. Just the new, unquoted side is kept.
        QTest::newRow("quoted rename, both sides")
            << QStringLiteral("2 R. N... 100644 100644 100644 1111111 1111111 R100 \"na\\303\\257ve.txt\"\t\"old\\tname\"")
            << status(std::nullopt, 0, 0, {change(QStringLiteral("naïve.txt"), K::renamed)});

        // Entries come out in input order, and the repeated src/a.cpp line gives two identical
        // changes rather than one.
        QTest::newRow("whole output, order and duplicates kept")
            << QStringLiteral("# branch.oid 0123\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +2 -0\n")
                   + ordinary(QStringLiteral("M."), QStringLiteral("src/a.cpp")) + u'\n'
                   + QStringLiteral("2 R. N... 100644 100644 100644 1 1 R100 b.txt\ta.txt\n")
                   + ordinary(QStringLiteral("M."), QStringLiteral("src/a.cpp")) + u'\n'
                   + QStringLiteral("? z.txt\n")
            << status(QStringLiteral("main"), 2, 0,
                      {change(QStringLiteral("src/a.cpp"), K::modified), change(QStringLiteral("b.txt"), K::renamed),
                       change(QStringLiteral("src/a.cpp"), K::modified), change(QStringLiteral("z.txt"), K::untracked)});
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(GitStatus, expected);
        QCOMPARE(parseGitStatusPorcelainV2(text), expected);
    }

    // Unquoting applies only to text wrapped in quotes at both ends. A lone quote or an opening
    // quote alone comes back unchanged.
    void unquote_data()
    {
        QTest::addColumn<QString>("printed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringLiteral("dir/plain name.txt") << QStringLiteral("dir/plain name.txt");
        QTest::newRow("lone quote") << QStringLiteral("\"") << QStringLiteral("\"");
        QTest::newRow("quote only at start") << QStringLiteral("\"abc") << QStringLiteral("\"abc");
        // Three-byte sequences decode to CJK characters, and a four-byte sequence to one emoji,
        // which is a surrogate pair in QString.
        QTest::newRow("octal UTF-8") << QStringLiteral("\"\\346\\227\\245\\346\\234\\254.md\"") << QStringLiteral("日本.md");
        QTest::newRow("4-byte UTF-8") << QStringLiteral("\"\\360\\237\\230\\200\"") << QStringLiteral("😀");
        // The C escapes \n \r \a \b \f \v each map to their control character.
        QTest::newRow("control escapes")
            << QStringLiteral("\"a\\nb\\rc\\ad\\be\\ff\\vg\"") << QStringLiteral("a\nb\rc\ad\be\ff\vg");
        // Byte 0377 can never start valid UTF-8. It becomes U+FFFD while the rest of the path is
        // kept.
        QTest::newRow("invalid bytes are repaired") << QStringLiteral("\"\\377x\"") << QStringLiteral("\uFFFDx");
        // An unknown escape and an octal escape with fewer than three digits are both kept
        // verbatim, backslash included.
        QTest::newRow("unknown escape kept") << QStringLiteral("\"a\\qb\"") << QStringLiteral("a\\qb");
        QTest::newRow("short octal kept") << QStringLiteral("\"a\\12\"") << QStringLiteral("a\\12");
        // Non-ASCII text that is already decoded passes through, and only the \" escape is turned
        // into a quote.
        QTest::newRow("already decoded text kept") << QStringLiteral("\"é\\\"\"") << QStringLiteral("é\"");
    }
    void unquote()
    {
        QFETCH(QString, printed);
        QFETCH(QString, expected);
        QCOMPARE(unquoteGitPath(printed), expected);
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestGitStatusParser)
#include "tst_gitstatusparser.moc"
