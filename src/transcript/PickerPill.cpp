/*
 * Paints the header's capsule pills and keeps their drop-down menus in step with the agent's
 * current mode or model. PickerPill is a tool button whose menu opens on press. setEntries stores
 * the current id and label, rebuilds the menu's checkable actions only when the entries differ,
 * and applyCurrent moves the check mark. Picking an action passes its stored id to onSelect and
 * then reapplies the marks. The mode and model pills map their lists to Entry and take the label
 * from PillRules::currentName.
 */
#include "transcript/PickerPill.h"

#include "transcript/PillRules.h"
#include "transcript/PlainTooltip.h"
#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>

namespace {
// sizeHint, minimumSizeHint and paintEvent all use these values, which keeps size and drawing in
// step.
constexpr int padX = 8;
constexpr int padY = 3;
constexpr int spacing = 4;
constexpr qreal iconPt = 9;

QFont nameFont() { return ShellTheme::mono(ShellTheme::Weight::medium, 10); }
} // namespace

void paintPillChrome(QPainter& p, const QRectF& r)
{
    const bool dark = ShellTheme::isDark();
    // A radius of half the height gives fully round ends.
    const qreal radius = r.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(r, radius, radius);
    p.fillPath(capsule, dark ? QColor(255, 255, 255, qRound(0.03 * 255)) : QColor(0, 0, 0, qRound(0.02 * 255)));
    // A 0.5-point border inside the edge.
    const QRectF inner = r.adjusted(0.25, 0.25, -0.25, -0.25);
    QPen pen(ShellTheme::border(), 0.5);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The 0.25 inset is half the 0.5 pen, so the stroke lies inside the capsule.
    p.drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);
}

PickerPill::PickerPill(const QString& symbol, bool singleLine, QWidget* parent)
    : QToolButton(parent), m_symbol(symbol), m_singleLine(singleLine), m_menu(new QMenu(this))
{
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    m_menu->setToolTipsVisible(true);
    setMenu(m_menu);
    // The arrow is hidden with zero width, so sizeHint needs no room for it.
    setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    connect(m_menu, &QMenu::triggered, this, [this](QAction* a) {
        // The id is the one setEntries stored in the action's data.
        const QString id = a->data().toString();
        if (onSelect)
            onSelect(id);
        // Choosing toggled the entry's own mark; the marks follow the
        // runtime's current id, whether or not the choice changed it.
        applyCurrent();
    });
}

void PickerPill::applyCurrent()
{
    for (QAction* a : m_menu->actions())
        a->setChecked(m_currentId && *m_currentId == a->data().toString());
}

void PickerPill::setEntries(const QList<Entry>& entries, const std::optional<QString>& currentId, const QString& label)
{
    m_currentId = currentId;
    // The same entries keep their actions: this may run inside the menu's
    // own signal, while the chosen action is still in use.
    if (entries != m_entries) {
        m_entries = entries;
        m_menu->clear();
        for (const Entry& e : entries) {
            QAction* a = m_menu->addAction(e.name);
            a->setData(e.id);
            a->setCheckable(true);
            // The tooltip falls back to the entry's name when there is no description.
            a->setToolTip(plainTooltip(e.description.value_or(e.name)));
        }
    }
    applyCurrent();
    if (m_label != label) {
        m_label = label;
        // Only a new label changes sizeHint, so the layout is asked to recompute only then.
        updateGeometry();
    }
    update();
}

QSize PickerPill::sizeHint() const
{
    const QFontMetrics fm(nameFont());
    const int icon = SymbolIcons::sideFor(iconPt);
    // The extra pixel here, and the one added to the elision width in paintEvent, leave the text
    // rect one pixel wider than the label at the hinted width.
    const int w = padX * 2 + icon + spacing + fm.horizontalAdvance(m_label) + 1;
    const int h = padY * 2 + std::max(icon, fm.height());
    return {w, h};
}

QSize PickerPill::minimumSizeHint() const
{
    // A long model name is cut at its end; a mode name keeps its room.
    if (!m_singleLine)
        return sizeHint();
    const QFontMetrics fm(nameFont());
    const int icon = SymbolIcons::sideFor(iconPt);
    // A single-line pill may shrink to the icon plus three ellipsis widths, eliding its name. A
    // multi-line pill keeps its full hinted size.
    return {padX * 2 + icon + spacing + fm.horizontalAdvance(QStringLiteral("…")) * 3, sizeHint().height()};
}

void PickerPill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    paintPillChrome(p, r);
    const QColor color = ShellTheme::textSecondary();
    const int icon = SymbolIcons::sideFor(iconPt);
    const QPixmap pm = SymbolIcons::pixmap(m_symbol, color, icon, SymbolIcons::Weight::semibold, devicePixelRatioF());
    // The icon is centred vertically at the left padding, and the text starts after the icon and
    // spacing.
    p.drawPixmap(QPointF(padX, (height() - icon) / 2.0), pm);
    p.setFont(nameFont());
    p.setPen(color);
    const QRect textRect(padX + icon + spacing, 0, width() - padX * 2 - icon - spacing, height());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               QFontMetrics(nameFont()).elidedText(m_label, Qt::ElideRight, textRect.width() + 1));
}

ModePickerPill::ModePickerPill(QWidget* parent) : PickerPill(QStringLiteral("rectangle.dashed"), false, parent)
{
    setToolTip(QStringLiteral("Shift+Tab to cycle modes"));
}

void ModePickerPill::setModes(const QList<SessionModeInfo>& modes, const std::optional<QString>& currentId)
{
    QList<Entry> entries;
    for (const SessionModeInfo& m : modes)
        entries.append({m.id, m.name, m.description});
    // The label is whatever PillRules::currentName gives for these modes and the current id.
    setEntries(entries, currentId, PillRules::currentName(modes, currentId));
}

ModelPickerPill::ModelPickerPill(QWidget* parent) : PickerPill(QStringLiteral("sparkles"), true, parent) {}

void ModelPickerPill::setModels(const QList<ModelInfoEntry>& models, const std::optional<QString>& currentId)
{
    QList<Entry> entries;
    for (const ModelInfoEntry& m : models)
        entries.append({m.modelId, m.name, m.description});
    setEntries(entries, currentId, PillRules::currentName(models, currentId));
}
