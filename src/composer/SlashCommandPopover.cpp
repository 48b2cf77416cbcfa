/*
 * Shows a list of commands as rows inside a borderless scroll area, with a one-pixel separator
 * between neighbouring rows. setCommands rebuilds the rows only when the list has changed. restyle
 * then recolours every label and sets each row's highlighted flag from m_selected; it also runs
 * again whenever the appearance mode or accent colour changes. Rows report the pointer through
 * onHover and clicks through chooseRow, which calls onSelect, while the owner writes the highlight
 * back with setSelectedIndex. heightForWidth caps the list at kMaxHeight, and resizeEvent clips
 * the scroll area to the same rounded shape that paintEvent fills and outlines.
 */
#include "composer/SlashCommandPopover.h"

#include "model/AppearanceManager.h"
#include "model/Geist.h"

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

QColor withAlpha(QColor c, qreal a)
{
    // Scales the colour's existing alpha instead of replacing it: a colour at 0.8 passed with a =
    // 0.5 ends at 0.4.
    c.setAlphaF(float(c.alphaF() * a));
    return c;
}

// One command's row: name, description, hint. The whole rectangle takes the
// pointer; the labels take none of it.
class Row : public QWidget {
public:
    // The row starts without a parent; adding it to the layout in setCommands reparents it to the
    // content widget, which then owns and deletes it.
    Row(const acp::AvailableCommand& c, int index, SlashCommandPopover* owner)
        : QWidget(nullptr), m_index(index), m_owner(owner)
    {
        auto* h = new QHBoxLayout(this);
        h->setContentsMargins(10, 5, 10, 5);
        h->setSpacing(10);
        const auto label = [this](const QString& text, const QFont& font) {
            auto* l = new QLabel(text, this);
            l->setTextFormat(Qt::PlainText);
            l->setFont(font);
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
            return l;
        };
        name = label(u'/' + c.name, Geist::font(Geist::monoName(QFont::DemiBold), 12));
        description = label(c.description, Geist::font(Geist::monoName(QFont::Normal), 11));
        description->setWordWrap(false);
        // An ignored horizontal policy lets the description shrink below its text width, so a long
        // description is cut off instead of widening the row; the stretch of 1 below gives it the
        // leftover width.
        description->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        h->addWidget(name);
        h->addWidget(description, 1);
        // The hint label exists only for a non-empty input hint; otherwise hint stays nullptr,
        // which restyle and hintOf both check.
        if (c.inputHint && !c.inputHint->isEmpty()) {
            h->addSpacing(8);
            hint = label(*c.inputHint, Geist::font(Geist::monoName(QFont::Normal), 10));
            h->addWidget(hint);
        }
        setMouseTracking(true);
        setCursor(Qt::PointingHandCursor);
    }
    QLabel* name = nullptr;
    QLabel* description = nullptr;
    QLabel* hint = nullptr;
    bool highlighted = false;

protected:
    void enterEvent(QEnterEvent*) override
    {
        // Only reports the index; the tint moves only when the owner answers with
        // setSelectedIndex.
        if (m_owner->onHover) m_owner->onHover(m_index);
    }
    // Accepting the press makes this row the one that receives the matching release.
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The release must land inside the row, so pressing and then dragging off it chooses
        // nothing.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) m_owner->chooseRow(m_index);
    }
    void paintEvent(QPaintEvent*) override
    {
        if (!highlighted) return;
        AppearanceManager& a = AppearanceManager::shared();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The 4 px horizontal inset keeps the tint clear of the popover's rounded border.
        path.addRoundedRect(QRectF(rect()).adjusted(4, 0, -4, 0), 6, 6);
        p.fillPath(path, withAlpha(a.accentColor(), a.isDark() ? 0.16 : 0.14));
    }

private:
    int m_index;
    SlashCommandPopover* m_owner;
};

class Separator : public QWidget {
public:
    explicit Separator(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        AppearanceManager& a = AppearanceManager::shared();
        QPainter(this).fillRect(rect(), withAlpha(a.isDark() ? a.darkBorder : a.lightBorder, 0.4));
    }
};

} // namespace

