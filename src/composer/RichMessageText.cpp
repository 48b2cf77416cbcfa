/*
 * Builds rich text content from a prompt or message string. splitMessageChunks cuts the string
 * into chunks. Text chunks are inserted literally or, with parseMarkdown, line by line as headings
 * and inline code, bold and italic runs, with detected links made into anchors. Figma and GitHub
 * chunks become chips and image chunks become stacks, each inserted as one object character
 * carrying the context's attachment format merged with its own. BuildContext holds the formats
 * computed once per build and caches the styled variants. makeAttributedDraft wraps all of this in
 * a new document inside one edit block.
 */
#include "composer/RichMessageText.h"

#include "composer/FigmaChip.h"
#include "composer/InlineImageAttachment.h"
#include "composer/InlineImageStack.h"
#include "composer/InlineMarkdown.h"
#include "composer/LinkDetector.h"
#include "composer/PromptText.h"
#include "model/AppearanceManager.h"
#include "model/LayoutDebugSettings.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QRegularExpression>
#include <QTextCursor>
#include <QTextDocument>

#include <array>
#include <optional>

namespace {

const QRegularExpression& headingLineRegex()
{
    // 1 to 6 hashes, then at least one space or tab, then the title with trailing blanks dropped.
    // "## Title  " captures "##" and "Title", while "#tag" does not match.
    static const QRegularExpression re(QStringLiteral("^(#{1,6})[ \\t]+(.+?)[ \\t]*$"));
    return re;
}

struct Piece {
    QString text;
    QTextCharFormat format;
};

// What one build shares among its chunks.
struct BuildContext {
    QFont font;
    QTextCharFormat text;
    QTextCharFormat attachment;
    QTextBlockFormat block;
    QFont codeFont;
    // In pixels. setFontKeepingOffset turns it into a share of each run's font height.
    qreal baselineOffset = 0;
    // Absolute letter spacing given to the character before a code run and to the code run's last
    // character.
    qreal kern = 0;
    QColor link;
    // The text format with each font a run can have (code, bold, italic),
    // made once per build.
    mutable std::array<std::optional<QTextCharFormat>, 8> styled;

