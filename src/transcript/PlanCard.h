#pragma once

#include "model/PlanEntrySnapshot.h"

#include <QList>
#include <QWidget>

class ElidedLabel;
class PaintedRows;
class QVBoxLayout;

// The agent's plan: a header with how many steps are done, then one row per
// step with its status glyph and text, finished and cancelled steps struck
// through. Redrawn whole from every new list.
class PlanCard : public QWidget {
    Q_OBJECT
public:
    explicit PlanCard(const QList<PlanEntrySnapshot>& entries, QWidget* parent = nullptr);
    void setEntries(const QList<PlanEntrySnapshot>& entries);
    const QList<PlanEntrySnapshot>& entries() const { return m_entries; }

    ElidedLabel* countLabel() const { return m_count; }
    QWidget* stepList() const { return m_list; }
    // Per row: the glyph (a symbol or the spinner) and the text.
    QWidget* glyphOfRow(int row) const;
    PaintedRows* textOfRow(int row) const;


protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<PlanEntrySnapshot> m_entries;
    ElidedLabel* m_count;
    QWidget* m_list;
    QVBoxLayout* m_listColumn;
    QList<QWidget*> m_rows;
};
