#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QTextFormat>
#include <memory>

class QTextCursor;
class QTextDocument;

// The user property that marks an inline-code run ("corvantaInlineCodePill");
// its value is a QColor. Set by the builder, drawn by the message text view.
inline constexpr int InlineCodePillProperty = QTextFormat::UserProperty + 0x3000;
inline constexpr const char* inlineCodePillKey = "corvantaInlineCodePill";

// The colour of an inline code text by its class (number, quoted, call, type
// name, hex literal, other; white for empty), in the appearance of this moment.
QColor inlineCodeTextColor(const QString& code);
// The colour of detected links in the appearance of this moment.
QColor detectedLinkColor();

// The one place a message or draft string becomes rich text: text runs
// (plain, or styled with the inline Markdown subset, headings bold and web
// addresses linked), link chips and media stacks. Colours, layout tokens and
// tilt are those of the moment of the call. Main thread only.
std::unique_ptr<QTextDocument> makeAttributedDraft(const QString& text, const QFont& font, const QColor& color,
                                                   bool parseMarkdown);
// The same, inserted at a cursor of an existing document.
void insertAttributedDraft(QTextCursor& cursor, const QString& text, const QFont& font, const QColor& color,
                           bool parseMarkdown);
