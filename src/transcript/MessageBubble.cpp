/*
 * Shows one message as a column of group views inside a content widget that the bubble places by
 * hand, not through a layout of its own. setMessage stores the message and calls placeByRole,
 * which sets tint, margins and row alignment when the role changes, and then render, which turns
 * the message into display groups. placeContent sizes the content from contentWidth and the
 * column's height at that width; it runs after each render, resize and layout request. viewState
 * and restoreViewState read and apply what the user changed, by the same group indexes that render
 * uses for slots.
 */
#include "transcript/MessageBubble.h"

#include "model/LayoutDebugSettings.h"
#include "transcript/CardParts.h"
#include "transcript/CodeBlockView.h"
#include "transcript/CollapsedToolCallGroup.h"
#include "transcript/MessageTextView.h"
#include "transcript/PlanCard.h"
#include "transcript/TextGroupView.h"
#include "transcript/ThinkingBlock.h"
#include "transcript/ToolCallCard.h"
#include "widgets/ShellTheme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// The column of a message; a user's is drawn on the accent's tint.
class BubbleContent : public QWidget {
public:
    using QWidget::QWidget;
    // Set by placeByRole: true only for a user's message.
    bool tinted = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!tinted) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = ShellTheme::accent();
        // The accent's alpha is scaled by 0.16 in dark or 0.14 in light, then by 0.55. An opaque
        // accent gives 0.088 or 0.077.
        fill.setAlphaF(float(fill.alphaF() * (ShellTheme::isDark() ? 0.16 : 0.14) * 0.55));
        QPainterPath shape;
        // A shape rounded by 12 over the content's whole rect, which placeContent sizes to the
        // column.
        shape.addRoundedRect(QRectF(rect()), 12, 12);
        p.fillPath(shape, fill);
    }
};


} // namespace

// m_content is a child that placeContent positions; the column layout belongs to it, not to the
// bubble.
MessageBubble::MessageBubble(QWidget* parent)
    : QWidget(parent), m_content(new BubbleContent(this)), m_column(new QVBoxLayout(m_content))
{
    m_column->setSpacing(groupSpacing);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // A change of the redraw tick renders again, and render passes the tick on to each text view.
    connect(&LayoutDebugSettings::shared(), &LayoutDebugSettings::redrawTickChanged, this, &MessageBubble::render);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        m_content->update();
        render();
    });
    // A default role is set and placed at once, so margins and alignment hold before any message
    // arrives.
    m_message.role = ChatMessage::Role::assistant;
    placeByRole();
}

void MessageBubble::setMessage(const ChatMessage& message, bool isLive)
{
    m_message = message;
    m_isLive = isLive;
    placeByRole();
    render();
}

void MessageBubble::placeByRole()
{
    const ChatMessage::Role role = m_message.role;
    // m_placedRole starts empty, so the first call always places.
    if (m_placedRole == role) return;
    m_placedRole = role;
    const bool user = role == ChatMessage::Role::user;
    // The cast holds because m_content is always made as a BubbleContent.
    static_cast<BubbleContent*>(m_content)->tinted = user;
    if (user) {
        // Text sits inside the text view's own margin: the inset around it
        // is what remains of the bubble's 14 by 10.
        m_column->setContentsMargins(14 - MessageTextView::margin, 10 - MessageTextView::margin,
                                     14 - MessageTextView::margin, 10 - MessageTextView::margin);
    } else {
        m_column->setContentsMargins(0, 0, 0, 0);
    }
    // Rows already in the column are aligned again, since rowAlignment follows the role.
    for (const Slot& slot : m_slots) m_column->setAlignment(slot.row, rowAlignment());
    m_content->update();
    placeContent();
}

Qt::Alignment MessageBubble::rowAlignment() const
{
    // Each row by itself at the trailing edge of a user's bubble. Not the
    // column as a whole: an aligned layout is only as tall as its text at
    // its unwrapped width, which cuts a wrapped prompt to one line.
    return m_message.role == ChatMessage::Role::user ? Qt::AlignRight : Qt::Alignment();
}

int MessageBubble::contentWidth(int width) const
{
    // At least 60 points of room stay free on the side away from the content.
    const int room = std::max(0, width - sideRoom);
    // Agent and system messages take all of the room.
    if (m_message.role != ChatMessage::Role::user) return room;
    // A user's bubble hugs its text, up to 560 points.
    const int natural = m_column->totalSizeHint().width();
    // Example: a width of 800 leaves room 740. A text wanting 300 gets 300, and one wanting 900
    // gets 560. Any width below 60 gives 0.
    return std::min({room, natural, maximumUserWidth});
}

