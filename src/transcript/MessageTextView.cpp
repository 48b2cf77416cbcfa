/*
 * Shows a message's text in a read-only rich text editor that never scrolls, draws code pills and
 * chip hover shadows beneath the text, and handles clicks on them. Content comes in through
 * updateContent, which builds a document and either patches its changed tail into the shown one or
 * swaps documents. Size queries lay the document out at the width asked for, and cache answers per
 * width along with the unwrapped natural size. Each paint, hit test and mouse event first lays it
 * out again at the viewport's width. Changes of hover start an animation whose progress fades the
 * pill or chip decoration in and out.
 */
#include "transcript/MessageTextView.h"

#include "composer/AttachmentFormat.h"
#include "composer/InlineImageAttachment.h"
#include "composer/RichMessageText.h"
#include "model/AppearanceManager.h"
#include "model/LayoutDebugSettings.h"
#include "transcript/CopyToast.h"
#include "widgets/SoftShadow.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVariantAnimation>

#include <cmath>

namespace {

// The character format of the character at a document position.
QTextCharFormat formatAt(const QTextDocument* doc, int position, int* fragmentStart = nullptr,
                         int* fragmentEnd = nullptr)
{
    // Walks the fragments of the block that holds the position. A position with no fragment, such
    // as a block's end, yields an empty format and leaves the out-parameters unset.
    const QTextBlock block = doc->findBlock(position);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        if (position >= f.position() && position < f.position() + f.length()) {
            if (fragmentStart) *fragmentStart = f.position();
            if (fragmentEnd) *fragmentEnd = f.position() + f.length();
            return f.charFormat();
        }
    }
    return {};
}

bool isPill(const QTextFormat& f)
{
    // A pill is any format whose pill property holds a colour; a missing property has no QColor
    // type, so it fails.
    return f.property(InlineCodePillProperty).metaType().id() == QMetaType::QColor;
}

// The whole pill run around a position: neighbouring fragments that are
// pills too belong to it (the builder splits a run to kern its last glyph).
std::pair<int, int> pillRunAround(const QTextDocument* doc, int position)
{
    const QTextBlock block = doc->findBlock(position);
    QList<QTextFragment> fragments;
    int at = -1;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        if (position >= f.position() && position < f.position() + f.length()) at = int(fragments.size());
        fragments << f;
    }
    // With no fragment at the position, the result is an empty run at that position.
    if (at < 0) return {position, 0};
    // Grows outward over neighbouring pill fragments within the block, so a run never reaches into
    // another block. Example: [text][pill][pill] hit in the second fragment spans the second and
    // third.
    int first = at, last = at;
    while (first > 0 && isPill(fragments[first - 1].charFormat())) --first;
    while (last + 1 < fragments.size() && isPill(fragments[last + 1].charFormat())) ++last;
    const int start = fragments[first].position();
    return {start, fragments[last].position() + fragments[last].length() - start};
}

QString documentText(const QTextDocument* doc, int start, int length)
{
    // The cursor only reads; QTextCursor's constructor needs a non-const document.
    QTextCursor c(const_cast<QTextDocument*>(doc));
    c.setPosition(start);
    c.setPosition(start + length, QTextCursor::KeepAnchor);
    // The raw characters, no-break spaces kept (selectedText keeps them too,
    // but turns paragraph ends into U+2029, which pills never hold).
    return c.selectedText();
}

} // namespace

MessageTextView::MessageTextView(const QString& text, const QFont& font, const QColor& textColor,
                                 int layoutRedrawToken, bool parseMarkdown, QWidget* parent)
    : QTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFrameShape(QFrame::NoFrame);
    // Both bars are off: the view is as tall as its text.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The wrap width is set here, not by the editor on every resize: the
    // text is laid out once for each width it is measured or shown at.
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setUndoRedoEnabled(false);
    // Transparent, so the bubble's tint or the background shows through.
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    // Mouse tracking lets mouseMoveEvent see hovers without a button held.
    viewport()->setMouseTracking(true);
    viewport()->setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height for width, so layouts ask for the height at the width they offer.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFont(font);
    setTextColor(textColor);
    // Empty, so taking it costs nothing; the first content goes into it
    // unwrapped, which is the layout the natural width is read from.
    auto* doc = new QTextDocument(this);
    doc->setDocumentMargin(margin);
    doc->setUndoRedoEnabled(false);
    setDocument(doc);
    // -1 means no wrapping at all.
    doc->setTextWidth(-1);
    // Any edit of the text clears the per-width sizes and the natural width.
    connect(doc, &QTextDocument::contentsChanged, this, [this] {
        m_fitted.clear();
        m_naturalWidth.reset();
    });
    updateContent(text, font, textColor, layoutRedrawToken, parseMarkdown);
}

