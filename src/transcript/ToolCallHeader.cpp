/*
 * Builds a tool call's header row and the small count badge that can sit in front of it. Left to
 * right, the header holds an optional CountBadge, the call's symbol glyph, a monospace title that
 * takes the spare width, a ToolCallStatusBadge and a chevron. setCall, setCount and setExpanded
 * each refresh only their own part of the row. CountBadge keeps its text and paints it itself, so
 * its size follows the text, and a theme change repaints it.
 */
#include "transcript/ToolCallHeader.h"

#include "transcript/ToolCallStatusBadge.h"

#include <QHBoxLayout>
#include <QPainter>

CountBadge::CountBadge(QWidget* parent) : QWidget(parent)
{
    setFont(ShellTheme::mono(ShellTheme::Weight::semibold, 10));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Clicks pass through the badge to the header row under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, qOverload<>(&QWidget::update));
}

void CountBadge::setCount(qsizetype earlierCalls)
{
    const QString text = QStringLiteral("+%1").arg(earlierCalls);
    // The same text gives the same size and paint, so repeating a count skips the relayout and the
    // repaint.
    if (text == m_text) return;
    m_text = text;
    // The width follows the text ("+3" is narrower than "+12"), so the layout has to read the hint
    // again.
    updateGeometry();
    update();
}

QSize CountBadge::sizeHint() const
{
    const QFontMetrics fm(font());
    // Adds 5 px of padding on each side of the text and 2 px above and below it.
    return {fm.horizontalAdvance(m_text) + 10, fm.height() + 4};
}

void CountBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A barely visible fill: white on a dark theme, black on a light one.
    const QColor tint = ShellTheme::isDark() ? QColor::fromRgbF(1, 1, 1, 0.03f) : QColor::fromRgbF(0, 0, 0, 0.02f);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
    p.setPen(ShellTheme::textTertiary());
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, m_text);
}

ToolCallHeader::ToolCallHeader(bool withCount, QWidget* parent) : ClickableRow(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);
    // Only a header made withCount has a badge; otherwise m_count stays null and setCount does
    // nothing.
    if (withCount) {
        m_count = new CountBadge(this);
        row->addWidget(m_count, 0, Qt::AlignVCenter);
    }
    // The glyph's name stays empty until setCall gives it the call's symbol.
    m_glyph = new SymbolGlyph(QString(), 11, SymbolIcons::Weight::medium, CardParts::Ink::secondary, 14, this);
    row->addWidget(m_glyph, 0, Qt::AlignVCenter);
    m_title = new ElidedLabel(ShellTheme::mono(ShellTheme::Weight::medium, 12), CardParts::Ink::text, this);
    // With an Ignored horizontal policy the title can be narrower than its text, so a long title
    // does not push the status and chevron out of the row.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    row->addWidget(m_title, 1, Qt::AlignVCenter);
    // Shows pending until setCall sets the call's real status.
    m_status = new ToolCallStatusBadge(ToolCallSnapshot::Status::pending, this);
    row->addWidget(m_status, 0, Qt::AlignVCenter);
    m_chevron = new SymbolGlyph(QStringLiteral("chevron.down"), 9, SymbolIcons::Weight::semibold,
                                CardParts::Ink::tertiary, 0, this);
    row->addWidget(m_chevron, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ToolCallHeader::setCall(const ToolCallSnapshot& call)
{
    m_glyph->setName(call.symbol);
    m_title->setText(call.title);
    m_status->setStatus(call.status);
}

void ToolCallHeader::setCount(qsizetype earlierCalls)
{
    if (m_count) m_count->setCount(earlierCalls);
}

void ToolCallHeader::setExpanded(bool expanded)
{
    // Points up while the card is unfolded and down while it is folded.
    m_chevron->setName(expanded ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"));
}
