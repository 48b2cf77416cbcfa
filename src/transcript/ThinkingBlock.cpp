/*
 * A foldable card for one message's thinking: a clickable title row with a chevron, and a body,
 * hidden at first, that holds a divider and capped italic text. setContent stores each new text
 * but pushes it into the view only while the card is unfolded or the view is still empty;
 * setExpanded catches the view up on opening and folds the body. A timer samples the title's pulse
 * opacity. It runs only while the block is live, folded and visible, and motion is allowed. The
 * opacity is read from a clock that tests can replace.
 */
#include "transcript/ThinkingBlock.h"

#include "transcript/CardParts.h"
#include "transcript/CardRules.h"

#include <QDateTime>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// One clock shared by every block, held in a function-local static. When it is unset, now() falls
// back to wall-clock milliseconds.
std::function<qint64()>& pulseClock()
{
    static std::function<qint64()> c;
    return c;
}
qint64 now() { return pulseClock() ? pulseClock()() : QDateTime::currentMSecsSinceEpoch(); }
} // namespace

void ThinkingBlock::setClock(std::function<qint64()> c) { pulseClock() = std::move(c); }

ThinkingBlock::ThinkingBlock(QWidget* parent) : ThinkingBlock(QString(), false, parent) {}

ThinkingBlock::ThinkingBlock(const QString& text, bool isLive, QWidget* parent)
    : QWidget(parent), m_title(new ClickableRow(this)), m_body(new QWidget(this)), m_pulse(new QTimer(this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* row = new QHBoxLayout(m_title);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(6);
    row->addWidget(new SymbolGlyph(QStringLiteral("brain"), 10, SymbolIcons::Weight::medium, CardParts::Ink::tertiary));
    auto* title = new ElidedLabel(ShellTheme::mono(ShellTheme::Weight::medium, 11), CardParts::Ink::secondary);
    title->setText(QStringLiteral("Thinking"));
    row->addWidget(title);
    row->addStretch(1);
    m_chevron = new SymbolGlyph(QStringLiteral("chevron.down"), 9, SymbolIcons::Weight::semibold,
                                CardParts::Ink::tertiary);
    row->addWidget(m_chevron);
    m_titleEffect = new QGraphicsOpacityEffect(m_title);
    m_titleEffect->setEnabled(false);
    m_title->setGraphicsEffect(m_titleEffect);
    column->addWidget(m_title);

    auto* bodyColumn = new QVBoxLayout(m_body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    bodyColumn->addWidget(new CardDivider(0.4));
    QFont italic = ShellTheme::mono(ShellTheme::Weight::regular, 11);
    italic.setItalic(true);
    m_textView = new CappedTextView(italic, CardParts::Ink::tertiary, textCap, 10);
    bodyColumn->addWidget(m_textView);
    m_body->hide();
    column->addWidget(m_body);

    m_pulse->setInterval(pulseIntervalMs);
    connect(m_pulse, &QTimer::timeout, this, &ThinkingBlock::applyOpacity);
    connect(m_title, &ClickableRow::clicked, this, &ThinkingBlock::toggle);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        update();
        updatePulse();
    });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setContent(text, isLive);
}

QString ThinkingBlock::shownText(const QString& text)
{
    // Any non-space character keeps the text as given. Empty or whitespace-only text gets the
    // placeholder.
    for (QChar c : text)
        if (!c.isSpace()) return text;
    return QStringLiteral("(no content yet)");
}

void ThinkingBlock::setContent(const QString& text, bool isLive)
{
    m_text = text;
    // A folded card skips layout for each new chunk. The exception is an empty view, so the text
    // is already filled in when the card first opens.
    if (m_expanded || m_textView->document()->isEmpty()) m_textView->setShownText(shownText(text));
    // Only a change in liveness touches the timer.
    if (m_isLive != isLive) {
        m_isLive = isLive;
        updatePulse();
    }
}

void ThinkingBlock::toggle() { setExpanded(!m_expanded, true); }

void ThinkingBlock::setExpanded(bool expanded, bool animated)
{
    // Asking for the current state is a no-op, so an animation already running is not restarted.
    if (expanded == m_expanded) return;
    m_expanded = expanded;
    m_chevron->setName(m_expanded ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"));
    updatePulse();
    if (m_expanded) m_textView->setShownText(shownText(m_text));
    // A duration of 0 folds at once, as used when a row is rebuilt.
    CardParts::foldBody(m_body, m_expanded, width(), animated ? toggleDurationMs : 0);
    updateGeometry();
}

bool ThinkingBlock::isPulsing() const { return m_pulse->isActive(); }

double ThinkingBlock::titleOpacity() const
{
    // The opacity depends on whether the pulse is active, on reduced motion and on the clock. The
    // timer only decides how often it is sampled.
    return pulseOpacity(m_isLive && !m_expanded, ShellTheme::reduceMotion(), now());
}

void ThinkingBlock::updatePulse()
{
    const bool active = m_isLive && !m_expanded;
    // The timer runs only while something moves, and only on screen.
    if (active && !ShellTheme::reduceMotion() && isVisible())
        m_pulse->start();
    else
        m_pulse->stop();
    // Applied even when the timer stops, so the title settles at the inactive opacity instead of
    // freezing mid-pulse.
    applyOpacity();
}

void ThinkingBlock::applyOpacity()
{
    const double opacity = titleOpacity();
    // The effect is disabled at full opacity so the title is drawn normally, without the effect's
    // offscreen pass.
    m_titleEffect->setEnabled(opacity < 1.0);
    m_titleEffect->setOpacity(opacity);
}

void ThinkingBlock::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A block created hidden, or shown again, starts pulsing only once it is visible.
    updatePulse();
}

void ThinkingBlock::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_pulse->stop();
}


void ThinkingBlock::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QColor fill = ShellTheme::sidebarBackground();
    fill.setAlphaF(0.4f);
    QColor border = ShellTheme::border();
    border.setAlphaF(0.45f);
    CardParts::paintCard(p, QRectF(rect()), 8, fill, border, 1);
}