namespace {
// Counts text layouts across all views, read through layoutsMade(); rebuild, document swaps and
// layoutAt add to it.
int layoutsMadeCount = 0;
}

int MessageTextView::layoutsMade() { return layoutsMadeCount; }

MessageTextView::~MessageTextView()
{
    // Its handlers are cut off and it is deleted while the view is still whole, so none of them
    // reaches into a view being torn down.
    if (m_hoverAnimation) {
        m_hoverAnimation->disconnect(this);
        delete m_hoverAnimation;
    }
}

void MessageTextView::updateContent(const QString& text, const QFont& font, const QColor& textColor,
                                    int layoutRedrawToken, bool parseMarkdown)
{
    // Nothing happens once built when neither the text nor the token changed; a change of font,
    // colour or markdown flag alone does not rebuild. m_buildCount makes the first call build in
    // any case.
    if (m_buildCount > 0 && text == m_lastText && layoutRedrawToken == m_lastLayoutRedrawToken) return;
    rebuild(text, font, textColor, parseMarkdown);
    m_lastText = text;
    m_lastLayoutRedrawToken = layoutRedrawToken;
}

void MessageTextView::rebuild(const QString& text, const QFont& font, const QColor& color, bool parseMarkdown)
{
    std::unique_ptr<QTextDocument> built = makeAttributedDraft(text, font, color, parseMarkdown);
    ++m_buildCount;
    ++layoutsMadeCount;
    // Patching keeps the blocks that match; the built document is taken over only when this
    // returns false.
    if (!replaceChangedTail(document(), built.get())) {
        // Swapping documents lays the text out twice over in the editor.
        ++layoutsMadeCount;
        QTextDocument* doc = built.release();
        // The built document gets the same margin as the one made in the constructor, so sizes and
        // pill positions keep the same inset.
        doc->setDocumentMargin(margin);
        doc->setParent(this);
        // The editor deletes only a document of its own making; ours go here.
        QTextDocument* previous = document();
        // Read before setDocument replaces it.
        const bool ours = previous && previous->parent() == this;
        setDocument(doc);
        doc->setUndoRedoEnabled(false);
        // The same cache reset as for the first document; each new document needs its own
        // connection.
        connect(doc, &QTextDocument::contentsChanged, this, [this] {
            m_fitted.clear();
            m_naturalWidth.reset();
        });
        if (ours) delete previous;
    }
    // Reset here too, since a patch that changed nothing emits no contentsChanged.
    m_naturalWidth.reset();
    m_fitted.clear();
    updateGeometry();
    viewport()->update();
}

namespace {

bool sameBlock(const QTextBlock& a, const QTextBlock& b)
{
    // Cheap checks first: length, block format and text. Then fragment by fragment, so the same
    // text with other formatting counts as a change.
    if (a.length() != b.length() || a.blockFormat() != b.blockFormat() || a.text() != b.text()) return false;
    auto i = a.begin(), j = b.begin();
    for (; !i.atEnd() && !j.atEnd(); ++i, ++j)
        if (i.fragment().length() != j.fragment().length() || i.fragment().charFormat() != j.fragment().charFormat())
            return false;
    // Both must run out together, so a different fragment count is a change.
    return i.atEnd() && j.atEnd();
}

bool holdsAttachment(QTextBlock block)
{
    // Looks from the first differing block to the end of its document.
    for (; block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().objectType() != QTextFormat::NoObject) return true;
    return false;
}

void insertBlockContent(QTextCursor& cursor, const QTextBlock& block)
{
    for (auto it = block.begin(); !it.atEnd(); ++it) cursor.insertText(it.fragment().text(), it.fragment().charFormat());
}

} // namespace

