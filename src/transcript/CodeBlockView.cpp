/*
 * Builds a fenced code block: a language label above a read-only, unwrapped text view that sits,
 * with insets, in a scroll area without bars. The constructor wires the widgets and passes the
 * content to setContent, which rewrites the text only when it changed and then calls fitSource.
 * fitSource pins the text view, its holder and the scroll area's height to the text's laid-out
 * size, and sizeHint reads those sizes back, capping the width at preferredWidth. paintEvent draws
 * a rounded fill and a hairline border, and repaints whenever the layout debug settings change the
 * corner radius.
 */
#include "transcript/CodeBlockView.h"

#include "model/LayoutDebugSettings.h"
#include "widgets/ShellTheme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

namespace {
QColor sourceInk() { return QColor::fromRgbF(0.18f, 0.18f, 0.17f); }
QColor blockFill() { return QColor::fromRgbF(0.96f, 0.955f, 0.94f); }
constexpr int sourceInsetH = 10;
constexpr int sourceInsetV = 8;
} // namespace

CodeBlockView::CodeBlockView(const std::optional<QString>& language, const QString& source, QWidget* parent)
    : QWidget(parent), m_label(new QLabel(this)), m_scroll(new QScrollArea(this)), m_sourceView(new QTextEdit)
{
    // No margins, so the edge of the painted rounded background is the edge of the block.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    QFont labelFont = ShellTheme::mono(ShellTheme::Weight::semibold, 9);
    labelFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    m_label->setFont(labelFont);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setContentsMargins(10, 6, 10, 0);
    // The theme's secondary text, so the label reads in either appearance;
    // set by a style sheet, as a colour in the label's palette did not
    // reach the screen.
    const auto inkLabel = [this] {
        // The colour is fixed when the style sheet is set, so this lambda runs again on each theme
        // change.
        m_label->setStyleSheet(QStringLiteral("color: %1;").arg(ShellTheme::textSecondary().name()));
    };
    inkLabel();
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, inkLabel);
    column->addWidget(m_label);

    m_sourceView->setReadOnly(true);
    m_sourceView->setAcceptRichText(false);
    m_sourceView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_sourceView->setLineWrapMode(QTextEdit::NoWrap);
    m_sourceView->setFrameShape(QFrame::NoFrame);
    // fitSource makes the text view exactly as large as its text, so its own bars never have
    // anything to scroll; all scrolling is left to m_scroll.
    m_sourceView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sourceView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sourceView->viewport()->setAutoFillBackground(false);
    m_sourceView->document()->setDocumentMargin(0);
    m_sourceView->document()->setDefaultFont(ShellTheme::mono(ShellTheme::Weight::regular, 11));
    QPalette sourcePalette = m_sourceView->palette();
    sourcePalette.setColor(QPalette::Text, sourceInk());
    // A transparent base, together with the viewport that does not fill itself, lets the block's
    // own painted fill show behind the text.
    sourcePalette.setColor(QPalette::Base, Qt::transparent);
    m_sourceView->setPalette(sourcePalette);

    // The source keeps its whole size; only the scroll area is as wide as the
    // block, and scrolls sideways without a bar.
    auto* holder = new QWidget;
    holder->setAutoFillBackground(false);
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(sourceInsetH, sourceInsetV, sourceInsetH, sourceInsetV);
    holderColumn->addWidget(m_sourceView);
    m_scroll->setWidget(holder);
    // The holder keeps the fixed size that fitSource gives it, so a holder wider than the viewport
    // can be scrolled rather than squeezed.
    m_scroll->setWidgetResizable(false);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    holder->setAutoFillBackground(false);
    // Ignored horizontally, so the scroll area takes whatever width the column gives it and never
    // the holder's width; Fixed vertically, to match the fixed height set in fitSource.
    m_scroll->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(m_scroll);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&LayoutDebugSettings::shared(), &LayoutDebugSettings::figmaCornerRadiusChanged, this,
            qOverload<>(&QWidget::update));
    setContent(language, source);
}

void CodeBlockView::setContent(const std::optional<QString>& language, const QString& source)
{
    // True only before any content was set; it is needed because an empty source compares equal to
    // the null m_source, and without it an empty first block would skip setPlainText and the
    // formatting.
    const bool first = m_sourceView->document()->isEmpty() && m_source.isNull();
    m_language = language;
    m_label->setText(language.value_or(QString()).toUpper());
    // Hidden both when there is no language and when it is empty; a language of "cpp" shows as
    // "CPP".
    m_label->setVisible(language && !language->isEmpty());
    // An unchanged source is not set again, since setPlainText would drop the user's selection and
    // lay out the text anew.
    if (first || source != m_source) {
        m_source = source;
        m_sourceView->setPlainText(source);
        // Line spacing 2 between the lines of the source.
        QTextCursor cursor(m_sourceView->document());
        cursor.select(QTextCursor::Document);
        QTextBlockFormat format;
        format.setLineHeight(2, QTextBlockFormat::LineDistanceHeight);
        cursor.mergeBlockFormat(format);
    }
    fitSource();
}

void CodeBlockView::fitSource()
{
    QTextDocument* doc = m_sourceView->document();
    // With no text width the document lays out unwrapped, so idealWidth is the width of the
    // longest line.
    doc->setTextWidth(-1);
    // For example, an idealWidth of 312.4 and a height of 98.2 give a 315×99 view, a 335×115
    // holder and a scroll area 115 high.
    const QSize text(int(std::ceil(doc->idealWidth())) + 2, int(std::ceil(doc->size().height())));
    m_sourceView->setFixedSize(text);
    QWidget* holder = m_scroll->widget();
    holder->setFixedSize(text.width() + 2 * sourceInsetH, text.height() + 2 * sourceInsetV);
    m_scroll->setFixedHeight(holder->height());
    // The parent layout must read sizeHint again, because the height may have changed.
    updateGeometry();
}

QSize CodeBlockView::sizeHint() const
{
    // isVisibleTo(this) rather than isVisible, so the answer holds before the block itself is
    // shown.
    const int labelHeight = m_label->isVisibleTo(this) ? m_label->sizeHint().height() : 0;
    // Long lines scroll inside: the block never asks for their width.
    return {std::min(m_scroll->widget()->width(), preferredWidth), labelHeight + m_scroll->height()};
}

// The block can shrink to 40 wide but never below its full height.
QSize CodeBlockView::minimumSizeHint() const { return {40, sizeHint().height()}; }

void CodeBlockView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal radius = LayoutDebugSettings::shared().figmaCornerRadius();
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius, radius);
    p.fillPath(shape, blockFill());
    p.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.1f), 0.5));
    // The rectangle is inset by half the 0.5 pen width, so the stroke stays inside the widget, and
    // the radius shrinks by the same amount to keep the corners concentric.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), radius - 0.25, radius - 0.25);
}
