/*
 * Keeps a rich text view and a plain draft string in step. The constructor fills the view from the
 * draft through insertAttributedDraft, and each later user edit reaches handleTextChanged. That
 * handler runs the absorb passes, which find Figma links, then GitHub links, then media paths, and
 * replaceMatches swaps each found range for one object character with an attachment format.
 * writeBack then compares the view's plain text with m_text and emits textEdited, and updateHeight
 * reports a clamped height. m_isMutatingProgrammatically is set around every programmatic edit, so
 * those edits skip absorption and the size-change height update. A drop inserts a hidden stack,
 * asks for a fly-in animation and loads the pictures on a worker thread.
 */
#include "composer/RichChatInput.h"

#include "composer/AttachmentFormat.h"
#include "composer/DropImageCache.h"
#include "composer/FigmaChip.h"
#include "composer/InlineImageAttachment.h"
#include "composer/InlineImageStack.h"
#include "composer/PromptText.h"
#include "composer/RichMessageText.h"
#include "model/LayoutDebugSettings.h"
#include "platform/WhenFinished.h"

#include <QAbstractTextDocumentLayout>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace {

// Used as the root frame's margin on all four sides, so the layout's document size includes it
// twice vertically; updateHeight takes it off and adds it back.
constexpr qreal kInset = 6;  // above, below and beside the text
// Bounds of the reported height, insets included: updateHeight clamps to [28, 140].
constexpr qreal kMinHeight = 28;
constexpr qreal kMaxHeight = 140;

// Sets the flag for the lifetime of the guard.
struct Mutating {
    bool& flag;
    // The value before the guard, restored when the guard ends, so a guard nested inside another
    // leaves the flag set until the outer one ends.
    bool old;
    explicit Mutating(bool& f) : flag(f), old(f) { flag = true; }
    ~Mutating() { flag = old; }
};

// The toolkit's own rule for placeholder text: the text colour at half strength.
QColor placeholderColor(QColor text)
{
    // 128 of 255 is the half strength.
    text.setAlpha(128);
    return text;
}

} // namespace

