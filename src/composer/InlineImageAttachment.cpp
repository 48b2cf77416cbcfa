/*
 * Implements the per-document handler that Qt's text layout calls for chip and stack objects, and
 * the functions that build their formats. A format carries the cell values and a CellId. The
 * handler's table maps that id to a picture and hidden flag, which makeAttachmentFormat fills
 * through addCell. Layout asks intrinsicSize for the room above the baseline and passes drawObject
 * the object's rect, which is turned back into the cell frame and drawn by drawScaled. Handlers
 * are found by object name among the document's direct children; forNewDocument delays
 * registration until the document sets its layout.
 */
#include "composer/InlineImageAttachment.h"

#include "composer/FigmaChip.h"
#include "composer/InlineImageStack.h"
#include "model/LayoutDebugSettings.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QVariantList>

#include <cmath>

using namespace AttachmentFormat;

// Being a child of the document, the handler is deleted with it; the object name is how find
// locates it.
InlineImageAttachmentCell::InlineImageAttachmentCell(QTextDocument* document) : QObject(document)
{
    setObjectName(QStringLiteral("InlineImageAttachmentCell"));
}

// A second call with the same layout does nothing. After documentLayoutChanged, a new layout is
// registered again for all three object types.
void InlineImageAttachmentCell::registerHandlers()
{
    // The parent is always the document given to the private constructor. documentLayout() makes a
    // default layout when none exists yet.
    auto* layout = static_cast<QTextDocument*>(parent())->documentLayout();
    if (m_registeredWith == layout) return;
    m_registeredWith = layout;
    for (int type : {int(FigmaObject), int(GitHubObject), int(InlineImageObject)}) layout->registerHandler(type, this);
}

InlineImageAttachmentCell* InlineImageAttachmentCell::find(QTextDocument* document)
{
    return document->findChild<InlineImageAttachmentCell*>(QStringLiteral("InlineImageAttachmentCell"),
                                                            Qt::FindDirectChildrenOnly);
}

// An existing handler is returned as it is, even if forDocument made and registered it earlier.
InlineImageAttachmentCell* InlineImageAttachmentCell::forNewDocument(QTextDocument* document)
{
    if (auto* existing = find(document)) return existing;
    auto* cell = new InlineImageAttachmentCell(document);
    cell->m_waitsForLayout = true;
    // Emitted when the layout is set and before it lays the text out.
    connect(document, &QTextDocument::documentLayoutChanged, cell, &InlineImageAttachmentCell::registerHandlers);
    return cell;
}

InlineImageAttachmentCell* InlineImageAttachmentCell::forDocument(QTextDocument* document)
{
    auto* cell = find(document);
    if (!cell) cell = new InlineImageAttachmentCell(document);
    // A deferred handler is left to its connection. Calling registerHandlers here would make
    // documentLayout() build the layout early.
    if (!cell->m_waitsForLayout) cell->registerHandlers();
    return cell;
}

int InlineImageAttachmentCell::addCell(const QImage& preparedImage, bool isHidden)
{
    // Ids start at 1 and only rise, so an id of 0 or less means no cell, and a dropped id is never
    // given out again.
    const int id = m_nextId++;
    m_cells.insert(id, Entry{preparedImage, isHidden});
    return id;
}

// An unknown id yields a default Entry, so the result is a null image.
QImage InlineImageAttachmentCell::preparedImage(int id) const { return m_cells.value(id).preparedImage; }

void InlineImageAttachmentCell::setPreparedImage(int id, const QImage& image)
{
    if (auto it = m_cells.find(id); it != m_cells.end()) it->preparedImage = image;
}