    const QTextCharFormat& styledFormat(bool code, bool bold, bool italic) const;
};

qreal pixelSizeOf(const QFont& f)
{
    // Point sizes are converted at 96 dpi: 12 pt gives 16 px.
    if (f.pixelSize() > 0) return f.pixelSize();
    return f.pointSizeF() * 96.0 / 72.0;
}

// Keeps the text's baseline offset in pixels when a run changes its font:
// Qt takes the offset as a share of the font's height.
void setFontKeepingOffset(QTextCharFormat& f, const QFont& font, qreal offset)
{
    f.setFont(font, QTextCharFormat::FontPropertiesAll);
    if (offset != 0) {
        const qreal h = QFontMetricsF(font).height();
        // Example: an offset of 2 px with a font 16 px high gives 2 / 16 × 100 = 12.5.
        if (h > 0) f.setBaselineOffset(offset / h * 100.0);
    }
}

const QTextCharFormat& BuildContext::styledFormat(bool code, bool bold, bool italic) const
{
    // One bit each: code 4, bold 2, italic 1. Bold italic text, for example, uses slot 3.
    auto& slot = styled[(code ? 4 : 0) + (bold ? 2 : 0) + (italic ? 1 : 0)];
    if (!slot) {
        QTextCharFormat f = text;
        QFont chosen = code ? codeFont : font;
        if (bold) chosen.setBold(true);
        // Code is never italic.
        if (italic && !code) chosen.setItalic(true);
        setFontKeepingOffset(f, chosen, baselineOffset);
        // This property marks code runs; annotateLinks and heading styling test for it.
        if (code) f.setProperty(InlineCodePillProperty, QColor(Qt::black));
        slot = f;
    }
    return *slot;
}

void kernLast(QList<Piece>& pieces, qreal kern)
{
    // Splits off the last character into its own piece carrying the kern. Example: ["ab"] becomes
    // ["a"] and a kerned ["b"]; a one-character piece is replaced by its kerned copy.
    if (pieces.isEmpty() || pieces.last().text.isEmpty()) return;
    Piece& last = pieces.last();
    Piece tail{last.text.right(1), last.format};
    last.text.chop(1);
    tail.format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
    tail.format.setFontLetterSpacing(kern);
    if (last.text.isEmpty()) pieces.removeLast();
    pieces.append(tail);
}

QList<Piece> styledInlineRun(const QString& line, const BuildContext& ctx)
{
    QList<Piece> out;
    for (const InlineRun& run : parseInlineMarkdown(line)) {
        QString text = run.text;
        // Code runs take neither bold nor italic.
        QTextCharFormat f = ctx.styledFormat(run.code, run.strong && !run.code, run.emphasis && !run.code);
        if (run.code) {
            f.setForeground(inlineCodeTextColor(text));
            // No-break spaces keep a code run from wrapping at its own spaces.
            text.replace(u' ', QChar(0x00A0));
        }
        // Kerning before the run affects the preceding text's last character; kerning after it
        // affects the code's own last character. An empty code run is appended without either.
        if (run.code && !text.isEmpty()) {
            kernLast(out, ctx.kern);
            out.append({text, f});
            kernLast(out, ctx.kern);
        } else {
            out.append({text, f});
        }
    }
    return out;
}

void annotateLinks(QList<Piece>& pieces, const BuildContext& ctx)
{
    QString all;
    // Links are detected over the joined text, so their positions count across all pieces; pos
    // tracks where each piece starts.
    for (const Piece& p : pieces) all += p.text;
    if (all.isEmpty()) return;
    const QList<DetectedLink> links = detectLinks(all);
    if (links.isEmpty()) return;
    // Cut the pieces at every link boundary, then format the pieces inside.
    QList<Piece> out;
    qsizetype pos = 0;
    qsizetype li = 0;
    bool linking = false;
    QString href;
    for (Piece p : pieces) {
        qsizetype offset = 0;
        while (offset < p.text.size()) {
            const qsizetype at = pos + offset;
            while (li < links.size() && !linking && links[li].start < at) ++li;
            qsizetype cut = p.text.size();
            if (linking) {
                // A link that runs past this piece keeps linking on into the next one, so each of
                // its pieces becomes an anchor.
                cut = std::min(cut, links[li].start + links[li].length - pos);
            } else if (li < links.size() && links[li].start == at) {
                // A link starting in inline code, or where a link already is, is left alone.
                if (!p.format.hasProperty(InlineCodePillProperty) && !p.format.isAnchor()) {
                    linking = true;
                    href = links[li].url;
                    cut = std::min(cut, links[li].start + links[li].length - pos);
                } else {
                    ++li;
                    continue;
                }
            } else if (li < links.size() && links[li].start < pos + p.text.size()) {
                cut = std::min(cut, links[li].start - pos);
            }
            Piece part{p.text.mid(offset, cut - offset), p.format};
            if (linking) {
                part.format.setAnchor(true);
                part.format.setAnchorHref(href);
                part.format.setForeground(ctx.link);
                part.format.setFontUnderline(true);
                part.format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
                // The link ends within this part, so linking stops and the next link is
                // considered.
                if (pos + cut >= links[li].start + links[li].length) {
                    linking = false;
                    ++li;
                }
            }
            out.append(part);
            offset = cut;
        }
        pos += p.text.size();
    }
    pieces = out;
}

QList<Piece> styledMarkdownRun(const QString& chunk, const BuildContext& ctx)
{
    QList<Piece> out;
    const QStringList lines = chunk.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        // Only lines starting with '#' are run through the heading regex.
        const auto m = headingLineRegex().isValid() && line.startsWith(u'#') ? headingLineRegex().match(line)
                                                                            : QRegularExpressionMatch();
        if (m.hasMatch()) {
            QList<Piece> run = styledInlineRun(m.captured(2), ctx);
            for (Piece& p : run) {
                const bool code = p.format.hasProperty(InlineCodePillProperty);
                // Heading runs turn bold. Code keeps its code font, bold, and italic survives only
                // outside code.
                QTextCharFormat f = ctx.styledFormat(code, true, !code && p.format.fontItalic());
                // Keep what the run set beside its font: colour and kern.
                f.setForeground(p.format.foreground());
                if (p.format.hasProperty(QTextFormat::FontLetterSpacing)) {
                    f.setFontLetterSpacingType(QFont::AbsoluteSpacing);
                    f.setFontLetterSpacing(p.format.fontLetterSpacing());
                }
                p.format = f;
            }
            out << run;
        } else {
            out << styledInlineRun(line, ctx);
        }
        // Puts back, in plain text format, the line feed that the split removed between lines.
        if (i + 1 < lines.size()) out.append({QStringLiteral("\n"), ctx.text});
    }
    annotateLinks(out, ctx);
    return out;
}