RichChatInput::RichChatInput(const QString& text, const QFont& font, const QColor& textColor, QWidget* parent)
    : QObject(parent)
    , m_view(new ChatTextView(parent))
    , m_text(text)
    , m_font(font)
    , m_textColor(textColor)
    , m_lastLayoutRedrawToken(LayoutDebugSettings::shared().redrawTick())
{
    // Registering the type lets DropAnimation values travel through queued signal connections of
    // dropAnimationRequested.
    qRegisterMetaType<DropAnimation>();
    ChatTextView* v = m_view;
    // Pasted content arrives as plain text, so the absorb passes see links and paths as characters
    // to match.
    v->setAcceptRichText(false);
    v->setFrameStyle(QFrame::NoFrame);
    v->setFont(font);
    QPalette pal = v->palette();
    pal.setColor(QPalette::Text, textColor);
    pal.setColor(QPalette::PlaceholderText, placeholderColor(textColor));
    // A transparent base, with auto-fill off on the viewport and the view, leaves the background
    // to whatever is drawn behind the editor.
    pal.setColor(QPalette::Base, Qt::transparent);
    v->setPalette(pal);
    v->viewport()->setAutoFillBackground(false);
    v->setAutoFillBackground(false);
    v->setLineWrapMode(QTextEdit::WidgetWidth);
    // With no scroll bars the editor grows instead; its height goes out through
    // dynamicHeightChanged.
    v->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v->setUndoRedoEnabled(true);
    QTextDocument* doc = v->document();
    // The inset comes from the root frame's margins rather than the document margin, so all four
    // sides are kInset.
    doc->setDocumentMargin(0);
    QTextFrameFormat frame = doc->rootFrame()->frameFormat();
    frame.setTopMargin(kInset);
    frame.setBottomMargin(kInset);
    frame.setLeftMargin(kInset);
    frame.setRightMargin(kInset);
    doc->rootFrame()->setFrameFormat(frame);
    InlineImageAttachmentCell::forDocument(doc);
    // The typing format keeps newly typed characters in text attributes rather than taking on a
    // neighbouring attachment's format.
    v->setTypingFormat(textFormat());

    {
        // The initial fill is not an undo step, and under the guard it is neither absorbed again
        // nor used to report a height.
        Mutating m(m_isMutatingProgrammatically);
        doc->setUndoRedoEnabled(false);
        QTextCursor c(doc);
        insertAttributedDraft(c, text, m_font, m_textColor, false);
        doc->setUndoRedoEnabled(true);
    }

    // A paste runs the passes without requireTrailing, so a link or path pasted at the very end is
    // absorbed at once. The order is Figma, GitHub, then media paths.
    v->onPaste = [this] {
        absorbLinks(false, figmaInlineRegex(), true);
        absorbLinks(false, githubInlineRegex(), false);
        absorbImagePaths(false);
        writeBack();
        updateHeight();
    };
    v->onAttachableDrop = [this](const QStringList& paths, QPointF point) { insertImagesInline(paths, point); };
    v->onPasteImage = [this](const QStringList& paths) { insertImagesInline(paths, std::nullopt); };
    v->onDragHighlight = [this](bool flag) {
        // Deferred to the next event loop pass; the signal fires only when the targeted state
        // actually changes.
        QTimer::singleShot(0, this, [this, flag] {
            if (m_dropTargeted == flag) return;
            m_dropTargeted = flag;
            emit dropTargetedChanged(flag);
        });
    };
    v->onReturn = [this] {
        if (onSubmit) onSubmit();
    };
    // Reads the member at call time, so callbacks assigned after construction take effect. An
    // unset callback answers false.
    const auto hook = [](std::function<bool()> RichChatInput::*member, RichChatInput* self) {
        return [self, member] { return (self->*member) ? (self->*member)() : false; };
    };
    v->onArrowUp = hook(&RichChatInput::onArrowUp, this);
    v->onArrowDown = hook(&RichChatInput::onArrowDown, this);
    v->onShiftTab = hook(&RichChatInput::onShiftTab, this);
    v->onEscape = hook(&RichChatInput::onEscape, this);
    v->onCancelKey = hook(&RichChatInput::onCancelKey, this);

    connect(v, &QTextEdit::textChanged, this, &RichChatInput::handleTextChanged);
    // Wrapping at a new width changes the height too.
    connect(doc->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] {
        // Programmatic edits are skipped here; their callers report the height themselves,
        // directly or through a deferred updateHeight.
        if (!m_isMutatingProgrammatically) updateHeight();
    });
    // The first height is computed on the next event loop pass.
    QTimer::singleShot(0, this, &RichChatInput::updateHeight);
    QTimer::singleShot(50, v, [v] {
        if (v->window()) v->setFocus(Qt::OtherFocusReason);
    });
}

QTextCharFormat RichChatInput::textFormat() const
{
    return LayoutDebugSettings::shared().textAttributes(m_font, m_textColor).charFormat();
}

QTextCharFormat RichChatInput::attachmentBase() const
{
    return LayoutDebugSettings::shared().attachmentAttributes(m_font, m_textColor).charFormat();
}

QString RichChatInput::scanText() const
{
    // Same length as the document: block breaks become line feeds, and an
    // attachment's character ends any link or path that runs into it.
    QString s = m_view->document()->toRawText();
    // Each character is mapped one for one, so an index into the result is a document position,
    // and replaceMatches can use match spans directly as cursor positions.
    for (QChar& c : s)
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator || c == QChar::ObjectReplacementCharacter)
            c = u'\n';
    return s;
}

void RichChatInput::setPlaceholder(const QString& placeholder)
{
    // An unchanged placeholder skips the repaint.
    if (!m_view || m_view->placeholderString == placeholder) return;
    m_view->placeholderString = placeholder;
    m_view->viewport()->update();
}

void RichChatInput::setTextColor(const QColor& color)
{
    if (!m_view || color == m_textColor) return;
    m_textColor = color;
    QPalette pal = m_view->palette();
    pal.setColor(QPalette::Text, color);
    pal.setColor(QPalette::PlaceholderText, placeholderColor(color));
    m_view->setPalette(pal);
    // The typing format carries the colour, so it is set again for new text.
    m_view->setTypingFormat(textFormat());
}