bool MessageTextView::replaceChangedTail(QTextDocument* shown, const QTextDocument* built)
{
    // While a message streams, only its end changes: keep the blocks that
    // are the same, so only the changed end is laid out again. The result
    // is the built content exactly.
    QTextBlock a = shown->begin(), b = built->begin();
    // Skips the blocks the two share at the start. A built document always has a first block, so b
    // starts out valid.
    while (a.isValid() && b.isValid() && sameBlock(a, b)) {
        a = a.next();
        b = b.next();
    }
    // The same blocks all through: the shown document stays untouched.
    if (!a.isValid() && !b.isValid()) return true;
    // Attachment cells live in their own document's table: swap the whole
    // document when one is on the way in or out.
    if (holdsAttachment(a) || holdsAttachment(b)) return false;
    QTextCursor c(shown);
    c.beginEditBlock();
    // The built content ended first. At least one block matched, so a.position() - 1 is the
    // separator that ends the last kept block, and removing from it to the end drops the extra
    // blocks without leaving an empty one.
    if (!b.isValid()) {
        c.setPosition(a.position() - 1);
        c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        c.removeSelectedText();
    } else {
        // a's block is emptied to the end, takes b's formats and receives b's text, and the rest
        // of the built document follows as new blocks. Example: shown [P1, P2] and built [P1, P2',
        // P3] keep P1, rewrite P2 as P2' and append P3.
        if (a.isValid()) {
            c.setPosition(a.position());
            c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            c.removeSelectedText();
            c.setBlockFormat(b.blockFormat());
            c.setBlockCharFormat(b.charFormat());
        } else {
            // The shown content ended first, so a new block after its last takes b.
            c.movePosition(QTextCursor::End);
            c.insertBlock(b.blockFormat(), b.charFormat());
        }
        insertBlockContent(c, b);
        for (b = b.next(); b.isValid(); b = b.next()) {
            c.insertBlock(b.blockFormat(), b.charFormat());
            insertBlockContent(c, b);
        }
    }
    c.endEditBlock();
    return true;
}

void MessageTextView::layoutAt(qreal textWidth) const
{
    // Each layout of the whole text shapes it anew: the text stays laid out
    // at the width last asked for, and the view's own width is put back
    // only before the layout is drawn or read (fitToView).
    QTextDocument* doc = document();
    // Only a different width costs a layout; the same width leaves the current layout as it is.
    if (doc->textWidth() != textWidth) {
        auto* self = const_cast<MessageTextView*>(this);
        // A non-negative width goes through the editor's fixed wrap width, so the editor's setting
        // and the document agree. -1, or a wrap width that is already equal, is set on the
        // document directly.
        if (textWidth >= 0 && lineWrapColumnOrWidth() != int(textWidth))
            self->setLineWrapColumnOrWidth(int(textWidth));
        else
            doc->setTextWidth(textWidth);
        ++layoutsMadeCount;
    }
    // documentSize makes the layout finish now, so the sizes read afterwards are current.
    doc->documentLayout()->documentSize();
}

// Size queries may have left the text laid out at another width; everything that draws or
// hit-tests calls this first.
void MessageTextView::fitToView() const { layoutAt(viewport()->width()); }

QSize MessageTextView::fittingSize(int proposedWidth) const
{
    // Layouts ask the same widths again and again while a row is placed and
    // scrolled; each answer would lay the whole text out anew.
    if (const auto it = m_fitted.constFind(proposedWidth); it != m_fitted.cend()) return *it;
    // As wide as the longest line or wider, nothing wraps: the text is laid
    // out as it is with no width at all.
    if (m_naturalWidth && proposedWidth >= *m_naturalWidth) return {*m_naturalWidth, m_naturalHeight};
    QTextDocument* doc = document();
    layoutAt(proposedWidth);
    // idealWidth is the widest line at this wrap width, rounded up: asked for 400 with lines
    // wrapping to at most 372.4, the result is 373 wide.
    const QSize size(int(std::ceil(doc->idealWidth())), int(std::ceil(doc->size().height())));
    // At most 8 widths are kept; the ninth clears them all.
    if (m_fitted.size() >= 8) m_fitted.clear();
    m_fitted.insert(proposedWidth, size);
    return size;
}

