// The prompt text convention: a prompt or message string cut into text,
// Figma and GitHub links and stacks of media paths, and the editor's
// document built from those chunks written back to a string. Input: UTF-8
// text in which "%T" stands for a folder holding a.png, b.PNG, "c d.jpg",
// e.mp4 and a folder f.webm, so that paths of existing files can occur.

#include "FuzzSupport.h"

#include "composer/FigmaChip.h"
#include "composer/InlineImageAttachment.h"
#include "composer/PromptText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>

namespace {

using Kind = MessageChunk::Kind;

QTemporaryDir* fixture = nullptr;
const QFont* font = nullptr;

QString decode(const QByteArray& bytes)
{
    QString text = QString::fromUtf8(bytes);
    text.replace(QStringLiteral("%T"), fixture->path());
    return text;
}

// The write-back rule applied to chunks: text and links as they stand, a
// stack's paths joined by one space.
QString writtenBack(const QList<MessageChunk>& chunks)
{
    QString out;
    for (const MessageChunk& c : chunks) out += c.kind == Kind::image ? c.paths.join(u' ') : c.text;
    return out;
}

// The editor's document: text runs and one attachment character per chip or
// stack, as the builder makes it.
QString throughDocument(const QList<MessageChunk>& chunks)
{
    QTextDocument doc;
    QTextCursor cursor(&doc);
    const QString object(QChar::ObjectReplacementCharacter);
    for (const MessageChunk& c : chunks) {
        switch (c.kind) {
        case Kind::text: cursor.insertText(c.text); break;
        case Kind::figma: cursor.insertText(object, makeFigmaAttachment(&doc, c.text, QImage(), *font)); break;
        case Kind::github: cursor.insertText(object, makeGitHubAttachment(&doc, c.text, QImage(), *font)); break;
        case Kind::image:
            cursor.insertText(object, makeInlineImageAttachment(&doc, c.paths, QImage(), *font,
                                                                QList<qreal>(c.paths.size(), 0.0)));
            break;
        }
    }
    return plainTextWithFigmaURLs(doc);
}

// What the document gives back: a document keeps the paragraphs of a text
// run apart, not the characters that separated them, which come back as
// line feeds; and an attachment never touches its neighbour: one space goes
// between them where no white space does.
QString expectedFromDocument(const QList<MessageChunk>& chunks)
{
    QString out;
    bool afterAttachment = false;
    for (const MessageChunk& c : chunks) {
        if (c.kind != Kind::text) {
            if (!out.isEmpty() && !out.back().isSpace()) out += u' ';
            out += c.kind == Kind::image ? c.paths.join(u' ') : c.text;
            afterAttachment = true;
            continue;
        }
        QString s = c.text;
        s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        for (const QChar sep : {QChar(u'\r'), QChar(QChar::ParagraphSeparator), QChar(0xFDD0), QChar(0xFDD1)})
            s.replace(sep, u'\n');
        if (afterAttachment && !s.isEmpty() && !s.front().isSpace()) out += u' ';
        if (!s.isEmpty()) afterAttachment = false;
        out += s;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int fakeArgc = 1;
    static char name[] = "fuzz";
    static char* fakeArgv[] = {name, nullptr};
    // Fonts for the attachments' formats need the GUI application.
    new QGuiApplication(fakeArgc, fakeArgv);
    FuzzSupport::ensureApplication(argc, argv);
    fixture = new QTemporaryDir;
    const QString root = fixture->path();
    for (const char* file : {"a.png", "b.PNG", "c d.jpg", "e.mp4"}) {
        QFile f(root + u'/' + QLatin1String(file));
        FUZZ_CHECK(f.open(QIODevice::WriteOnly), "fixture file");
    }
    FUZZ_CHECK(QDir(root).mkdir(QStringLiteral("f.webm")), "fixture folder");
    // The font database and the document classes set themselves up once, here
    // rather than inside the first input (where it would count as a leak).
    font = new QFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    throughDocument(splitMessageChunks(QStringLiteral("x https://figma.com/f/1 https://github.com/a/b ") + root +
                                       QStringLiteral("/a.png")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const QString text = decode(input);

    // Links alone: the chunks give the text back exactly.
    const QList<FigmaTextChunk> links = splitFigmaChunks(text);
    FUZZ_CHECK(!links.isEmpty(), "no chunk");
    QString joined;
    for (const FigmaTextChunk& c : links) {
        FUZZ_CHECK(c.kind != Kind::image, "a stack among the link chunks");
        FUZZ_CHECK(links.size() == 1 || !c.text.isEmpty(), "empty chunk");
        joined += c.text;
    }
    FUZZ_CHECK(joined == text, "link chunks do not give the text back");

    // Links and stacks: written back, only the white space between the files
    // of a stack has changed, so reading the result again gives the same chunks.
    const QList<MessageChunk> chunks = splitMessageChunks(text);
    bool merged = false;
    for (const MessageChunk& c : chunks) {
        if (c.kind == Kind::image) {
            FUZZ_CHECK(!c.paths.isEmpty(), "empty stack");
            for (const QString& p : c.paths) FUZZ_CHECK(QFileInfo::exists(p) && isMediaFile(p), "stack of a missing or non-media file");
            merged = merged || c.paths.size() > 1;
        }
    }
    const QString back = writtenBack(chunks);
    FUZZ_CHECK(merged || back == text, "chunks without a merged stack do not give the text back");
    FUZZ_CHECK(splitMessageChunks(back) == chunks, "written back and read again, the chunks change");
    FUZZ_CHECK(throughDocument(chunks) == expectedFromDocument(chunks), "the document writes back another string");

    // The path search against the pattern it stands for (which is quadratic
    // on long lines: short texts only).
    if (text.size() <= 2048) {
        QList<std::pair<qsizetype, qsizetype>> expected;
        auto it = imagePathRegex().globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            expected.append({m.capturedStart(), m.capturedEnd()});
        }
        FUZZ_CHECK(findImagePathCandidates(text) == expected, "path search differs from the pattern");
    }

    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) { splitMessageChunks(decode(b)); }, "splitMessageChunks", 16);
    return 0;
}