void RichChatInput::setText(const QString& text)
{
    // m_text takes the bar's string first, so writeBack compares against it. When the bar echoes
    // back the string just emitted, the view already matches, so there is no rebuild and the caret
    // stays where it is.
    m_text = text;
    if (!m_view || m_view->plainText() == text) return;
    rebuild();
}

void RichChatInput::rebuild()
{
    {
        Mutating m(m_isMutatingProgrammatically);
        QTextCursor c(m_view->document());
        // Clearing and refilling happen in one edit block, so undo treats them as a single step.
        c.beginEditBlock();
        c.select(QTextCursor::Document);
        c.removeSelectedText();
        insertAttributedDraft(c, m_text, m_font, m_textColor, false);
        c.endEditBlock();
    }
    // Called once the old content is gone, so attachments that only the old content used are no
    // longer referenced.
    InlineImageAttachmentCell::forDocument(m_view->document())->dropUnreferenced();
    QTextCursor end(m_view->document());
    end.movePosition(QTextCursor::End);
    m_view->setTextCursor(end);
    m_view->setTypingFormat(textFormat());
    // The writer may not give the draft back (paths the stack merged were
    // more than one space apart): the draft takes its output once, so the
    // next render finds them equal.
    writeBack();
    QTimer::singleShot(0, this, &RichChatInput::updateHeight);
}

void RichChatInput::setLayoutRedrawToken(int token)
{
    // A repeated token does nothing; refreshAttachments renders every chip and stack again.
    if (token == m_lastLayoutRedrawToken) return;
    m_lastLayoutRedrawToken = token;
    refreshAttachments();
}

void RichChatInput::handleTextChanged()
{
    if (!m_view) return;
    if (!m_isMutatingProgrammatically) {
        // One scan of the text serves the passes until one of them changes it.
        QString text = scanText();
        // Each pass that changes the document shifts positions, so the text is scanned again
        // before the next pass. A pass that changes nothing reuses the same scan.
        if (absorbLinks(true, figmaInlineRegex(), true, &text)) text = scanText();
        if (absorbLinks(true, githubInlineRegex(), false, &text)) text = scanText();
        absorbImagePaths(true, &text);
    }
    // Runs for programmatic changes too, so the draft follows every change of the view's plain
    // text.
    writeBack();
    updateHeight();
}

void RichChatInput::writeBack()
{
    if (!m_view) return;
    const QString plain = m_view->plainText();
    // An unchanged string emits nothing. This ends the round trip setText → rebuild → writeBack
    // without a second textEdited.
    if (plain == m_text) return;
    m_text = plain;
    emit textEdited(plain);
}

bool RichChatInput::replaceMatches(const QString& text, const QList<std::pair<qsizetype, qsizetype>>& matches,
                                   bool requireTrailing, const std::function<std::optional<QTextCharFormat>(const QString&)>& make)
{
    // With no matches, the document and the typing format are left untouched.
    if (matches.isEmpty()) return false;
    Mutating guard(m_isMutatingProgrammatically);
    QTextCursor c(m_view->document());
    bool changed = false;
    c.beginEditBlock();
    // Last to first, so the earlier ranges stay valid.
    for (auto it = matches.crbegin(); it != matches.crend(); ++it) {
        const auto [start, end] = *it;
        // A link or path being typed becomes an attachment once a character follows.
        if (requireTrailing && end >= text.size()) continue;
        const auto attachment = make(text.mid(start, end - start));
        // make gives nothing for text that should stay text, such as an invalid URL or a missing
        // file.
        if (!attachment) continue;
        changed = true;
        QTextCharFormat f = attachmentBase();
        f.merge(*attachment);
        c.setPosition(int(start));
        c.setPosition(int(end), QTextCursor::KeepAnchor);
        // One object character replaces the whole span, which shortens the document by end − start
        // − 1. Only positions after the span move, which is why the loop runs last to first.
        c.insertText(QString(QChar::ObjectReplacementCharacter), f);
    }
    c.endEditBlock();
    if (changed) InlineImageAttachmentCell::forDocument(m_view->document())->dropUnreferenced();
    // The caret may now sit beside a new attachment, whose format would otherwise carry into the
    // next typed characters.
    m_view->setTypingFormat(textFormat());
    return changed;
}

