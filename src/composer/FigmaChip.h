#pragma once

#include <QFont>
#include <QImage>
#include <QString>
#include <QTextCharFormat>

class QPainter;
class QTextDocument;

// The link chips: a small rounded label with the service's logo and name,
// rendered once into a bitmap that stands in the line in place of the link.

namespace BundledLogo {
// The bundled logo of that name ("figma", "github") as SVG data, or empty.
// Looked up once per process.
QByteArray loadResource(const QString& name);
// Tests point the look-up at another resource folder (and forget what was
// loaded); an empty folder means none.
void setResourceDirForTesting(const QString& dir);
} // namespace BundledLogo

enum class ChipService { figma, github };

// The chip's size in logical pixels, the transparent band above it included.
QSizeF chipSize(ChipService service);
// Paints the chip at the painter's origin, in the appearance of this moment.
void paintChip(QPainter& painter, ChipService service);

// The chip bitmap at 4 × the primary screen's scale (8 with no screen).
QImage renderFigmaChipImage(const QString& url);
QImage renderGitHubChipImage(const QString& url);

// The chip's attachment for a document: the link kept exactly as written,
// the bitmap drawn by the document's InlineImageAttachmentCell.
QTextCharFormat makeFigmaAttachment(QTextDocument* document, const QString& url, const QImage& image, const QFont& font);
QTextCharFormat makeGitHubAttachment(QTextDocument* document, const QString& url, const QImage& image, const QFont& font);
