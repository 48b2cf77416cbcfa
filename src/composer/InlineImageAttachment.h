#pragma once

#include "composer/AttachmentFormat.h"

#include <QFont>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QTextCharFormat>
#include <QTextObjectInterface>

class QAbstractTextDocumentLayout;
#include <optional>

class QTextDocument;

// Lays out and draws every chip and stack of one document: the room an
// attachment takes on the line, its box from the baseline, and its picture
// scaled, shifted and snapped to device pixels. One handler per document,
// owned by it; it keeps the attachments' mutable fields (picture, hidden)
// keyed by the id their format carries. Main thread only.
class InlineImageAttachmentCell : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    // The document's handler, made and registered for the attachment object
    // types on first use.
    static InlineImageAttachmentCell* forDocument(QTextDocument* document);
    // The handler of a document that has no layout yet: it registers when the
    // document makes its layout, so filling the document does not lay every
    // inserted run out again on the way.
    static InlineImageAttachmentCell* forNewDocument(QTextDocument* document);

    int addCell(const QImage& preparedImage, bool isHidden = false);
    QImage preparedImage(int id) const;
    void setPreparedImage(int id, const QImage& image);
    // Forgets the cells no attachment of the document refers to any more, so
    // a long-lived document's table does not grow with every rebuild; returns
    // how many went. One that comes back later is drawn anew.
    int dropUnreferenced();
    int cellCount() const { return int(m_cells.size()); }
    bool isHidden(int id) const;
    void setHidden(int id, bool hidden);

    // Width: the total width (times the draw scale when reserveScaledWidth);
    // height: the override when above 0, else the total height.
    static QSizeF cellSize(const AttachmentFormat::CellValues& v);
    // x 0, y cellBaselineY (from the baseline, upward positive), and the cell size.
    static QRectF cellFrame(const AttachmentFormat::CellValues& v);
    // Draws into `frame` (y down): the picture unless hidden, then the red
    // outline while showBoundingBoxes is on.
    void drawScaled(QPainter* painter, const QRectF& frame, const QTextFormat& format) const;

    // QTextObjectInterface: Qt sits an object's bottom on the baseline, so the
    // object is the part of the cell above the baseline; drawing reaches below.
    QSizeF intrinsicSize(QTextDocument* doc, int posInDocument, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int posInDocument,
                    const QTextFormat& format) override;

private:
    explicit InlineImageAttachmentCell(QTextDocument* document);
    static InlineImageAttachmentCell* find(QTextDocument* document);
    void registerHandlers();
    static QImage pictureFor(const QTextFormat& format);
    struct Entry {
        QImage preparedImage;
        bool isHidden = false;
    };
    QHash<int, Entry> m_cells;
    int m_nextId = 1;
    const QAbstractTextDocumentLayout* m_registeredWith = nullptr;
    bool m_waitsForLayout = false;
};

// The line height of a font without leading: ascent plus descent.
qreal fontLineHeight(const QFont& font);

// The format of one attachment character drawn by the document's cell: the
// given cell tokens, with the content sized L·w/h by L (h counted as at least
// 1) and the total widened by the padding, and the picture in the cell table.
QTextCharFormat makeAttachmentFormat(QTextDocument* document, int objectType, AttachmentFormat::CellValues tokens,
                                     QSizeF pictureSize, const QImage& picture, const QFont& font);

// A stack of files with its composed picture. Rotations default to a fresh
// draw for the number of files.
QTextCharFormat makeInlineImageAttachment(QTextDocument* document, const QStringList& urls, const QImage& image,
                                          const QFont& font, std::optional<QList<qreal>> rotations = std::nullopt);
// A stack for dropped files whose pictures are still loading: a blank
// picture of the stack's size.
QTextCharFormat makeInlineImageAttachment(QTextDocument* document, const QStringList& urls, const QFont& font,
                                          std::optional<QList<qreal>> rotations = std::nullopt);
