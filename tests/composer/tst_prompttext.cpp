// The prompt text convention: the reader, the media path search and the
// write-back rule over a built document.

#include "common/TestSupport.h"

#include "composer/FigmaChip.h"
#include "composer/InlineImageAttachment.h"
#include "composer/PromptText.h"

#include <QRandomGenerator>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <sys/stat.h>

using Kind = MessageChunk::Kind;
// Registering the list type lets it serve as a data column and be read by QFETCH.
Q_DECLARE_METATYPE(QList<MessageChunk>)

namespace QTest {
// QCOMPARE calls this on a mismatch to print both chunk lists, e.g. "text⟨see ⟩
// image⟨/t/a.png|/t/b.png⟩". The string is allocated with qstrdup because QTest takes it and frees
// it with delete[].
template <> char* toString(const QList<MessageChunk>& chunks)
{
    QStringList parts;
    for (const auto& c : chunks) {
        switch (c.kind) {
        case Kind::text: parts << QStringLiteral("text⟨%1⟩").arg(c.text); break;
        case Kind::figma: parts << QStringLiteral("figma⟨%1⟩").arg(c.text); break;
        case Kind::github: parts << QStringLiteral("github⟨%1⟩").arg(c.text); break;
        case Kind::image: parts << QStringLiteral("image⟨%1⟩").arg(c.paths.join(u'|')); break;
        }
    }
    return qstrdup(parts.join(u' ').toUtf8().constData());
}
} // namespace QTest

// Tests how prompt text is split into text, Figma, GitHub and image chunks, and how a built
// document is written back to plain text. Real files are needed because only paths that exist
// become image chunks.
class TestPromptText : public QObject {
    Q_OBJECT
    QString m_dir;
    // Set in initTestCase, which Qt Test runs before any _data function, so the data rows can use
    // them.
    QString a, b, dir, spaced;