void MessageBubble::placeContent()
{
    const int w = contentWidth(width());
    const int h = CardParts::layoutHeight(m_content, w);
    // A user's content sits at the trailing edge, and any other at the leading one.
    const int x = m_message.role == ChatMessage::Role::user ? width() - w : 0;
    // Centred in the row, which is as tall as the content.
    m_content->setGeometry(x, std::max(0, (height() - h) / 2), w, h);
}

bool MessageBubble::event(QEvent* event)
{
    // The column asks again for room whenever a group view changed size.
    if (event->type() == QEvent::LayoutRequest) {
        // updateGeometry lets the parent layout ask heightForWidth again, and the content is
        // placed again right away.
        updateGeometry();
        placeContent();
    }
    return QWidget::event(event);
}

void MessageBubble::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeContent();
}

MessageBubble::Slot MessageBubble::makeSlot(const DisplayGroup& group)
{
    // A text view is its own row; each other view sits in a row that lines it up with text.
    Slot slot{group.kind, nullptr, nullptr};
    switch (group.kind) {
    case DisplayGroup::Kind::text:
        slot.view = new TextGroupView(m_content);
        slot.row = slot.view;
        break;
    case DisplayGroup::Kind::thinking:
        slot.view = new ThinkingBlock(group.text, m_isLive);
        slot.row = CardParts::alignedWithText(slot.view, m_content);
        break;
    case DisplayGroup::Kind::plan:
        slot.view = new PlanCard(group.entries);
        slot.row = CardParts::alignedWithText(slot.view, m_content);
        break;
    case DisplayGroup::Kind::toolCalls:
        slot.view = new CollapsedToolCallGroup(group.calls);
        slot.row = CardParts::alignedWithText(slot.view, m_content);
        break;
    }
    return slot;
}

void MessageBubble::updateSlot(const Slot& slot, const DisplayGroup& group)
{
    switch (group.kind) {
    case DisplayGroup::Kind::text: {
        auto* view = static_cast<TextGroupView*>(slot.view);
        view->setText(group.text, m_message.role, LayoutDebugSettings::shared().redrawTick());
        // An empty text takes no room. A new row shows with the bubble: shown
        // here, it would be laid out at once at a width it never has.
        if (group.text.isEmpty())
            slot.row->hide();
        else if (slot.row->isHidden() && slot.row->testAttribute(Qt::WA_WState_ExplicitShowHide))
            slot.row->show();
        break;
    }
    case DisplayGroup::Kind::thinking:
        static_cast<ThinkingBlock*>(slot.view)->setContent(group.text, m_isLive);
        break;
    case DisplayGroup::Kind::plan:
        static_cast<PlanCard*>(slot.view)->setEntries(group.entries);
        break;
    case DisplayGroup::Kind::toolCalls:
        static_cast<CollapsedToolCallGroup*>(slot.view)->setCalls(group.calls);
        break;
    }
}

void MessageBubble::render()
{
    // Groups are matched to slots by index. After the loop, slots past the last group are deleted
    // from the end.
    const QList<DisplayGroup> groups = displayGroups(m_message);
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const DisplayGroup& group = groups.at(i);
        if (i < m_slots.size() && m_slots.at(i).kind != group.kind) {
            // Another kind of group at this id: its view is new.
            delete m_slots.at(i).row;
            m_slots[i] = makeSlot(group);
            // The old row has left the column, so the new one takes index i.
            m_column->insertWidget(int(i), m_slots.at(i).row, 0, rowAlignment());
        } else if (i >= m_slots.size()) {
            m_slots.append(makeSlot(group));
            m_column->addWidget(m_slots.last().row, 0, rowAlignment());
        }
        // Every group, new or kept, gets its current content here.
        updateSlot(m_slots.at(i), group);
    }
    while (m_slots.size() > groups.size()) delete m_slots.takeLast().row;
    // The column at its width first: laid out at the width it had, its text
    // would be laid out for nothing.
    updateGeometry();
    placeContent();
    // Lays the column out now rather than on a later event.
    m_column->activate();
}

QWidget* MessageBubble::groupView(int id) const
{
    // Ids are indexes, so an id maps straight to its slot; an id out of range gives null.
    return id >= 0 && id < m_slots.size() ? m_slots.at(id).view : nullptr;
}

QList<QWidget*> MessageBubble::groupViews() const
{
    QList<QWidget*> views;
    for (const Slot& s : m_slots) views.append(s.view);
    return views;
}