// The whole document is scanned on each call. Example: with table ids {1, 2, 3} and fragments that
// refer to 1 and 3, entry 2 is erased and 1 is returned.
int InlineImageAttachmentCell::dropUnreferenced()
{
    QSet<int> used;
    const auto* document = static_cast<const QTextDocument*>(parent());
    for (QTextBlock b = document->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (const int id = cellId(it.fragment().charFormat()); id > 0) used.insert(id);
    int dropped = 0;
    for (auto it = m_cells.begin(); it != m_cells.end();) {
        if (used.contains(it.key())) {
            ++it;
        } else {
            it = m_cells.erase(it);
            ++dropped;
        }
    }
    return dropped;
}

// Rebuilds a picture from the format alone. Chips come from the render memo; stacks read their
// files through the shared cache on this thread, so uncached files are read and decoded here.
QImage InlineImageAttachmentCell::pictureFor(const QTextFormat& format)
{
    switch (kindOf(format)) {
    case Kind::figma: return renderFigmaChipImage(url(format));
    case Kind::github: return renderGitHubChipImage(url(format));
    case Kind::image: {
        const QStringList files = urls(format);
        return composeInlineImageStack(preloadImages(files), rotations(format));
    }
    case Kind::none: break;
    }
    return {};
}

bool InlineImageAttachmentCell::isHidden(int id) const { return m_cells.value(id).isHidden; }

void InlineImageAttachmentCell::setHidden(int id, bool hidden)
{
    if (auto it = m_cells.find(id); it != m_cells.end()) it->isHidden = hidden;
}

// Example: total 30×16 with drawScale 1.5 and reserveScaledWidth gives width 45; a drawScale below
// 1 leaves 30. An override of 0 keeps height 16.
QSizeF InlineImageAttachmentCell::cellSize(const CellValues& v)
{
    qreal width = v.totalSize.width();
    if (v.reserveScaledWidth) width = std::max(width, width * v.drawScale);
    const qreal height = v.cellHeightOverride > 0 ? v.cellHeightOverride : v.totalSize.height();
    return {width, height};
}

QRectF InlineImageAttachmentCell::cellFrame(const CellValues& v) { return QRectF(QPointF(0, v.cellBaselineY), cellSize(v)); }

// The height is the part of the frame above the baseline. With height 20 and cellBaselineY −4, the
// box reaches 4 below the baseline and 16 above it. A box entirely below the baseline gets height
// 0.
QSizeF InlineImageAttachmentCell::intrinsicSize(QTextDocument*, int, const QTextFormat& format)
{
    const QRectF frame = cellFrame(CellValues::from(format));
    return QSizeF(frame.width(), std::max<qreal>(0, frame.height() + frame.y()));
}

void InlineImageAttachmentCell::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int,
                                           const QTextFormat& format)
{
    // An attachment whose cell was dropped and that came back (undo): its
    // picture is made again from what its format keeps.
    if (const int id = cellId(format); id > 0 && !m_cells.contains(id)) m_cells.insert(id, Entry{pictureFor(format), false});
    const CellValues v = CellValues::from(format);
    const QRectF box = cellFrame(v);
    // Qt places the object's bottom on the baseline, so rect.bottom() is the baseline.
    const qreal baseline = rect.bottom();
    // Back to y down: the box's top is its upper edge above the baseline.
    const QRectF frame(rect.left(), baseline - (box.y() + box.height()), box.width(), box.height());
    // With box y −4, height 20 and a baseline at 100, the frame runs from 84 to 104, reaching 4
    // below the baseline.
    drawScaled(painter, frame, format);
}

