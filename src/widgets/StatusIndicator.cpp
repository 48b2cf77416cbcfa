/*
 * Maps a session's status and attention flag to what the indicator shows, then either paints that
 * symbol or hosts a SpinningIcon child. contentFor picks the content, colorOf resolves its colour
 * against the current theme, and symbolFor turns both into the request that paintEvent draws.
 * setState and the two setters go through refresh, which creates or deletes the spinner to match
 * the content.
 */
#include "widgets/StatusIndicator.h"

#include "widgets/ShellTheme.h"
#include "widgets/SpinningIcon.h"
#include "widgets/SymbolIcons.h"

#include <QPainter>

StatusIndicator::Content StatusIndicator::contentFor(AgentStatus status, bool needsAttention)
{
    // Checked before attention and before the switch, so errored shows this symbol even when
    // attention is needed.
    if (status == AgentStatus::errored)
        return {false, QStringLiteral("xmark.circle.fill"), QStringLiteral("#EC5D4B"), QStringLiteral("#C83122"), false};
    if (needsAttention)
        return {false, QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("#F0A646"), QStringLiteral("#D28500"), false};
    switch (status) {
    case AgentStatus::busy: return {true, QString(), QString(), QString(), false};
    case AgentStatus::idle:
        return {false, QStringLiteral("checkmark.circle.fill"), QStringLiteral("#5CB572"), QStringLiteral("#348F4F"), false};
    // There is no hex pair here: the tertiaryText flag makes colorOf use the theme's tertiary text
    // colour, which follows dark mode.
    case AgentStatus::exited: return {false, QStringLiteral("minus.circle.fill"), QString(), QString(), true};
    case AgentStatus::errored: break;
    }
    // Returns a default Content: no spinner and an empty symbol name.
    return {};
}

QColor StatusIndicator::colorOf(const Content& content)
{
    if (content.spinner)
        return ShellTheme::textSecondary();
    if (content.tertiaryText)
        return ShellTheme::textTertiary();
    // Picks the dark or light hex by the mode at call time, so a repaint after a theme change gets
    // the other one.
    return ShellTheme::hex(content.darkHex, content.lightHex);
}

SymbolIcons::Request StatusIndicator::symbolFor(AgentStatus status, bool needsAttention, qreal devicePixelRatio)
{
    const Content c = contentFor(status, needsAttention);
    if (c.spinner)
        return SpinningIcon::symbol(devicePixelRatio);
    // sideFor(10) is 12, so the symbol fills the 12 by 12 frame; the min keeps it from growing
    // past that.
    const int side = std::min(SymbolIcons::sideFor(10), 12);
    return {c.symbol, colorOf(c), side, SymbolIcons::Weight::medium, devicePixelRatio};
}

StatusIndicator::StatusIndicator(AgentStatus status, bool needsAttention, QWidget* parent)
    : QWidget(parent), m_status(status), m_needsAttention(needsAttention)
{
    setFixedSize(12, 12);
    setAttribute(Qt::WA_TranslucentBackground);
    // A theme change only repaints, because the content does not depend on the theme.
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] { update(); });
    refresh();
}

void StatusIndicator::setStatus(AgentStatus status) { setState(status, m_needsAttention); }
void StatusIndicator::setNeedsAttention(bool needsAttention) { setState(m_status, needsAttention); }

void StatusIndicator::setState(AgentStatus status, bool needsAttention)
{
    // An unchanged state leaves the spinner alone, so a running spin is not restarted.
    if (status == m_status && needsAttention == m_needsAttention)
        return;
    m_status = status;
    m_needsAttention = needsAttention;
    refresh();
}

void StatusIndicator::refresh()
{
    const Content c = content();
    if (c.spinner && !m_spinner) {
        m_spinner = new SpinningIcon(this);
        // The spinner is 11 by 11 in a 12 by 12 frame, and (12 - 11) / 2 is 0 in integer division,
        // so it sits at the top-left.
        m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
        m_spinner->show();
    } else if (!c.spinner && m_spinner) {
        // A spinner shown again later starts from rest.
        delete m_spinner;
        m_spinner = nullptr;
    }
    update();
}

void StatusIndicator::paintEvent(QPaintEvent*)
{
    // The spinner child paints itself, so this widget draws nothing under it.
    if (content().spinner)
        return;
    const SymbolIcons::Request symbol = symbolFor(m_status, m_needsAttention, devicePixelRatioF());
    QPainter p(this);
    const int s = symbol.side;
    p.drawPixmap((width() - s) / 2, (height() - s) / 2, SymbolIcons::pixmap(symbol));
}