bool RichChatInput::absorbLinks(bool requireTrailing, const QRegularExpression& regex, bool figma, const QString* scanned)
{
    // A regex that failed to compile would find nothing, so it returns false early.
    if (!m_view || !regex.isValid()) return false;
    const QString text = scanned ? *scanned : scanText();
    QList<std::pair<qsizetype, qsizetype>> matches;
    for (auto it = regex.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        matches.append({m.capturedStart(), m.capturedEnd()});
    }
    QTextDocument* doc = m_view->document();
    return replaceMatches(text, matches, requireTrailing, [&](const QString& url) -> std::optional<QTextCharFormat> {
        // A match that QUrl rejects in strict mode stays plain text.
        if (!QUrl(url, QUrl::StrictMode).isValid()) return std::nullopt;
        return figma ? makeFigmaAttachment(doc, url, renderFigmaChipImage(url), m_font)
                     : makeGitHubAttachment(doc, url, renderGitHubChipImage(url), m_font);
    });
}

bool RichChatInput::absorbImagePaths(bool requireTrailing, const QString* scanned)
{
    if (!m_view) return false;
    const QString text = scanned ? *scanned : scanText();
    QTextDocument* doc = m_view->document();
    // The rotation range is read once for the whole pass.
    const qreal range = LayoutDebugSettings::shared().imageStackRotationRange();
    // Every typed path becomes a stack of its own.
    return replaceMatches(text, findImagePathCandidates(text), requireTrailing,
                          [&](const QString& path) -> std::optional<QTextCharFormat> {
                              // Any existing entry qualifies; a path to nothing on disk stays
                              // text.
                              if (!QFileInfo::exists(path)) return std::nullopt;
                              // One rotation, because each typed path becomes a one-file stack.
                              // Unlike splitMessageChunks, neighbouring paths are not merged here.
                              const QList<qreal> rotations = makeStackRotations(1, range);
                              const QImage image = composeInlineImageStack(preloadImages({path}), rotations);
                              return makeInlineImageAttachment(doc, {path}, image, m_font, rotations);
                          });
}