// The picture is sized contentSize × drawScale and centred on the frame, then shifted. Without
// reserveScaledWidth it can therefore spill past the frame. A hidden, missing or null picture
// draws nothing, but the debug outline is still drawn.
void InlineImageAttachmentCell::drawScaled(QPainter* painter, const QRectF& frame, const QTextFormat& format) const
{
    const CellValues v = CellValues::from(format);
    const int id = cellId(format);
    const auto it = m_cells.constFind(id);
    if (it != m_cells.cend() && !it->isHidden && !it->preparedImage.isNull()) {
        const qreal w = v.contentSize.width() * v.drawScale;
        const qreal h = v.contentSize.height() * v.drawScale;
        const qreal x = frame.center().x() - w / 2 + v.horizontalShift;
        const qreal y = frame.center().y() - h / 2 + v.verticalShift;
        const qreal s = mainScreenScale(2.0);
        // Snapping to the primary screen's pixels: at scale 2, 10.3 becomes round(20.6)/2 = 10.5.
        const auto snap = [s](qreal value) { return std::round(value * s) / s; };
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // The composition mode and opacity are reset so the caller's painter state cannot fade or
        // blend the picture; restore puts them back.
        painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter->setOpacity(1.0);
        painter->drawImage(QRectF(snap(x), snap(y), snap(w), snap(h)), it->preparedImage);
        painter->restore();
    }
    if (LayoutDebugSettings::shared().showBoundingBoxes()) {
        painter->save();
        painter->setPen(QPen(Qt::red, 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(frame.adjusted(0.5, 0.5, -0.5, -0.5));
        painter->restore();
    }
}

qreal fontLineHeight(const QFont& font)
{
    const QFontMetricsF m(font);
    return m.ascent() + m.descent();
}

namespace {

QTextCharFormat makeStackFormat(QTextDocument* document, const QStringList& urls, const QImage& image,
                                qreal pictureWidth, qreal pictureHeight, const QFont& font,
                                std::optional<QList<qreal>> rotations)
{
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    // Given rotations are kept as they are; otherwise one is drawn per url within
    // ±imageStackRotationRange.
    const QList<qreal> tilt = rotations ? *rotations : makeStackRotations(int(urls.size()), s.imageStackRotationRange());
    CellValues v;
    v.drawScale = s.imageAttachmentDrawScale();
    v.horizontalPadding = s.imageAttachmentHorizontalPadding();
    v.verticalShift = s.imageAttachmentVerticalShift();
    v.horizontalShift = s.imageAttachmentHorizontalShift();
    v.cellHeightOverride = s.imageAttachmentCellHeight();
    v.cellBaselineY = s.imageAttachmentCellBaselineY();
    // A stack reserves only its unscaled width, unlike the chips.
    v.reserveScaledWidth = false;
    QTextCharFormat f =
        makeAttachmentFormat(document, InlineImageObject, v, QSizeF(pictureWidth, pictureHeight), image, font);
    f.setProperty(Urls, urls);
    QVariantList list;
    // The rotations are stored as a QVariantList so they can live in a format property.
    for (qreal r : tilt) list << r;
    f.setProperty(Rotations, list);
    return f;
}

} // namespace

QTextCharFormat makeAttachmentFormat(QTextDocument* document, int objectType, CellValues v, QSizeF pictureSize,
                                     const QImage& picture, const QFont& font)
{
    const qreal L = fontLineHeight(font);
    // Example: a line height of 16 and a 60×40 picture give content 24×16, and padding 3 gives a
    // total of 30×16. A picture height of 1 or less counts as 1.
    const qreal h = pictureSize.height() <= 1 ? 1 : pictureSize.height();
    v.contentSize = QSizeF(L * pictureSize.width() / h, L);
    v.totalSize = QSizeF(v.contentSize.width() + 2 * v.horizontalPadding, L);
    QTextCharFormat f;
    f.setObjectType(objectType);
    v.writeTo(f);
    // forDocument also registers the handler unless the document is still waiting for its layout.
    f.setProperty(CellId, InlineImageAttachmentCell::forDocument(document)->addCell(picture));
    return f;
}

QTextCharFormat makeInlineImageAttachment(QTextDocument* document, const QStringList& urls, const QImage& image,
                                          const QFont& font, std::optional<QList<qreal>> rotations)
{
    // The logical size is used, so a 2× bitmap counts at half its pixel size.
    const QSizeF size = image.deviceIndependentSize();
    return makeStackFormat(document, urls, image, size.width(), size.height(), font, std::move(rotations));
}

QTextCharFormat makeInlineImageAttachment(QTextDocument* document, const QStringList& urls, const QFont& font,
                                          std::optional<QList<qreal>> rotations)
{
    // The attachment is sized from the stack's geometry for this file count, so the line takes its
    // final room while the pictures are still missing; the blank picture is transparent.
    const QSizeF size = inlineImageStackSize(int(urls.size()), LayoutDebugSettings::shared());
    const QImage blank = renderAtScale(size, mainScreenScale(2.0), [](QPainter&) {});
    return makeStackFormat(document, urls, blank, size.width(), size.height(), font, std::move(rotations));
}
