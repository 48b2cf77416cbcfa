#pragma once

#include "model/ToolCallSnapshot.h"

#include <QHash>
#include <QList>
#include <QWidget>

class ClickableRow;
class QVBoxLayout;
class ToolCallCard;
class ToolCallHeader;

// A run of tool calls of one message. One call is its card; more fold into
// one row showing the last call and how many came before, which unfolds into
// one card per call and a "Collapse" link.
class CollapsedToolCallGroup : public QWidget {
    Q_OBJECT
public:
    static constexpr int toggleDurationMs = 150;

    explicit CollapsedToolCallGroup(const QList<ToolCallSnapshot>& calls, QWidget* parent = nullptr);
    // A new snapshot of the run: cards keep their folding state by call.
    void setCalls(const QList<ToolCallSnapshot>& calls);
    const QList<ToolCallSnapshot>& calls() const { return m_calls; }
    bool isExpanded() const { return m_expanded; }
    // Unfolds or folds as a click does, or at once when not animated.
    void setExpanded(bool expanded, bool animated = true);

    // What is shown now: the single card, or the folded row, or the cards
    // of the unfolded run with the link under them.
    ToolCallCard* singleCard() const { return m_single; }
    ToolCallHeader* compactRow() const { return m_compact; }
    QList<ToolCallCard*> cards() const;
    ClickableRow* collapseLink() const { return m_collapse; }


protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void syncCards();

    QList<ToolCallSnapshot> m_calls;
    // The user's last choice; while a fold runs, the list stays shown.
    bool m_expanded = false;
    bool m_folding = false;
    quint64 m_fold = 0;
    QVBoxLayout* m_column;
    ToolCallCard* m_single = nullptr;
    ToolCallHeader* m_compact = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_listColumn = nullptr;
    QHash<QString, ToolCallCard*> m_cardsByKey;
    QList<ToolCallCard*> m_cardOrder;
    ClickableRow* m_collapse = nullptr;
};
