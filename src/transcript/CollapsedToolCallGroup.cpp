/*
 * Shows the tool calls of one run in one of three forms, which rebuild picks from the number of
 * calls and the folding flags: a single ToolCallCard for one call; a compact ToolCallHeader for
 * two or more folded calls; or, when unfolded, a list with one card per call above a collapse
 * link. setCalls stores a new snapshot and rebuilds, and syncCards reuses the cards by
 * toolCallKeys so that each one keeps its own state. setExpanded flips m_expanded, bumps the
 * m_fold generation and animates the list's maximum height. While a fold runs, m_folding keeps the
 * list alive until the animation ends, and then rebuild swaps in the compact row.
 */
#include "transcript/CollapsedToolCallGroup.h"

#include "transcript/CardParts.h"
#include "transcript/DisplayGroup.h"
#include "transcript/ToolCallCard.h"
#include "transcript/ToolCallHeader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// A chevron with the word "Collapse" in tertiary ink, fixed in size so it hugs its content.
class CollapseLink : public ClickableRow {
public:
    explicit CollapseLink(QWidget* parent) : ClickableRow(parent)
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(new SymbolGlyph(QStringLiteral("chevron.up"), 9, SymbolIcons::Weight::semibold,
                                       CardParts::Ink::tertiary, 0, this));
        auto* label = new ElidedLabel(ShellTheme::mono(ShellTheme::Weight::medium, 10), CardParts::Ink::tertiary, this);
        label->setText(QStringLiteral("Collapse"));
        row->addWidget(label);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
};

} // namespace

CollapsedToolCallGroup::CollapsedToolCallGroup(const QList<ToolCallSnapshot>& calls, QWidget* parent)
    : QWidget(parent), m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, qOverload<>(&QWidget::update));
    setCalls(calls);
}

// Empty whenever the unfolded list does not exist, even while a card list was built before.
QList<ToolCallCard*> CollapsedToolCallGroup::cards() const { return m_list ? m_cardOrder : QList<ToolCallCard*>(); }

void CollapsedToolCallGroup::setCalls(const QList<ToolCallSnapshot>& calls)
{
    m_calls = calls;
    rebuild();
}

void CollapsedToolCallGroup::rebuild()
{
    // With no calls, no form is wanted, so all three are dropped and the group shows nothing.
    const qsizetype n = m_calls.size();
    const bool wantSingle = n == 1;
    // While a fold runs the cards stay until they have shrunk.
    const bool listed = m_expanded || m_folding;
    // For example, three calls that are neither expanded nor folding give the compact row;
    // expanding them gives the list.
    const bool wantCompact = n >= 2 && !listed;
    const bool wantList = n >= 2 && listed;

    // Forms that are no longer wanted are deleted first and their pointers nulled, because the
    // code below tests those pointers to decide whether to build or update.
    if (!wantSingle && m_single) { delete m_single; m_single = nullptr; }
    if (!wantCompact && m_compact) { delete m_compact; m_compact = nullptr; }
    if (!wantList && m_list) {
        // Folding drops the cards and their own folding state.
        delete m_list;
        m_list = nullptr;
        m_listColumn = nullptr;
        m_collapse = nullptr;
        m_cardsByKey.clear();
        m_cardOrder.clear();
    }
    if (wantSingle) {
        if (!m_single) {
            m_single = new ToolCallCard(m_calls.first(), this);
            m_column->addWidget(m_single);
        } else {
            m_single->setCall(m_calls.first());
        }
    }
    if (wantCompact) {
        if (!m_compact) {
            m_compact = new ToolCallHeader(true, this);
            m_column->addWidget(m_compact);
            connect(m_compact, &ClickableRow::clicked, this, [this] { setExpanded(true); });
        }
        m_compact->setCall(m_calls.last());
        // Three calls show the last one with a count of 2.
        m_compact->setCount(n - 1);
    }
    if (wantList) {
        if (!m_list) {
            m_list = new QWidget(this);
            m_listColumn = new QVBoxLayout(m_list);
            m_listColumn->setContentsMargins(0, 0, 0, 0);
            m_listColumn->setSpacing(4);
            m_collapse = new CollapseLink(m_list);
            // The link is added first; syncCards then inserts the cards at indexes 0 to n−1 in
            // front of it, so the link stays last.
            m_listColumn->addWidget(m_collapse, 0, Qt::AlignLeft);
            connect(m_collapse, &ClickableRow::clicked, this, [this] { setExpanded(false); });
            m_column->addWidget(m_list);
        }
        syncCards();
    }
    updateGeometry();
    update();
}