void RichChatInput::insertImagesInline(const QStringList& paths, std::optional<QPointF> mouseLocal)
{
    if (!m_view || paths.isEmpty()) return;
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    QTextDocument* doc = m_view->document();
    const QList<qreal> rotations = makeStackRotations(int(paths.size()), s.imageStackRotationRange());
    QTextCharFormat f = attachmentBase();
    // A drop's format is made without a picture; the picture is prepared later on a worker thread.
    // A paste composes the stack now, on the main thread.
    if (mouseLocal) f.merge(makeInlineImageAttachment(doc, paths, m_font, rotations));
    else f.merge(makeInlineImageAttachment(doc, paths, composeInlineImageStack(preloadImages(paths), rotations), m_font, rotations));
    // characterCount counts the final paragraph separator, so length is the last position a
    // character can be inserted at. The stack goes in at the selection's start, and any selected
    // text is kept.
    const int length = doc->characterCount() - 1;
    const int index = std::clamp(m_view->textCursor().selectionStart(), 0, length);
    {
        Mutating guard(m_isMutatingProgrammatically);
        QTextCursor c(doc);
        c.beginEditBlock();
        c.setPosition(index);
        c.insertText(QString(QChar::ObjectReplacementCharacter), f);
        c.endEditBlock();
    }
    QTextCursor after(doc);
    after.setPosition(index + 1);
    // The caret moves to just after the new stack.
    m_view->setTextCursor(after);
    m_view->setTypingFormat(textFormat());
    writeBack();
    updateHeight();
    // A paste ends here; only a drop hides the stack and animates it.
    if (!mouseLocal) return;

    const int id = AttachmentFormat::cellId(f);
    InlineImageAttachmentCell* cell = InlineImageAttachmentCell::forDocument(doc);
    // The stack stays hidden until the fly-in's onLanded shows it.
    cell->setHidden(id, true);
    m_view->viewport()->update();

    // The landing point: the middle of the stack's cell on its line.
    QPointF landing = *mouseLocal;
    doc->documentLayout();  // lays out if needed
    const QTextBlock block = doc->findBlock(index);
    // Without laid-out lines, landing stays at the drop point itself.
    if (QTextLayout* layout = block.layout(); layout && layout->lineCount() > 0) {
        const int rel = index - block.position();
        const QTextLine line = layout->lineForTextPosition(rel);
        if (line.isValid()) {
            const QRectF blockRect = doc->documentLayout()->blockBoundingRect(block);
            // The x positions of the stack's character and the next one are its left and right
            // edges on the line.
            const qreal left = line.cursorToX(rel), right = line.cursorToX(rel + 1);
            const auto v = AttachmentFormat::CellValues::from(f);
            const qreal height = v.cellHeightOverride > 0 ? v.cellHeightOverride : v.totalSize.height();
            const qreal baseline = blockRect.top() + line.y() + line.ascent();
            // The cell's vertical centre sits cellBaselineY plus half its height above the
            // baseline. Subtracting the scroll values turns document coordinates into viewport
            // ones.
            landing = QPointF(blockRect.left() + (left + right) / 2 - m_view->horizontalScrollBar()->value(),
                              baseline - (v.cellBaselineY + height / 2) - m_view->verticalScrollBar()->value());
        }
    }
    const QFontMetricsF fm(m_font);
    const qreal tile = s.imageStackTileSize(), frame = s.imageStackFramePadding(), step = s.imageStackHorizontalStep();
    const int n = int(paths.size());
    const qreal extra = step * std::max(n - 1, 0);
    // Scales a tile and its frame to the font's line height times the draw scale. Example: ascent
    // 12, descent 4, tile 30, frame 2, draw scale 1 give 16 / 32 = 0.5.
    const qreal imageScale = s.imageAttachmentDrawScale() * (fm.ascent() + fm.descent()) / (tile + frame);
    // Example: with the numbers above and three paths at step 6, extra = 12 and the drawn width is
    // (30 + 2 + 12) × 0.5 = 22.
    const qreal drawnWidth = (tile + frame + extra) * imageScale;

    DropAnimation animation;
    animation.id = QUuid::createUuid();
    animation.urls = paths;
    animation.rotations = rotations;
    animation.startInEditor = *mouseLocal;
    // The stack's left edge, landing.x + shift − drawnWidth / 2, plus the centre of the tile
    // offset by all n − 1 steps. Example: landing.x 100 and shift 0 give 100 − 11 + (15 + 1 + 12)
    // × 0.5 = 103.
    animation.topTileCenter = QPointF(landing.x() + s.imageAttachmentHorizontalShift() - drawnWidth / 2 +
                                          (tile / 2 + frame / 2 + extra) * imageScale,
                                      landing.y() + s.imageAttachmentVerticalShift());
    animation.tileStep = step * imageScale;
    animation.imageScale = imageScale;
    QPointer<ChatTextView> view = m_view;
    QPointer<QTextDocument> document = doc;
    // QPointers let the callback run after the view or document is gone: with no document it does
    // nothing.
    animation.onLanded = [view, document, id] {
        if (!document) return;
        InlineImageAttachmentCell::forDocument(document)->setHidden(id, false);
        if (view) view->viewport()->update();
    };
    emit dropAnimationRequested(animation);

    // The pictures load off the main thread; the fly-in meets them in the cache.
    whenFinished(QtConcurrent::run([paths] { return preloadImages(paths); }), this,
                 [view, document, id, rotations](FutureOutcome<QList<DropImageCache::Pair>> loaded) {
                     if (!loaded || !document) return;
                     InlineImageAttachmentCell::forDocument(document)->setPreparedImage(
                         id, composeInlineImageStack(*loaded, rotations));
                     if (view) view->viewport()->update();
                 });
}