namespace {

// The code blocks among a text's pieces, in order; their index pairs them with codeScroll.
QList<CodeBlockView*> codeBlocks(const TextGroupView* view)
{
    QList<CodeBlockView*> out;
    for (QWidget* piece : view->pieceViews())
        if (auto* code = qobject_cast<CodeBlockView*>(piece)) out.append(code);
    return out;
}

} // namespace

BubbleViewState MessageBubble::viewState() const
{
    BubbleViewState state;
    for (qsizetype id = 0; id < m_slots.size(); ++id) {
        const Slot& slot = m_slots.at(id);
        GroupViewState g;
        // Thinking keeps its scroll only while it is expanded, text keeps each code block's
        // sideways scroll, and plans keep nothing.
        switch (slot.kind) {
        case DisplayGroup::Kind::thinking: {
            auto* block = static_cast<ThinkingBlock*>(slot.view);
            g.expanded = block->isExpanded();
            if (g.expanded) g.textScroll = block->textView()->verticalScrollBar()->value();
            break;
        }
        case DisplayGroup::Kind::toolCalls: {
            auto* group = static_cast<CollapsedToolCallGroup*>(slot.view);
            g.expanded = group->isExpanded();
            const QStringList keys = toolCallKeys(group->calls());
            QList<ToolCallCard*> cards = group->cards();
            // When the group shows a single card, that card's state stands for the run.
            if (group->singleCard()) cards = {group->singleCard()};
            // Cards and keys are paired by index, up to the shorter of the two lists.
            for (qsizetype i = 0; i < cards.size() && i < keys.size(); ++i)
                if (cards.at(i)->isExpanded()) g.openCards.insert(keys.at(i));
            break;
        }
        case DisplayGroup::Kind::text:
            for (CodeBlockView* code : codeBlocks(static_cast<TextGroupView*>(slot.view)))
                g.codeScroll.append(code->scrollArea()->horizontalScrollBar()->value());
            break;
        case DisplayGroup::Kind::plan:
            break;
        }
        // Only a state that differs from the default is stored, so an untouched bubble gives an
        // empty map.
        if (!g.isEmpty()) state.insert(int(id), g);
    }
    return state;
}

void MessageBubble::restoreViewState(const BubbleViewState& state)
{
    for (auto it = state.cbegin(); it != state.cend(); ++it) {
        // Ids beyond this bubble's groups are skipped, and groups absent from the map are left as
        // they were made.
        if (it.key() < 0 || it.key() >= m_slots.size()) continue;
        const Slot& slot = m_slots.at(it.key());
        const GroupViewState& g = it.value();
        switch (slot.kind) {
        case DisplayGroup::Kind::thinking: {
            auto* block = static_cast<ThinkingBlock*>(slot.view);
            block->setExpanded(g.expanded, false);
            if (g.expanded) CardParts::restoreScroll(block->textView()->verticalScrollBar(), g.textScroll);
            break;
        }
        case DisplayGroup::Kind::toolCalls: {
            auto* group = static_cast<CollapsedToolCallGroup*>(slot.view);
            group->setExpanded(g.expanded, false);
            const QStringList keys = toolCallKeys(group->calls());
            QList<ToolCallCard*> cards = group->cards();
            if (group->singleCard()) cards = {group->singleCard()};
            // Cards are only opened here, never closed, so a card that is already open stays open.
            for (qsizetype i = 0; i < cards.size() && i < keys.size(); ++i)
                if (g.openCards.contains(keys.at(i))) cards.at(i)->setExpanded(true, false);
            break;
        }
        case DisplayGroup::Kind::text: {
            const QList<CodeBlockView*> blocks = codeBlocks(static_cast<TextGroupView*>(slot.view));
            for (qsizetype i = 0; i < blocks.size() && i < g.codeScroll.size(); ++i)
                CardParts::restoreScroll(blocks.at(i)->scrollArea()->horizontalScrollBar(), g.codeScroll.at(i));
            break;
        }
        case DisplayGroup::Kind::plan:
            break;
        }
    }
    // Unfolding changes the height, so the parent asks for it again.
    updateGeometry();
}

QSize MessageBubble::sizeHint() const
{
    // The natural width is the column's wanted width plus the free side room.
    const int natural = m_column->totalSizeHint().width() + sideRoom;
    // Before the bubble has a width, the height is taken at the natural width.
    const int w = width() > 0 ? width() : natural;
    return {natural, heightForWidth(w)};
}

// sideRoom plus 40, so at least 100 points wide.
QSize MessageBubble::minimumSizeHint() const { return {sideRoom + 40, 0}; }

int MessageBubble::heightForWidth(int width) const
{
    // Uses the same width rule as placeContent, so the height asked for matches the content as
    // placed.
    return CardParts::layoutHeight(m_content, contentWidth(width));
}
