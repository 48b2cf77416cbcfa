#include "composer/PromptText.h"

#include "composer/AttachmentFormat.h"

#include <QFileInfo>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>

namespace {

const QStringList& imageExtensionList()
{
    static const QStringList list = {
        QStringLiteral("png"),  QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("jfif"),
        QStringLiteral("gif"),  QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("webp"),
        QStringLiteral("tiff"), QStringLiteral("tif"),  QStringLiteral("bmp"),  QStringLiteral("svg"),
        QStringLiteral("ico"),  QStringLiteral("icns"), QStringLiteral("raw"),  QStringLiteral("cr2"),
        QStringLiteral("nef"),  QStringLiteral("arw"),  QStringLiteral("pdf")};
    return list;
}

const QStringList& videoExtensionList()
{
    static const QStringList list = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"),
                                     QStringLiteral("avi"), QStringLiteral("mkv"), QStringLiteral("webm")};
    return list;
}

QRegularExpression linkRegex(const char* host)
{
    // ICU's \s is Unicode white space; PCRE needs the option for that.
    return QRegularExpression(QStringLiteral("https?://(?:www\\.)?%1/\\S+").arg(QLatin1String(host)),
                              QRegularExpression::CaseInsensitiveOption |
                                  QRegularExpression::UseUnicodePropertiesOption);
}

QString suffixOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot < 0 || dot < slash) return {};
    return path.mid(dot + 1).toLower();
}

// White space as the path pattern's \s sees it (Unicode white space).
bool isPatternSpace(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= 0x09 && u <= 0x0D) return true;
    if (u == 0x20 || u == 0x85 || u == 0xA0) return true;
    if (u < 0x80) return false;
    const auto cat = c.category();
    return cat == QChar::Separator_Space || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

// The extension set, folded as the pattern's caseless match folds.
bool isMediaExtensionAt(const QString& text, qsizetype from, qsizetype to)
{
    const qsizetype n = to - from;
    if (n < 3 || n > 4) return false;
    QString folded(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(from + i).toCaseFolded();
        if (c.unicode() >= 0x80) return false;
        folded[i] = c.toLower();
    }
    return attachmentImageExtensions().contains(folded) || attachmentVideoExtensions().contains(folded);
}

QList<MessageChunk> splitImagePathChunks(const QString& text)
{
    const auto spans = findImagePathCandidates(text);
    if (spans.isEmpty()) return {MessageChunk::makeText(text)};
    QList<MessageChunk> out;
    qsizetype cursor = 0;
    for (const auto& [start, end] : spans) {
        if (cursor < start) out << MessageChunk::makeText(text.mid(cursor, start - cursor));
        const QString candidate = text.mid(start, end - start);
        // Any kind of entry counts; nothing is opened here. No file name holds
        // a NUL (Qt would say so in the log for every such candidate).
        if (!candidate.contains(QChar(0)) && QFileInfo::exists(candidate)) out << MessageChunk::image({candidate});
        else out << MessageChunk::makeText(candidate);
        cursor = end;
    }
    if (cursor < text.size()) out << MessageChunk::makeText(text.mid(cursor));
    return out;
}

} // namespace

const QSet<QString>& attachmentImageExtensions()
{
    static const QSet<QString> set(imageExtensionList().begin(), imageExtensionList().end());
    return set;
}

const QSet<QString>& attachmentVideoExtensions()
{
    static const QSet<QString> set(videoExtensionList().begin(), videoExtensionList().end());
    return set;
}

bool isMediaFile(const QString& path)
{
    const QString s = suffixOf(path);
    return attachmentImageExtensions().contains(s) || attachmentVideoExtensions().contains(s);
}

bool isVideoFile(const QString& path) { return attachmentVideoExtensions().contains(suffixOf(path)); }

const QString& imagePathPattern()
{
    static const QString pattern = QStringLiteral("/[^\\n]+?\\.(?i:") +
                                   (imageExtensionList() + videoExtensionList()).join(u'|') +
                                   QStringLiteral(")(?=\\s|$)");
    return pattern;
}