void RichChatInput::refreshAttachments()
{
    if (!m_view) return;
    QTextDocument* doc = m_view->document();
    // Replacements are collected first and applied afterwards, because editing while walking the
    // fragments would change the fragments being walked.
    struct Replacement {
        int position;
        QTextCharFormat format;
    };
    QList<Replacement> replacements;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            const QTextCharFormat f = frag.charFormat();
            const auto kind = AttachmentFormat::kindOf(f);
            if (kind == AttachmentFormat::Kind::none) continue;
            // Neighbouring attachments with equal formats can share one fragment, so each of its
            // characters gets its own new format.
            for (int k = 0; k < frag.length(); ++k) {
                QTextCharFormat n = attachmentBase();
                if (kind == AttachmentFormat::Kind::figma) {
                    const QString url = AttachmentFormat::url(f);
                    // The chip is rendered again from its stored URL under the current settings.
                    n.merge(makeFigmaAttachment(doc, url, renderFigmaChipImage(url), m_font));
                } else if (kind == AttachmentFormat::Kind::github) {
                    const QString url = AttachmentFormat::url(f);
                    n.merge(makeGitHubAttachment(doc, url, renderGitHubChipImage(url), m_font));
                } else {
                    const QStringList urls = AttachmentFormat::urls(f);
                    const QList<qreal> rotations = AttachmentFormat::rotations(f);
                    // The stack keeps its paths and rotations; only its picture is composed again.
                    n.merge(makeInlineImageAttachment(doc, urls, composeInlineImageStack(preloadImages(urls), rotations),
                                                      m_font, rotations));
                }
                replacements.append({frag.position() + k, n});
            }
        }
    }
    const TextAttributes text = LayoutDebugSettings::shared().textAttributes(m_font, m_textColor);
    {
        Mutating guard(m_isMutatingProgrammatically);
        QTextCursor c(doc);
        c.beginEditBlock();
        // Each replacement swaps one character for one, so the collected positions stay valid.
        for (auto it = replacements.crbegin(); it != replacements.crend(); ++it) {
            c.setPosition(it->position);
            c.setPosition(it->position + 1, QTextCursor::KeepAnchor);
            c.insertText(QString(QChar::ObjectReplacementCharacter), it->format);
        }
        c.select(QTextCursor::Document);
        // The current block attributes are merged into every block, not only those holding
        // attachments.
        c.mergeBlockFormat(text.blockFormat());
        // Text runs take the current baseline offset; attachment runs have none.
        QTextCharFormat offset;
        // The merge format holds only the baseline offset, so text runs keep their font and
        // colour.
        offset.setBaselineOffset(text.charFormat().baselineOffset());
        QList<std::pair<int, int>> textRuns;
        // Fragments are collected again here, because the replacements above changed them.
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (AttachmentFormat::kindOf(it.fragment().charFormat()) == AttachmentFormat::Kind::none)
                    textRuns.append({it.fragment().position(), it.fragment().length()});
        for (const auto& [pos, len] : textRuns) {
            c.setPosition(pos);
            c.setPosition(pos + len, QTextCursor::KeepAnchor);
            c.mergeCharFormat(offset);
        }
        c.endEditBlock();
    }
    // Cells of the replaced attachment formats are no longer referenced once the loop is done.
    InlineImageAttachmentCell::forDocument(doc)->dropUnreferenced();
    m_view->setTypingFormat(textFormat());
    writeBack();
}

void RichChatInput::updateHeight()
{
    if (!m_view) return;
    QAbstractTextDocumentLayout* layout = m_view->document()->documentLayout();
    if (!layout) return;
    // The height of the content alone, without the two insets.
    const qreal used = layout->documentSize().height() - 2 * kInset;
    // The 0.001 absorbs layout noise. Example: used 20.0004 gives ceil(19.9994) = 20 and a height
    // of 32, while used 20.3 gives 21 and 33. The result is clamped to 28..140.
    const qreal wanted = std::clamp(std::ceil(used - 0.001) + 2 * kInset, kMinHeight, kMaxHeight);
    // Changes of half a pixel or less are not reported. The starting value of 18 lies below the
    // minimum, so the first call always emits.
    if (std::abs(wanted - m_dynamicHeight) <= 0.5) return;
    m_dynamicHeight = wanted;
    emit dynamicHeightChanged(wanted);
}