QSize MessageTextView::sizeHint() const
{
    // Measured once per content; contentsChanged and rebuild reset it. Until it is known,
    // fittingSize cannot take its shortcut.
    if (!m_naturalWidth) {
        // The width of the longest line when nothing wraps.
        layoutAt(-1);
        m_naturalWidth = int(std::ceil(document()->idealWidth()));
        m_naturalHeight = int(std::ceil(document()->size().height()));
    }
    // Before it is first given a size, the view's width says nothing.
    const bool sized = testAttribute(Qt::WA_Resized) || isVisible();
    // Example: with a natural width of 420 and a current width of 300, the hint is {420, height at
    // 300}. When the view is not yet sized, or is 420 or wider, the height is taken at 420.
    const int w = sized && width() > 0 && width() < *m_naturalWidth ? width() : *m_naturalWidth;
    return {*m_naturalWidth, heightForWidth(w)};
}

QSize MessageTextView::minimumSizeHint() const
{
    // Room for the document margin on each side plus one pixel of text.
    return {2 * margin + 1, 2 * margin};
}

int MessageTextView::heightForWidth(int width) const
{
    return fittingSize(width).height();
}

void MessageTextView::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    fitToView();
    // Nothing scrolls: the view is as tall as its text.
    verticalScrollBar()->setValue(0);
}

std::optional<MessageTextView::GlyphHit> MessageTextView::nearestGlyph(QPointF p) const
{
    fitToView();
    const QTextDocument* doc = document();
    // characterCount includes the final paragraph separator, so 1 means there is no text.
    if (doc->characterCount() <= 1) return std::nullopt;
    // The line whose room holds the point: the room of a line reaches from
    // the glyphs of the line above down to its own glyphs' bottom (the slack
    // of a fixed line height sits above the glyphs). Past the last line, the
    // last line.
    QTextBlock block;
    QTextLine line;
    bool found = false;
    for (QTextBlock b = doc->begin(); b.isValid() && !found; b = b.next()) {
        const QTextLayout* l = b.layout();
        // Empty blocks have no glyph to hit and are passed over.
        if (!l || b.length() <= 1) continue;
        for (int i = 0; i < l->lineCount() && !found; ++i) {
            block = b;
            line = l->lineAt(i);
            found = l->position().y() + line.y() + line.height() >= p.y();
        }
    }
    if (!block.isValid() || !line.isValid()) return std::nullopt;
    const QTextLayout* layout = block.layout();
    const int rel = line.xToCursor(p.x() - layout->position().x(), QTextLine::CursorBetweenCharacters);
    const QPointF origin = layout->position();
    const int lineStart = line.textStart();
    const int lineEnd = lineStart + line.textLength();
    // A line that holds no characters has no glyph.
    if (lineEnd <= lineStart) return std::nullopt;
    // The cursor position nearest the point lies between two glyphs: the
    // glyph under the point is the one whose span holds it.
    int c = rel;
    // Example: glyph edges at 0, 7 and 14, with p.x at 12. The nearest cursor is 2 (at 14), right
    // of the point, so c becomes 1: the glyph from 7 to 14.
    if (c > lineStart && p.x() < origin.x() + line.cursorToX(c)) --c;
    // Clamped, so a point past the line's end hits its last glyph.
    c = std::clamp(c, lineStart, lineEnd - 1);
    const qreal x1 = line.cursorToX(c), x2 = line.cursorToX(c + 1);
    GlyphHit g;
    g.position = block.position() + c;
    // min and abs keep the box's width positive when the text runs right to left.
    g.rect = QRectF(origin.x() + std::min(x1, x2), origin.y() + line.y(), std::abs(x2 - x1), line.height());
    return g;
}