const QRegularExpression& imagePathRegex()
{
    static const QRegularExpression re(imagePathPattern(), QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression& figmaURLRegex()
{
    static const QRegularExpression re = linkRegex("figma\\.com");
    return re;
}

const QRegularExpression& githubURLRegex()
{
    static const QRegularExpression re = linkRegex("github\\.com");
    return re;
}

const QRegularExpression& figmaInlineRegex()
{
    static const QRegularExpression re = linkRegex("figma\\.com");
    return re;
}

const QRegularExpression& githubInlineRegex()
{
    static const QRegularExpression re = linkRegex("github\\.com");
    return re;
}

QList<std::pair<qsizetype, qsizetype>> findImagePathCandidates(const QString& text)
{
    // The pattern's lazy match from the first "/" of a line ends at the first
    // ".ext" followed by white space or the end on that line; a later "/" on
    // the same line can only reach the same endings, so a line that fails
    // once is done. Every character is looked at a bounded number of times.
    QList<std::pair<qsizetype, qsizetype>> out;
    const qsizetype n = text.size();
    const QChar* s = text.constData();
    qsizetype pos = 0;
    while (pos < n) {
        qsizetype start = -1;
        for (qsizetype i = pos; i < n; ++i)
            if (s[i] == u'/') {
                start = i;
                break;
            }
        if (start < 0) break;
        qsizetype end = -1;
        qsizetype lineEnd = start + 1;
        for (qsizetype d = start + 1; d < n; ++d) {
            if (s[d] == u'\n') {
                lineEnd = d;
                break;
            }
            lineEnd = d + 1;
            if (s[d] != u'.' || d < start + 2) continue;
            qsizetype e = d + 1;
            while (e < n && e <= d + 5 && !isPatternSpace(s[e])) ++e;
            if ((e == n || isPatternSpace(s[e])) && isMediaExtensionAt(text, d + 1, e)) {
                end = e;
                break;
            }
        }
        if (end >= 0) {
            out.append({start, end});
            pos = end;
        } else {
            pos = lineEnd;
        }
    }
    return out;
}

QList<FigmaTextChunk> splitFigmaChunks(const QString& text)
{
    struct Record {
        qsizetype start, end;
        FigmaTextChunk chunk;
    };
    QList<Record> records;
    const auto collect = [&](const QRegularExpression& re, MessageChunk::Kind kind) {
        if (!re.isValid()) return;
        auto it = re.globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            const QString raw = m.captured(0);
            // A match that does not parse as a URL stays text.
            if (!QUrl(raw, QUrl::StrictMode).isValid()) continue;
            records.append({m.capturedStart(0), m.capturedEnd(0), FigmaTextChunk{kind, raw, {}}});
        }
    };
    collect(figmaURLRegex(), MessageChunk::Kind::figma);
    collect(githubURLRegex(), MessageChunk::Kind::github);
    if (records.isEmpty()) return {FigmaTextChunk::makeText(text)};
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.start < b.start; });
    QList<FigmaTextChunk> out;
    qsizetype cursor = 0;
    for (const Record& r : records) {
        if (r.start < cursor) continue;
        if (cursor < r.start) out << FigmaTextChunk::makeText(text.mid(cursor, r.start - cursor));
        out << r.chunk;
        cursor = r.end;
    }
    if (cursor < text.size()) out << FigmaTextChunk::makeText(text.mid(cursor));
    return out;
}

QList<MessageChunk> splitMessageChunks(const QString& text)
{
    QList<MessageChunk> flat;
    for (const FigmaTextChunk& c : splitFigmaChunks(text)) {
        if (c.kind == MessageChunk::Kind::text) flat << splitImagePathChunks(c.text);
        else flat << c;
    }
    QList<MessageChunk> out;
    qsizetype i = 0;
    while (i < flat.size()) {
        if (flat[i].kind != MessageChunk::Kind::image) {
            out << flat[i];
            ++i;
            continue;
        }
        QStringList stack = flat[i].paths;
        qsizetype j = i + 1;
        while (j + 1 < flat.size() && flat[j].kind == MessageChunk::Kind::text &&
               flat[j].text.trimmed().isEmpty() && flat[j + 1].kind == MessageChunk::Kind::image) {
            stack << flat[j + 1].paths;
            j += 2;
        }
        out << MessageChunk::image(stack);
        i = j;
    }
    return out;
}

QString plainTextWithFigmaURLs(const QTextDocument& document)
{
    QString out;
    // An attachment's text must not run into its neighbour's: two stacks, or
    // a stack and a word, glued together name a path that does not exist.
    // One space goes where nothing separates them; what stands between them
    // is kept as it is.
    bool afterAttachment = false;
    const auto separate = [&out] {
        if (!out.isEmpty() && !out.back().isSpace()) out += u' ';
    };
    const auto attach = [&](const QString& text) {
        separate();
        out += text;
        afterAttachment = true;
    };
    bool firstBlock = true;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // A new line separates already: no space at the start of the next.
        if (!firstBlock) {
            out += u'\n';
            afterAttachment = false;
        }
        firstBlock = false;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            if (!frag.isValid()) continue;
            const QTextCharFormat f = frag.charFormat();
            const QString chars = frag.text();
            switch (AttachmentFormat::kindOf(f)) {
            case AttachmentFormat::Kind::figma:
            case AttachmentFormat::Kind::github:
                // A fragment may hold several equal chips next to each other.
                for (qsizetype k = 0; k < chars.size(); ++k) attach(AttachmentFormat::url(f));
                break;
            case AttachmentFormat::Kind::image:
                for (qsizetype k = 0; k < chars.size(); ++k) attach(AttachmentFormat::urls(f).join(u' '));
                break;
            case AttachmentFormat::Kind::none:
                if (afterAttachment && !chars.isEmpty() && !chars.front().isSpace()) out += u' ';
                out += chars;
                afterAttachment = false;
                break;
            }
        }
    }
    return out;
}