void insertAttachment(QTextCursor& cursor, const BuildContext& ctx, const QTextCharFormat& attachment)
{
    QTextCharFormat f = ctx.attachment;
    f.merge(attachment);
    cursor.insertText(QString(QChar::ObjectReplacementCharacter), f);
}

} // namespace

QColor inlineCodeTextColor(const QString& code)
{
    // The light or dark colour is chosen by the appearance at the time of the call.
    const bool dark = AppearanceManager::shared().isDark();
    const auto pick = [dark](QColor light, QColor darkColor) { return dark ? darkColor : light; };
    // Spaces and tabs only (Zs and U+0009) are trimmed.
    qsizetype b = 0, e = code.size();
    const auto trimmable = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    while (b < e && trimmable(code[b])) ++b;
    while (e > b && trimmable(code[e - 1])) --e;
    const QStringView t = QStringView(code).mid(b, e - b);
    const QColor quoted = pick(QColor::fromRgbF(0.64f, 0.08f, 0.08f), QColor::fromRgbF(0.81f, 0.57f, 0.47f));
    // Empty or blank code takes the neutral colour.
    if (t.isEmpty()) return pick(QColor::fromRgbF(0.18f, 0.18f, 0.18f), QColor::fromRgbF(0.92f, 0.92f, 0.92f));

    bool anyNumeric = false, allNumberish = true;
    for (QChar c : t) {
        const bool numeric = c.isNumber();
        anyNumeric |= numeric;
        if (!numeric && c != u'.' && c != u'-') allNumberish = false;
    }
    // Digits, '.' and '-' with at least one digit: "3.14" and "-2" qualify, "--" does not. The
    // checks run in order, so "42" never reaches the quoted test.
    if (allNumberish && anyNumeric) return pick(QColor::fromRgbF(0.04f, 0.52f, 0.34f), QColor::fromRgbF(0.71f, 0.81f, 0.66f));
    if ((t.startsWith(u'"') && t.endsWith(u'"')) || (t.startsWith(u'\'') && t.endsWith(u'\''))) return quoted;
    // Both parentheses anywhere, as in "f(x)".
    if (t.contains(u'(') && t.contains(u')')) return pick(QColor::fromRgbF(0.47f, 0.37f, 0.15f), QColor::fromRgbF(0.86f, 0.86f, 0.67f));
    // The first code point is taken whole, so a surrogate pair is categorised as one character.
    const char32_t first = QStringView(t).toUcs4().value(0);
    const auto cat = QChar::category(first);
    // Example: "QString" starts upper case and takes this colour.
    if (cat == QChar::Letter_Uppercase || cat == QChar::Letter_Titlecase)
        return pick(QColor::fromRgbF(0.15f, 0.5f, 0.6f), QColor::fromRgbF(0.31f, 0.79f, 0.69f));
    if (t.startsWith(u'#')) {
        bool hex = true;
        for (QChar c : t.mid(1)) {
            const char16_t u = c.unicode();
            if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F'))) hex = false;
        }
        // "#ff00aa" takes the quoted colour. A lone "#" does too, since an empty tail leaves hex
        // true.
        if (hex) return quoted;
    }
    return pick(QColor::fromRgbF(0.0f, 0.06f, 0.5f), QColor::fromRgbF(0.61f, 0.86f, 1.0f));
}