std::optional<InlineHitTarget> MessageTextView::hitTarget(QPointF p) const
{
    const auto g = nearestGlyph(p);
    if (!g) return std::nullopt;
    // The glyph's box grown by 3 above and below, not sideways.
    if (!g->rect.adjusted(0, -3, 0, 3).contains(p)) return std::nullopt;
    const QTextDocument* doc = document();
    const QTextCharFormat f = formatAt(doc, g->position);
    if (isPill(f)) {
        // The whole run is returned with its characters, so a click copies the whole pill even
        // when it is split into fragments.
        const auto [start, length] = pillRunAround(doc, g->position);
        return InlineHitTarget{InlineHitTarget::Kind::codePill, start, length, documentText(doc, start, length), {}};
    }
    // A chip's target is the one character at the glyph, with the url taken from its format.
    switch (AttachmentFormat::kindOf(f)) {
    case AttachmentFormat::Kind::figma:
        return InlineHitTarget{InlineHitTarget::Kind::figmaChip, g->position, 1, {}, QUrl(AttachmentFormat::url(f))};
    case AttachmentFormat::Kind::github:
        return InlineHitTarget{InlineHitTarget::Kind::githubChip, g->position, 1, {}, QUrl(AttachmentFormat::url(f))};
    default:
        return std::nullopt;
    }
}

std::optional<QUrl> MessageTextView::linkURL(QPointF p) const
{
    // Unlike hitTarget there is no box test: the nearest glyph's link counts.
    const auto g = nearestGlyph(p);
    if (!g) return std::nullopt;
    const QTextCharFormat f = formatAt(document(), g->position);
    if (!f.isAnchor() || f.anchorHref().isEmpty()) return std::nullopt;
    // Strict parsing; an href that fails it gives no link.
    const QUrl url(f.anchorHref(), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

QList<QRectF> MessageTextView::pillRects(int start, int length) const
{
    fitToView();
    QList<QRectF> out;
    const QTextDocument* doc = document();
    // An empty run or one outside the document gives no rects.
    if (length <= 0 || start < 0 || start + length > doc->characterCount()) return out;
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    QFont font = formatAt(doc, start).font();
    // Without explicit font families, the pill is measured in the system fixed font at 12 pixels.
    if (!formatAt(doc, start).hasProperty(QTextFormat::FontFamilies)) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(12);
    }
    const QFontMetricsF fm(font);
    const qreal A = fm.ascent(), D = fm.descent();
    // W is the text container's width: the wrap width less both margins.
    const qreal W = doc->textWidth() - 2 * doc->documentMargin();
    const qreal inset = s.inlineCodeHorizontalInset(), v = s.inlineCodeVerticalExtra();
    const qreal b = s.textBaselineOffset();
    const qreal containerX = doc->documentMargin();
    const int end = start + length;
    for (QTextBlock block = doc->findBlock(start); block.isValid() && block.position() < end; block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (!layout) continue;
        const QPointF origin = layout->position();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const int ls = block.position() + line.textStart();
            const int le = ls + line.textLength();
            // Only the part of the run that lies on this line.
            const int a = std::max(start, ls), z = std::min(end, le);
            if (a >= z) continue;
            const qreal x1 = line.cursorToX(a - block.position()), x2 = line.cursorToX(z - block.position());
            // Run box in the text container's coordinates.
            const qreal rx = origin.x() + std::min(x1, x2) - containerX, rw = std::abs(x2 - x1);
            // The sideways inset is clamped to the room left of the run (rx) and right of it (W -
            // rx - rw). Example: with an inset of 4 and rx of 2, left is 2 and the box starts at
            // the container's edge.
            const qreal left = std::min(rx, inset);
            const qreal right = std::min(std::max(W - (rx + rw), 0.0), inset);
            // The glyphs sit on the line's baseline raised by the builder's offset.
            const qreal baseline = origin.y() + line.y() + line.ascent() - b;
            // One rect for each line the run covers, reaching v beyond the font's ascent above and
            // its descent below.
            out << QRectF(containerX + rx - std::max(left, 0.0), baseline - A - v, std::max(left, 0.0) + rw + right,
                          A + D + 2 * v);
        }
    }
    return out;
}

std::optional<QRectF> MessageTextView::rectInView(int start, int length) const
{
    QRectF all;
    // The union of all the line rects; no rects give none.
    for (const QRectF& r : pillRects(start, length)) all = all.isNull() ? r : all.united(r);
    if (all.isNull()) return std::nullopt;
    return all;
}

void MessageTextView::paintEvent(QPaintEvent* event)
{
    // Laid out at the view's width before drawing the decorations that are placed from it.
    fitToView();
    {
        // Decorations are drawn first so the text draws over them; this painter ends before the
        // base class paints on the same viewport.
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        paintDecorations(painter, event->rect());
    }
    QTextEdit::paintEvent(event);
}