SlashCommandPopover::SlashCommandPopover(QWidget* parent)
    : QWidget(parent)
    , m_scroll(new QScrollArea(this))
    , m_content(new QWidget)
    , m_layout(new QVBoxLayout(m_content))
{
    m_layout->setContentsMargins(0, 4, 0, 4);
    m_layout->setSpacing(0);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->setWidget(m_content);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, int(0.18 * 255)));
    setGraphicsEffect(shadow);
    connect(&AppearanceManager::shared(), &AppearanceManager::modeChanged, this, &SlashCommandPopover::restyle);
    connect(&AppearanceManager::shared(), &AppearanceManager::accentColorChanged, this, &SlashCommandPopover::restyle);
}

void SlashCommandPopover::setCommands(const QList<Command>& commands)
{
    QStringList before, after;
    for (const auto& c : m_commands) before << c.name;
    for (const auto& c : commands) after << c.name;
    // Rows are identified by name: an equal list keeps its rows (and hover).
    if (before == after && m_commands == commands) return;
    m_commands = commands;
    // Deleting each item's widget removes rows and separators alike; m_rows holds only the rows
    // and is cleared afterwards because its pointers are already gone.
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_rows.clear();
    // Shown at once: a layout counts no hidden widget, and rows added to a
    // list on screen would otherwise wait a turn of the event loop, while the
    // bar asks for the list's height right now.
    for (int i = 0; i < commands.size(); ++i) {
        auto* row = new Row(commands[i], i, this);
        m_layout->addWidget(row);
        row->show();
        m_rows.append(row);
        // Separators go only between rows, so n commands give n - 1 separators.
        if (i + 1 < commands.size()) {
            auto* separator = new Separator(m_content);
            m_layout->addWidget(separator);
            separator->show();
        }
    }
    // restyle gives the new rows their colours and highlight; updateGeometry tells the enclosing
    // layout that the height hint has changed.
    restyle();
    updateGeometry();
}

void SlashCommandPopover::setSelectedIndex(int index)
{
    // No range check: an index outside the list simply matches no row in restyle.
    m_selected = index;
    restyle();
}

QWidget* SlashCommandPopover::hintOf(int i) const
{
    // QList::value returns nullptr for an out-of-range index, so hintOf(-1) yields nullptr instead
    // of failing.
    auto* r = static_cast<Row*>(m_rows.value(i));
    return r ? r->hint : nullptr;
}

void SlashCommandPopover::chooseRow(int i)
{
    // Ignores indices outside the list, and does nothing while onSelect is unset.
    if (i >= 0 && i < m_commands.size() && onSelect) onSelect(m_commands[i]);
}

void SlashCommandPopover::restyle()
{
    AppearanceManager& a = AppearanceManager::shared();
    const bool dark = a.isDark();
    const QColor text = dark ? a.darkText : a.lightText;
    const QColor tertiary = dark ? a.darkTextTertiary : a.lightTextTertiary;
    for (int i = 0; i < m_rows.size(); ++i) {
        auto* r = static_cast<Row*>(m_rows[i]);
        r->highlighted = i == m_selected;
        // A single palette is reused: the text colour for the name, then tertiary for the
        // description, then tertiary at 70% alpha for the hint.
        QPalette p = r->name->palette();
        p.setColor(QPalette::WindowText, text);
        r->name->setPalette(p);
        p.setColor(QPalette::WindowText, tertiary);
        r->description->setPalette(p);
        if (r->hint) {
            p.setColor(QPalette::WindowText, withAlpha(tertiary, 0.7));
            r->hint->setPalette(p);
        }
        r->update();
    }
    update();
}

int SlashCommandPopover::heightForWidth(int width) const
{
    Q_UNUSED(width);
    // Width is ignored because descriptions never wrap; content 300 px tall gives 240, and the
    // rest scrolls without a visible bar.
    return std::min(kMaxHeight, m_content->sizeHint().height());
}

void SlashCommandPopover::resizeEvent(QResizeEvent*)
{
    // The mask depends on the size, so it is rebuilt on every resize; its radius of 10 matches
    // paintEvent's outline so rows never paint over the corners.
    m_scroll->setGeometry(rect());
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    m_scroll->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void SlashCommandPopover::paintEvent(QPaintEvent*)
{
    AppearanceManager& a = AppearanceManager::shared();
    const bool dark = a.isDark();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1 px pen on whole pixels, so the border is not clipped at
    // the widget's edges.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.fillPath(path, dark ? a.darkSidebarBg : a.lightSidebarBg);
    p.setPen(QPen(dark ? a.darkBorder : a.lightBorder, 1));
    p.drawPath(path);
}
