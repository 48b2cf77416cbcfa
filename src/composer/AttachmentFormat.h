#pragma once

#include <QList>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QTextFormat>

// How chips and stacks live in a QTextDocument: one U+FFFC character whose
// character format has an object type of its own and carries the attachment's
// fixed values as properties. The two mutable cell fields (the picture and
// whether it is hidden) live in the document's cell table under CellId.
namespace AttachmentFormat {

enum ObjectType : int {
    FigmaObject = QTextFormat::UserObject + 31,
    GitHubObject,
    InlineImageObject,
};

enum Property : int {
    CellId = QTextFormat::UserProperty + 0x3100,
    Url,          // QString: the link exactly as written
    Urls,         // QStringList: the stack's paths in text order
    Rotations,    // QVariantList of qreal degrees
    ContentSize,  // QSizeF
    TotalSize,    // QSizeF
    DrawScale,
    HorizontalPadding,
    VerticalShift,
    HorizontalShift,
    CellHeightOverride,
    CellBaselineY,
    ReserveScaledWidth,  // bool
};

enum class Kind { none, figma, github, image };

Kind kindOf(const QTextFormat& format);
QString url(const QTextFormat& format);
QStringList urls(const QTextFormat& format);
QList<qreal> rotations(const QTextFormat& format);
int cellId(const QTextFormat& format);

// The cell's fixed values, as a chip or a stack gives them.
struct CellValues {
    QSizeF contentSize;
    QSizeF totalSize;
    qreal drawScale = 1;
    qreal horizontalPadding = 0;
    qreal verticalShift = 0;
    qreal horizontalShift = 0;
    qreal cellHeightOverride = 0;
    qreal cellBaselineY = 0;
    bool reserveScaledWidth = false;

    void writeTo(QTextFormat& format) const;
    static CellValues from(const QTextFormat& format);
};

} // namespace AttachmentFormat