const QList<MessageTextView::PillRun>& MessageTextView::pillRuns() const
{
    // Finding where each pill's glyphs are costs more than drawing it: kept
    // for as long as the layout stays the same.
    const QTextDocument* doc = document();
    const int tick = LayoutDebugSettings::shared().redrawTick();
    // Reused while the text width, the document revision and the redraw tick all match.
    if (m_pills && m_pillsWidth == doc->textWidth() && m_pillsRevision == doc->revision() && m_pillsTick == tick)
        return *m_pills;
    QList<PillRun> runs;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        // Neighbouring pill fragments form one run; a fragment that is not a pill, or the end of
        // the block, flushes it.
        int runStart = -1, runEnd = -1;
        const auto flush = [&] {
            if (runStart < 0) return;
            PillRun run{runStart, runEnd - runStart, pillRects(runStart, runEnd - runStart), {}};
            // The union of the run's rects, used to skip runs outside the exposed area.
            for (const QRectF& r : run.rects) run.bounds = run.bounds.isNull() ? r : run.bounds.united(r);
            runs.append(run);
            runStart = -1;
        };
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (isPill(f.charFormat())) {
                if (runStart < 0) runStart = f.position();
                runEnd = f.position() + f.length();
            } else {
                flush();
            }
        }
        flush();
    }
    m_pills = std::move(runs);
    m_pillsWidth = doc->textWidth();
    m_pillsRevision = doc->revision();
    m_pillsTick = tick;
    return *m_pills;
}

void MessageTextView::paintDecorations(QPainter& painter, const QRect& exposed)
{
    const bool hovering = m_animatingHit.has_value();
    // A chip's hover shadow goes beneath everything, and only once its progress is past 0.01.
    if (hovering && m_hoverProgress > 0.01 && m_animatingHit->kind != InlineHitTarget::Kind::codePill)
        drawAttachmentHoverShadow(painter, m_animatingHit->start, m_hoverProgress);
    // The exposed area is grown by margin, and each pill's bounds by 4 × margin so that its
    // shadow's reach is counted.
    const QRectF area = QRectF(exposed).adjusted(-margin, -margin, margin, margin);
    for (const PillRun& run : pillRuns()) {
        // Room around the pill for its hover shadow.
        if (!run.bounds.adjusted(-4 * margin, -4 * margin, 4 * margin, 4 * margin).intersects(area)) continue;
        // Matched by start and length, so only the hovered run gets the progress. During a
        // fade-out, m_animatingHit still names it until the fade ends.
        const bool hovered = hovering && m_animatingHit->kind == InlineHitTarget::Kind::codePill &&
                             m_animatingHit->start == run.start && m_animatingHit->length == run.length;
        drawPill(painter, run.rects, hovered ? m_hoverProgress : 0.0);
    }
}

void MessageTextView::drawPill(QPainter& painter, const QList<QRectF>& rects, qreal hoverAlpha)
{
    if (rects.isEmpty()) return;
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    const bool dark = AppearanceManager::shared().isDark();
    // Dark appearance uses fixed colours; light reads them from the layout settings.
    const QColor fill = dark ? QColor::fromRgbF(0.18f, 0.18f, 0.18f, 0.92f)
                             : QColor::fromRgbF(s.inlineCodeFillWhite(), s.inlineCodeFillWhite(), s.inlineCodeFillWhite(),
                                                s.inlineCodeFillAlpha());
    const QColor border = dark ? QColor::fromRgbF(0.35f, 0.35f, 0.35f, 0.55f)
                               : QColor::fromRgbF(s.inlineCodeBorderWhite(), s.inlineCodeBorderWhite(),
                                                  s.inlineCodeBorderWhite(), s.inlineCodeBorderAlpha());
    const qreal k = s.inlineCodeCornerRadius();
    QPainterPath path, outline;
    // Winding fill, so overlapping line rects fill as one shape with no holes.
    path.setFillRule(Qt::WindingFill);
    outline.setFillRule(Qt::WindingFill);
    for (const QRectF& r : rects) {
        path.addRoundedRect(r, k, k);
        outline.addRoundedRect(r.adjusted(0.25, 0.25, -0.25, -0.25), k, k);
    }
    if (hoverAlpha > 0) {
        // The offset counts upward: a negative one puts the shadow below.
        const QColor shadow = QColor::fromRgbF(0, 0, 0, float(std::clamp(hoverAlpha * s.pillHoverShadowAlpha(), 0.0, 1.0)));
        // Shadows are drawn before the fill, so the fill covers them inside the pill.
        for (const QRectF& r : rects)
            paintSoftShadow(painter, r, k, s.pillHoverShadowBlur(), QPointF(0, -s.pillHoverShadowOffsetY()), shadow);
    }
    painter.fillPath(path, fill);
    QPen pen(border, s.inlineCodeBorderWidth());
    painter.strokePath(outline, pen);
}