QColor detectedLinkColor()
{
    return AppearanceManager::shared().isDark() ? QColor::fromRgbF(0.4f, 0.7f, 1.0f) : QColor::fromRgbF(0.1f, 0.35f, 0.85f);
}

void insertAttributedDraft(QTextCursor& cursor, const QString& text, const QFont& font, const QColor& color,
                           bool parseMarkdown)
{
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    BuildContext ctx;
    ctx.font = font;
    const TextAttributes textAttrs = s.textAttributes(font, color);
    ctx.text = textAttrs.charFormat();
    ctx.attachment = s.attachmentAttributes(font, color).charFormat();
    ctx.block = textAttrs.blockFormat();
    ctx.baselineOffset = textAttrs.baselineOffset.value_or(0);
    ctx.kern = s.inlineCodeKern();
    ctx.link = detectedLinkColor();
    ctx.codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Pixel size plus the delta, converted back to points at 96 dpi. Example: 16 px with a delta
    // of −1 gives 15 × 0.75 = 11.25 pt.
    ctx.codeFont.setPointSizeF((pixelSizeOf(font) + s.inlineCodeFontSizeDelta()) * 72.0 / 96.0);
    ctx.codeFont.setWeight(QFont::Normal);
    ctx.codeFont.setItalic(false);

    // The block format is set before the first insertion, so the block the cursor is in has it
    // from the start.
    cursor.setBlockFormat(ctx.block);
    QTextDocument* doc = cursor.document();
    for (const MessageChunk& chunk : splitMessageChunks(text)) {
        switch (chunk.kind) {
        case MessageChunk::Kind::text:
            // Without markdown the text goes in as written, markdown signs included.
            if (parseMarkdown) {
                for (const Piece& p : styledMarkdownRun(chunk.text, ctx))
                    if (!p.text.isEmpty()) cursor.insertText(p.text, p.format);
            } else if (!chunk.text.isEmpty()) {
                cursor.insertText(chunk.text, ctx.text);
            }
            break;
        case MessageChunk::Kind::figma:
            insertAttachment(cursor, ctx, makeFigmaAttachment(doc, chunk.text, renderFigmaChipImage(chunk.text), font));
            break;
        case MessageChunk::Kind::github:
            insertAttachment(cursor, ctx, makeGitHubAttachment(doc, chunk.text, renderGitHubChipImage(chunk.text), font));
            break;
        case MessageChunk::Kind::image: {
            const QList<qreal> rotations = makeStackRotations(int(chunk.paths.size()), s.imageStackRotationRange());
            // The stack's picture is composed synchronously during the build.
            const QImage image = composeInlineImageStack(preloadImages(chunk.paths), rotations);
            insertAttachment(cursor, ctx, makeInlineImageAttachment(doc, chunk.paths, image, font, rotations));
            break;
        }
        }
    }
}

std::unique_ptr<QTextDocument> makeAttributedDraft(const QString& text, const QFont& font, const QColor& color,
                                                   bool parseMarkdown)
{
    auto doc = std::make_unique<QTextDocument>();
    // Undo stays off while the document is filled, so the fill is not an undo step; it is switched
    // back on afterwards.
    doc->setUndoRedoEnabled(false);
    // The layout is made by whoever shows the document, at its width.
    InlineImageAttachmentCell::forNewDocument(doc.get());
    {
        // One edit: each insertion outside one would find its line again,
        // which lays the block out so far: quadratic in a long paragraph.
        QTextCursor cursor(doc.get());
        cursor.beginEditBlock();
        insertAttributedDraft(cursor, text, font, color, parseMarkdown);
        cursor.endEditBlock();
    }
    doc->setUndoRedoEnabled(true);
    return doc;
}
