/*
 * Reads and writes an attachment's properties on a QTextFormat. kindOf maps a character format's
 * object type to a Kind, and the accessors read single properties. CellValues copies its nine
 * geometry fields into a format and back under the same keys.
 */
#include "composer/AttachmentFormat.h"

#include <QVariantList>

namespace AttachmentFormat {

Kind kindOf(const QTextFormat& format)
{
    // Only character formats carry attachments, so any other format is none even with a matching
    // object type.
    if (!format.isCharFormat()) return Kind::none;
    switch (format.objectType()) {
    case FigmaObject: return Kind::figma;
    case GitHubObject: return Kind::github;
    case InlineImageObject: return Kind::image;
    default: return Kind::none;
    }
}

QString url(const QTextFormat& format) { return format.stringProperty(Url); }

QStringList urls(const QTextFormat& format) { return format.property(Urls).toStringList(); }

QList<qreal> rotations(const QTextFormat& format)
{
    QList<qreal> out;
    for (const QVariant& v : format.property(Rotations).toList()) out << v.toDouble();
    return out;
}

int cellId(const QTextFormat& format) { return format.intProperty(CellId); }

void CellValues::writeTo(QTextFormat& f) const
{
    f.setProperty(ContentSize, contentSize);
    f.setProperty(TotalSize, totalSize);
    f.setProperty(DrawScale, drawScale);
    f.setProperty(HorizontalPadding, horizontalPadding);
    f.setProperty(VerticalShift, verticalShift);
    f.setProperty(HorizontalShift, horizontalShift);
    f.setProperty(CellHeightOverride, cellHeightOverride);
    f.setProperty(CellBaselineY, cellBaselineY);
    f.setProperty(ReserveScaledWidth, reserveScaledWidth);
}

// Missing properties read as 0 or false rather than the struct's defaults: a format never written
// gives drawScale 0, not 1.
CellValues CellValues::from(const QTextFormat& f)
{
    CellValues v;
    v.contentSize = f.property(ContentSize).toSizeF();
    v.totalSize = f.property(TotalSize).toSizeF();
    v.drawScale = f.doubleProperty(DrawScale);
    v.horizontalPadding = f.doubleProperty(HorizontalPadding);
    v.verticalShift = f.doubleProperty(VerticalShift);
    v.horizontalShift = f.doubleProperty(HorizontalShift);
    v.cellHeightOverride = f.doubleProperty(CellHeightOverride);
    v.cellBaselineY = f.doubleProperty(CellBaselineY);
    v.reserveScaledWidth = f.boolProperty(ReserveScaledWidth);
    return v;
}

} // namespace AttachmentFormat
