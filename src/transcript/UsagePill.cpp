/*
 * Draws a small pill with a usage percentage and a token text, plus a faint dot and the cost when
 * the report has a cost, over shared pill chrome. The texts and the percent's colour come from
 * PillRules and UsageFormat. sizeHint and paintEvent walk the same pieces with the same fonts,
 * padding and gaps, so the hint covers what gets drawn. setUsage is the only call that changes the
 * data, and it refreshes the tooltip, the geometry and the paint together.
 */
#include "transcript/UsagePill.h"

#include "model/UsageFormat.h"
#include "transcript/PickerPill.h"
#include "transcript/PillRules.h"
#include "widgets/ShellTheme.h"

#include <QPainter>

namespace {
// Padding and the gap between pieces, shared by sizeHint and paintEvent.
constexpr int padX = 8;
constexpr int padY = 3;
constexpr int spacing = 6;
// A middle dot that separates the token text from the cost.
const QString dot = QString(QChar(0x00B7));

// The percent is drawn in semibold and the rest in regular, both at the same mono size.
QFont percentFont() { return ShellTheme::mono(ShellTheme::Weight::semibold, 10); }
QFont regularFont() { return ShellTheme::mono(ShellTheme::Weight::regular, 10); }
} // namespace

UsagePill::UsagePill(QWidget* parent) : QWidget(parent) {}

void UsagePill::setUsage(const UsageReport& usage)
{
    // Unchanged usage leaves the tooltip, geometry and paint alone.
    if (m_usage == usage)
        return;
    m_usage = usage;
    setToolTip(PillRules::usageTooltip(usage.used, usage.size));
    updateGeometry();
    update();
}

QString UsagePill::percentText() const { return PillRules::percentText(m_usage.used, m_usage.size); }

QColor UsagePill::percentColor() const
{
    // PillRules derives a tone from used and size, and toneColor turns it into a colour, given the
    // theme's secondary text colour.
    return PillRules::toneColor(PillRules::percentTone(m_usage.used, m_usage.size), ShellTheme::textSecondary());
}

QString UsagePill::tokenText() const { return PillRules::tokenText(m_usage.used, m_usage.size); }

QString UsagePill::costText() const
{
    // Empty when there is no cost; otherwise the cost's amount and currency go to UsageFormat.
    return m_usage.cost ? UsageFormat::cost(m_usage.cost->amount, m_usage.cost->currency) : QString();
}

QSize UsagePill::sizeHint() const
{
    const QFontMetrics pf(percentFont()), rf(regularFont());
    // Padding on both sides, the percent, a gap and the tokens; a cost adds a gap, the dot, a gap
    // and the cost text.
    int w = padX * 2 + pf.horizontalAdvance(percentText()) + spacing + rf.horizontalAdvance(tokenText());
    if (m_usage.cost)
        w += spacing + rf.horizontalAdvance(dot) + spacing + rf.horizontalAdvance(costText());
    // One extra pixel of width, and a height of the taller font plus vertical padding.
    return {w + 1, padY * 2 + std::max(pf.height(), rf.height())};
}

void UsagePill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintPillChrome(p, QRectF(rect()));
    const QFontMetrics pf(percentFont()), rf(regularFont());
    const QColor tertiary = ShellTheme::textTertiary();
    int x = padX;
    const auto draw = [&](const QString& text, const QFont& font, const QColor& color) {
        p.setFont(font);
        p.setPen(color);
        const int w = QFontMetrics(font).horizontalAdvance(text);
        // Each piece gets its advance plus one pixel and is vertically centred over the full
        // height; x then moves past the piece and one gap.
        p.drawText(QRect(x, 0, w + 1, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
        x += w + spacing;
    };
    draw(percentText(), percentFont(), percentColor());
    draw(tokenText(), regularFont(), tertiary);
    if (m_usage.cost) {
        QColor faint = tertiary;
        // The separator dot is drawn at half the tertiary colour's alpha.
        faint.setAlphaF(faint.alphaF() * 0.5f);
        draw(dot, regularFont(), faint);
        draw(costText(), regularFont(), tertiary);
    }
}