void CollapsedToolCallGroup::syncCards()
{
    const QStringList keys = toolCallKeys(m_calls);
    QHash<QString, ToolCallCard*> kept;
    QList<ToolCallCard*> order;
    for (qsizetype i = 0; i < m_calls.size(); ++i) {
        // take removes each matched card, so whatever is left in m_cardsByKey afterwards belongs
        // to calls that have left the run and is deleted below.
        ToolCallCard* card = m_cardsByKey.take(keys.at(i));
        if (card)
            card->setCall(m_calls.at(i));
        else
            card = new ToolCallCard(m_calls.at(i), m_list);
        kept.insert(keys.at(i), card);
        order.append(card);
    }
    qDeleteAll(m_cardsByKey);
    m_cardsByKey = kept;
    // Put the cards in transcript order, the link last.
    for (qsizetype i = 0; i < order.size(); ++i) {
        // A new card gives −1 and is inserted; an existing card that stands at the wrong index is
        // removed and inserted again at index i.
        const int at = m_listColumn->indexOf(order.at(i));
        if (at != i) {
            if (at >= 0) m_listColumn->removeWidget(order.at(i));
            m_listColumn->insertWidget(int(i), order.at(i));
        }
    }
    m_cardOrder = order;
}

void CollapsedToolCallGroup::setExpanded(bool expanded, bool animated)
{
    // The duration is worked out before the early return, but it is only used when the state
    // really changes.
    const int duration = animated ? toggleDurationMs : 0;
    if (expanded == m_expanded) return;
    // The current height is where the animation starts, whether that is the compact row or the
    // list.
    const int from = height();
    m_expanded = expanded;
    // A fold under way that this choice overtakes must not finish its work:
    // its end would drop the list the new animation holds.
    const quint64 fold = ++m_fold;
    // With fewer than two calls there is no list to animate, so the matching form is swapped in at
    // once.
    if (m_calls.size() < 2) {
        m_folding = false;
        rebuild();
        return;
    }
    if (expanded) {
        m_folding = false;
        rebuild();
        // The list is built at full size, then grown from the old height to its laid-out height at
        // the current width; the limit is lifted at the end so later growth of a card is not
        // clipped, and the QPointer covers a list deleted before then.
        CardParts::animateMaximumHeight(m_list, from, CardParts::heightAt(m_list, width()), duration,
                                        [list = QPointer<QWidget>(m_list)] {
                                            if (list) list->setMaximumHeight(QWIDGETSIZE_MAX);
                                        });
    } else {
        // Shrink the cards to the row's height, then put the row back.
        m_folding = true;
        // The fold ends at the height the compact row would take, measured on a throwaway header.
        const int rowHeight = ToolCallHeader(true).sizeHint().height();
        CardParts::animateMaximumHeight(m_list, from, rowHeight, duration, [this, fold] {
            // Only the newest fold may finish; an unfold started meanwhile has bumped m_fold.
            if (fold != m_fold) return;
            m_folding = false;
            // With m_folding cleared, rebuild deletes the list and adds the compact row in its
            // place.
            rebuild();
        });
    }
}

void CollapsedToolCallGroup::paintEvent(QPaintEvent*)
{
    if (!m_compact) return;
    // The folded row looks like a folded card.
    QPainter p(this);
    // The row is a child widget, so its geometry is already in this widget's coordinates.
    CardParts::paintToolCard(p, QRectF(m_compact->geometry()), 0.6);
}