    // Short form for a text chunk in the expected lists.
    static MessageChunk T(const QString& s) { return MessageChunk::makeText(s); }

private slots:
    void initTestCase()
    {
        m_dir = TestSupport::makeTempDir(QStringLiteral("prompt"));
        // a and b hold one byte that is no picture, and dir is a folder; the rows below show the
        // reader still takes them as images because the paths exist with a picture extension.
        a = m_dir + QStringLiteral("/a.png");
        b = m_dir + QStringLiteral("/b.png");
        dir = m_dir + QStringLiteral("/dir.png");
        // A path with a space in both the folder name and the file name.
        spaced = m_dir + QStringLiteral("/my shots/shot 1.png");
        QVERIFY(TestSupport::writeFile(a, "x"));
        QVERIFY(TestSupport::writeFile(b, "x"));
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QDir().mkpath(m_dir + QStringLiteral("/my shots")));
        QVERIFY(TestSupport::writeFile(spaced, "x"));
    }

    void sets()
    {
        // The sets hold 19 picture and 6 video extensions. Matching ignores letter case, as
        // "CLIP.MOV" and "doc.PDF" show, and only the last path component's extension counts.
        QCOMPARE(attachmentImageExtensions().size(), 19);
        QCOMPARE(attachmentVideoExtensions().size(), 6);
        QVERIFY(isVideoFile(QStringLiteral("/x/CLIP.MOV")));
        QVERIFY(isMediaFile(QStringLiteral("/x/doc.PDF")));
        QVERIFY(!isMediaFile(QStringLiteral("/x.png/readme")));
        QVERIFY(imagePathRegex().isValid() && figmaURLRegex().isValid() && githubURLRegex().isValid());
    }

    void reader_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<MessageChunk>>("expected");
        const QString fig = QStringLiteral("https://www.figma.com/file/AbC/Design?node-id=1");
        const QString gh = QStringLiteral("https://github.com/o/r/blob/main/x.png");
        // Empty text still gives one empty text chunk, not an empty list.
        QTest::newRow("empty") << QString() << QList{T({})};
        QTest::newRow("plain") << QStringLiteral("hello") << QList{T(QStringLiteral("hello"))};
        QTest::newRow("one file") << QStringLiteral("see ") + a << QList{T(QStringLiteral("see ")), MessageChunk::image({a})};
        // Existing files separated only by whitespace (a space, or two line breaks) form one
        // stack; a word between them splits them into two image chunks.
        QTest::newRow("two files by space") << a + u' ' + b << QList{MessageChunk::image({a, b})};
        QTest::newRow("two files by two line breaks") << a + QStringLiteral("\n\n") + b << QList{MessageChunk::image({a, b})};
        QTest::newRow("word between") << a + QStringLiteral(" and ") + b
                                      << QList{MessageChunk::image({a}), T(QStringLiteral(" and ")), MessageChunk::image({b})};
        QTest::newRow("trailing space") << a + u' ' << QList{MessageChunk::image({a}), T(QStringLiteral(" "))};
        // A comma right after the name makes the candidate "a.png,", which names no file, so
        // everything stays text.
        QTest::newRow("comma after") << a + u',' << QList{T(a + u',')};
        QTest::newRow("png.txt") << a + QStringLiteral(".txt") << QList{T(a + QStringLiteral(".txt"))};
        // "a.PNG" is looked up with those capitals; no such file exists, so it stays text.
        QTest::newRow("capitals looked up as written")
            << m_dir + QStringLiteral("/a.PNG") << QList{T(m_dir + QStringLiteral("/a.PNG"))};
        // The candidate runs from the "/" after "src" through " and " to the end, since paths may
        // hold spaces. "/a and /…/a.png" does not exist, so both parts stay text, split where the
        // candidate started.
        QTest::newRow("relative path draws it in")
            << QStringLiteral("src/a and ") + a << QList{T(QStringLiteral("src")), T(QStringLiteral("/a and ") + a)};
        // A line break ends the candidate, so the absolute path is found on its own and becomes an
        // image.
        QTest::newRow("line break frees it")
            << QStringLiteral("src/a and\n") + a
            << QList{T(QStringLiteral("src/a and\n")), MessageChunk::image({a})};
        QTest::newRow("tilde") << QStringLiteral("~") + a << QList{T(QStringLiteral("~")), MessageChunk::image({a})};
        QTest::newRow("spaces in path") << spaced << QList{MessageChunk::image({spaced})};
        QTest::newRow("folder counts") << dir << QList{MessageChunk::image({dir})};
        // A GitHub link ending in ".png" is a link chunk, not a file.
        QTest::newRow("github png stays link") << gh << QList{MessageChunk::github(gh)};
        QTest::newRow("path then link") << a + fig << QList{MessageChunk::image({a}), MessageChunk::figma(fig)};
        // The trailing ")." stays inside the link chunk.
        QTest::newRow("link keeps full stop") << QStringLiteral("see ") + fig + QStringLiteral(").")
                                              << QList{T(QStringLiteral("see ")), MessageChunk::figma(fig + QStringLiteral(")."))};
        // With no space between them, the Figma link absorbs the GitHub link.
        QTest::newRow("figma runs into github") << fig + gh << QList{MessageChunk::figma(fig + gh)};
        QTest::newRow("capitals") << QStringLiteral("HTTPS://GITHUB.COM/A/B")
                                  << QList{MessageChunk::github(QStringLiteral("HTTPS://GITHUB.COM/A/B"))};
        // A letter glued before the scheme is split off as text.
        QTest::newRow("letter before scheme") << QStringLiteral("xhttps://github.com/a")
                                              << QList{T(QStringLiteral("x")), MessageChunk::github(QStringLiteral("https://github.com/a"))};
        // A host and slash with nothing after them are not a link.
        QTest::newRow("host and slash only") << QStringLiteral("https://github.com/ x")
                                             << QList{T(QStringLiteral("https://github.com/ x"))};
        // Only the github.com host itself counts, not its other subdomains.
        QTest::newRow("other subdomain") << QStringLiteral("https://gist.github.com/a")
                                         << QList{T(QStringLiteral("https://gist.github.com/a"))};
        QTest::newRow("link ends before no-break space")
            << QStringLiteral("https://github.com/a\u00a0b")
            << QList{MessageChunk::github(QStringLiteral("https://github.com/a")), T(QStringLiteral("\u00a0b"))};
        // A malformed percent escape makes the URL invalid, so it stays text.
        QTest::newRow("invalid url stays text") << QStringLiteral("https://github.com/a%zz")
                                                << QList{T(QStringLiteral("https://github.com/a%zz"))};
        QTest::newRow("missing file") << QStringLiteral("/nope/x.png") << QList{T(QStringLiteral("/nope/x.png"))};
    }
    void reader()
    {
        QFETCH(QString, text);
        QFETCH(QList<MessageChunk>, expected);
        QCOMPARE(splitMessageChunks(text), expected);
    }

    // Agent text can hold NULs; such a candidate names no file and is not
    // looked up (Qt would log a warning for it on every build of the text).
    void nulInPathIsNoFile()
    {
        // Any warning fails this test, so a lookup that made Qt warn about the NUL would be
        // caught.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        // The candidate holding the NUL stays text, and the real file after the space still
        // becomes an image.
        const QString text = m_dir + QStringLiteral("/a") + QChar(0) + QStringLiteral(".png ") + a;
        QCOMPARE(splitMessageChunks(text), (QList{T(m_dir + QStringLiteral("/a") + QChar(0) + QStringLiteral(".png")),
                                                 T(QStringLiteral(" ")), MessageChunk::image({a})}));
    }

    // The scanner must find exactly what the pattern finds.
    void pathScannerAgreesWithPattern()
    {
        // The pieces mix slashes, dots and extensions with ASCII and non-ASCII whitespace, line
        // separators, a carriage return, odd capitals and a letter outside ASCII. Any difference
        // in how the scanner and the pattern treat character classes or case therefore shows up.
        const QStringList alphabet = {QStringLiteral("/"), QStringLiteral("."), QStringLiteral(" "), QStringLiteral("\n"),
                                      QStringLiteral("\t"), QStringLiteral("\u00a0"), QStringLiteral("\u2028"),
                                      QStringLiteral("\u0085"), QStringLiteral("a"), QStringLiteral("png"),
                                      QStringLiteral("PnG"), QStringLiteral("tif"), QStringLiteral("tiff"),
                                      QStringLiteral("\u017fvg"), QStringLiteral("mp4"), QStringLiteral("x"),
                                      QStringLiteral("\r"), QStringLiteral("jpeg"), QStringLiteral(".png")};
        // A fixed seed makes the 20,000 texts the same on every run.
        QRandomGenerator rng(1234);
        for (int round = 0; round < 20000; ++round) {
            QString text;
            // 1 to 13 pieces, since bounded's upper limit is exclusive.
            const int parts = int(rng.bounded(1, 14));
            for (int i = 0; i < parts; ++i) text += alphabet[rng.bounded(int(alphabet.size()))];
            QList<std::pair<qsizetype, qsizetype>> expected;
            auto it = imagePathRegex().globalMatch(text);
            while (it.hasNext()) {
                const auto m = it.next();
                // Collects each match's start and end in order; the scanner must return the same
                // pairs in the same order, no more and no fewer.
                expected.append({m.capturedStart(), m.capturedEnd()});
            }
            if (findImagePathCandidates(text) != expected) QFAIL(qPrintable(QStringLiteral("differs on ⟨%1⟩").arg(text)));
        }
    }

    // A long agent line full of "/" (a base64 blob) with no ending. That the
    // path search stays linear on it is the prompt text fuzzer's cost check,
    // which replays such a run among its seeds.
    void pathScannerTakesALongSlashRun()
    {
        QString blob;
        // Every third character is "/", so the 200,000 characters hold about 66,667 slashes but no
        // extension. There is no candidate, and the whole text is one chunk.
        for (int i = 0; i < 200000; ++i) blob += (i % 3 == 0) ? u'/' : u'A';
        QVERIFY(findImagePathCandidates(blob).isEmpty());
        QVERIFY(splitMessageChunks(blob).size() == 1);
    }

    void writeBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two files") << a + u' ' + b << a + u' ' + b;
        // Two line breaks between files merge them into one stack, which is written back with a
        // single space.
        QTest::newRow("two line breaks become a space") << a + QStringLiteral("\n\n") + b << a + u' ' + b;
        QTest::newRow("text chip text") << QStringLiteral("x https://figma.com/f/1 y") << QStringLiteral("x https://figma.com/f/1 y");
        // Text glued to a chip is parted from its link by one space.
        QTest::newRow("text glued to a chip") << QStringLiteral("ahttps://figma.com/f/1") << QStringLiteral("a https://figma.com/f/1");
        QTest::newRow("chip ends a line") << QStringLiteral("https://figma.com/f/1\nnext") << QStringLiteral("https://figma.com/f/1\nnext");
        // URLs are written back byte for byte, capitals and escapes included.
        QTest::newRow("capitals byte-identical") << QStringLiteral("HTTPS://WWW.GitHub.COM/A/%7e?Q=1")
                                                 << QStringLiteral("HTTPS://WWW.GitHub.COM/A/%7e?Q=1");
        QTest::newRow("three files") << a + u' ' + b + u' ' + spaced << a + u' ' + b + u' ' + spaced;
        // Plain text, including line breaks and no-break spaces, is written back unchanged.
        QTest::newRow("lines kept") << QStringLiteral("one\ntwo\u00a0three") << QStringLiteral("one\ntwo\u00a0three");
    }
    void writeBack()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // Built the way the builder builds: text runs and attachment characters.
        QTextDocument doc;
        QTextCursor c(&doc);
        const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Text chunks are inserted as text, and each link or stack as one object-replacement
        // character carrying its attachment format. plainTextWithFigmaURLs must turn each object
        // back into its link or paths.
        for (const MessageChunk& chunk : splitMessageChunks(text)) {
            switch (chunk.kind) {
            case Kind::text: c.insertText(chunk.text); break;
            case Kind::figma: c.insertText(QString(QChar::ObjectReplacementCharacter), makeFigmaAttachment(&doc, chunk.text, {}, font)); break;
            case Kind::github: c.insertText(QString(QChar::ObjectReplacementCharacter), makeGitHubAttachment(&doc, chunk.text, {}, font)); break;
            // A null preview image is used because only the paths matter for the written text.
            case Kind::image: c.insertText(QString(QChar::ObjectReplacementCharacter), makeInlineImageAttachment(&doc, chunk.paths, QImage(), font)); break;
            }
        }
        QCOMPARE(plainTextWithFigmaURLs(doc), expected);
    }

    // Attachments made one at a time (two pastes, a paste and a drop, a
    // stack next to a typed path): each reaches the prompt whole, one space
    // apart from a neighbour that nothing separated it from.
    void writeBackSeparates_data()
    {
        // Pieces joined by "|": "S:a", "S:b", "S:ab" a stack of those files,
        // "F" a Figma chip, anything else that text as typed.
        QTest::addColumn<QString>("pieces");
        QTest::addColumn<QString>("expected"); // with A, B for the paths and U for the link
        QTest::newRow("two stacks in a row") << "S:a|S:b" << "A B";
        QTest::newRow("three stacks in a row") << "S:a|S:b|S:ab" << "A B A B";
        QTest::newRow("stack then typed path") << "S:a|B" << "A B";
        QTest::newRow("typed path then stack") << "B|S:a" << "B A";
        QTest::newRow("word between stacks kept") << "S:a|and|S:b" << "A and B";
        QTest::newRow("spaced text between kept") << "S:a|  and\t|S:b" << "A  and\tB";
        QTest::newRow("line break separates") << "S:a|\n|S:b" << "A\nB";
        QTest::newRow("stack at both ends") << "S:a|x|S:b" << "A x B";
        QTest::newRow("chip then stack") << "F|S:a" << "U A";
        QTest::newRow("stack then chip then text") << "S:a|F|." << "A U .";
        QTest::newRow("alone") << "S:ab" << "A B";
        // Plain text pieces are joined exactly as typed; no space is added between them.
        QTest::newRow("plain text untouched") << "a/b|c" << "a/bc";
    }
    void writeBackSeparates()
    {
        QFETCH(QString, pieces);
        QFETCH(QString, expected);
        const QString url = QStringLiteral("https://figma.com/f/1");
        QTextDocument doc;
        QTextCursor c(&doc);
        const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        const QString object(QChar::ObjectReplacementCharacter);
        // Each piece is one insertion at the cursor, so neighbouring attachments end up with
        // nothing between them.
        for (const QString& piece : pieces.split(u'|')) {
            if (piece.startsWith(u"S:")) {
                QStringList paths;
                // "S:ab" gives a stack of a and then b.
                for (QChar f : piece.mid(2)) paths << (f == u'a' ? a : b);
                c.insertText(object, makeInlineImageAttachment(&doc, paths, QImage(), font));
            } else if (piece == u"F") {
                c.insertText(object, makeFigmaAttachment(&doc, url, {}, font));
            } else if (piece == u"B") {
                c.insertText(b);
            } else {
                c.insertText(piece);
            }
        }
        QString want;
        // Expands A, B and U in the expected string: "A B" becomes a + " " + b.
        for (QChar ch : expected) want += ch == u'A' ? a : ch == u'B' ? b : ch == u'U' ? url : QString(ch);
        const QString written = plainTextWithFigmaURLs(doc);
        QCOMPARE(written, want);
        // Read again, every path is a file that exists: each stack's files come back.
        QStringList read;
        // The written text is read back and all image paths are collected. Every file of every
        // stack must be among them, so a written path that ran into its neighbour would be caught.
        for (const MessageChunk& chunk : splitMessageChunks(written))
            if (chunk.kind == Kind::image) read << chunk.paths;
        for (const QString& piece : pieces.split(u'|'))
            if (piece.startsWith(u"S:"))
                for (QChar f : piece.mid(2)) QVERIFY(read.contains(f == u'a' ? a : b));
    }

    void writeBackForeignObject()
    {
        QTextDocument doc;
        QTextCursor c(&doc);
        c.insertText(QStringLiteral("a"));
        QTextCharFormat other;
        // An object type that none of the builder functions uses; its replacement character is
        // written out as U+FFFC itself.
        other.setObjectType(QTextFormat::UserObject + 7);
        c.insertText(QString(QChar::ObjectReplacementCharacter), other);
        c.insertText(QStringLiteral("b"));
        QCOMPARE(plainTextWithFigmaURLs(doc), QStringLiteral("a\ufffcb"));
        // An empty document is written as an empty string.
        QCOMPARE(plainTextWithFigmaURLs(QTextDocument()), QString());
    }
};

// QTEST_MAIN supplies main(); the moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(TestPromptText)
#include "tst_prompttext.moc"