void MessageTextView::drawAttachmentHoverShadow(QPainter& painter, int position, qreal alphaScale)
{
    const QTextDocument* doc = document();
    if (position < 0 || position >= doc->characterCount()) return;
    const QTextCharFormat f = formatAt(doc, position);
    const auto kind = AttachmentFormat::kindOf(f);
    // Only the two chip kinds have a caster.
    if (kind != AttachmentFormat::Kind::figma && kind != AttachmentFormat::Kind::github) return;
    const QTextBlock block = doc->findBlock(position);
    const QTextLayout* layout = block.layout();
    if (!layout) return;
    const int rel = position - block.position();
    const QTextLine line = layout->lineForTextPosition(rel);
    if (!line.isValid()) return;
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    const QPointF origin = layout->position();
    // The chip's single character gives its sideways span, and the cell frame gives its height
    // above the baseline.
    const qreal x1 = line.cursorToX(rel), x2 = line.cursorToX(rel + 1);
    const qreal baseline = origin.y() + line.y() + line.ascent();
    const QRectF cell = InlineImageAttachmentCell::cellFrame(AttachmentFormat::CellValues::from(f));
    // The cell's frame counts upward from the baseline.
    QRectF shape(origin.x() + std::min(x1, x2), baseline - cell.y() - cell.height(), std::abs(x2 - x1), cell.height());
    // Inset on each side by the settings; a shape inset to nothing draws nothing.
    shape.adjust(s.chipHoverCasterInsetH(), s.chipHoverCasterInsetV(), -s.chipHoverCasterInsetH(),
                 -s.chipHoverCasterInsetV());
    if (shape.isEmpty()) return;
    const qreal k = s.chipHoverCasterCornerRadius();
    const QColor shadow = QColor::fromRgbF(0, 0, 0, float(std::clamp(alphaScale * s.chipHoverShadowAlpha(), 0.0, 1.0)));
    paintSoftShadow(painter, shape, k, s.chipHoverShadowBlur(), QPointF(0, -s.chipHoverShadowOffsetY()), shadow);
    // A caster in the theme's colour over the shadow, so only the shadow's edge shows around the
    // chip.
    const QColor caster = AppearanceManager::shared().isDark() ? QColor::fromRgbF(0.1f, 0.1f, 0.1f)
                                                               : QColor::fromRgbF(0.96f, 0.955f, 0.94f);
    QPainterPath path;
    path.addRoundedRect(shape, k, k);
    painter.fillPath(path, caster);
}

void MessageTextView::setPointingHand(bool on)
{
    viewport()->setCursor(on ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void MessageTextView::mouseMoveEvent(QMouseEvent* event)
{
    fitToView();
    const auto hit = hitTarget(event->position());
    // A new animation starts only when the hovered target changes, not on every move within it.
    if (hit != m_hoveredHit) {
        m_hoveredHit = hit;
        beginHoverAnimation(hit);
    }
    setPointingHand(hit.has_value());
    // A drag that selects goes on over pills and chips.
    if (!hit || event->buttons() != Qt::NoButton) QTextEdit::mouseMoveEvent(event);
}

void MessageTextView::leaveEvent(QEvent* event)
{
    // Fades out only if something was hovered.
    if (m_hoveredHit) {
        m_hoveredHit.reset();
        beginHoverAnimation(std::nullopt);
    }
    setPointingHand(false);
    QTextEdit::leaveEvent(event);
}

void MessageTextView::beginHoverAnimation(const std::optional<InlineHitTarget>& target)
{
    // The old animation's handlers are cut off before it stops, so only the new one drives the
    // progress.
    if (m_hoverAnimation) {
        m_hoverAnimation->disconnect(this);
        m_hoverAnimation->stop();  // deletes itself
    }
    // A fade-out keeps the last target, so its decoration can still be drawn while it fades.
    if (target) m_animatingHit = target;
    // Starts from the current progress: a hover left at 0.6 fades from 0.6 down to 0, not from 1.
    m_hoverAnimationStartProgress = m_hoverProgress;
    m_hoverAnimationTarget = target ? 1.0 : 0.0;
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(hoverAnimationDurationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const qreal e = value.toReal();
        // progress = start + e × (target - start), with e eased from 0 to 1.
        m_hoverProgress = m_hoverAnimationStartProgress + e * (m_hoverAnimationTarget - m_hoverAnimationStartProgress);
        viewport()->update();
    });
    connect(animation, &QVariantAnimation::finished, this, [this] {
        m_hoverProgress = m_hoverAnimationTarget;
        // The target is forgotten only after a full fade-out.
        if (m_hoverAnimationTarget == 0) m_animatingHit.reset();
        viewport()->update();
    });
    m_hoverAnimation = animation;
    // The animation deletes itself once it is stopped or finished.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

bool MessageTextView::isOpenableLink(const QUrl& url)
{
    // Compares the scheme without regard to case. A click opens no other scheme.
    const QString scheme = url.scheme().toLower();
    return scheme == u"http" || scheme == u"https" || scheme == u"mailto";
}

void MessageTextView::handleClick(const InlineHitTarget& target)
{
    if (target.kind != InlineHitTarget::Kind::codePill) {
        if (isOpenableLink(target.url)) QDesktopServices::openUrl(target.url);
        return;
    }
    // The display keeps no-break spaces; pasted code must run in a shell.
    QString code = target.text;
    code.replace(QChar(0x00A0), u' ');
    QGuiApplication::clipboard()->setText(code, QClipboard::Clipboard);
    const auto rect = rectInView(target.start, target.length);
    // The copy stands even when no toast can be placed.
    if (!rect || !isVisible() || !window()) return;
    // The toast is anchored at the top centre of the pill's bounds, mapped to global coordinates.
    const QPointF anchor(rect->center().x(), rect->top());
    CopyToast::shared().show(viewport()->mapToGlobal(anchor.toPoint()), tr("Copied!"), viewport());
}

void MessageTextView::mousePressEvent(QMouseEvent* event)
{
    fitToView();
    if (event->button() == Qt::LeftButton) {
        // Pills and chips come first, then links. Either way the press is taken and marked, so its
        // release is taken too.
        if (const auto hit = hitTarget(event->position())) {
            handleClick(*hit);
            m_pressSwallowed = true;
            event->accept();
            return;
        }
        if (const auto url = linkURL(event->position()); url && isOpenableLink(*url)) {
            QDesktopServices::openUrl(*url);
            m_pressSwallowed = true;
            event->accept();
            return;
        }
    }
    // Any other press goes to the editor, for selecting.
    m_pressSwallowed = false;
    QTextEdit::mousePressEvent(event);
}

void MessageTextView::mouseDoubleClickEvent(QMouseEvent* event)
{
    fitToView();
    // The second click of a double click on a pill copies again.
    if (event->button() == Qt::LeftButton && (hitTarget(event->position()) ||
                                              (linkURL(event->position()) && isOpenableLink(*linkURL(event->position()))))) {
        // Handled as a press, so a double click on a chip or link opens it again too.
        mousePressEvent(event);
        return;
    }
    QTextEdit::mouseDoubleClickEvent(event);
}

void MessageTextView::mouseReleaseEvent(QMouseEvent* event)
{
    fitToView();
    // The release of a taken press never reaches the editor, so it ends no selection the editor
    // never began.
    if (m_pressSwallowed && event->button() == Qt::LeftButton) {
        m_pressSwallowed = false;
        event->accept();
        return;
    }
    QTextEdit::mouseReleaseEvent(event);
}
