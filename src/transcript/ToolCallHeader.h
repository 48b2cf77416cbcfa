#pragma once

#include "model/ToolCallSnapshot.h"
#include "transcript/CardParts.h"

class ToolCallStatusBadge;

// The count in front of a folded run of calls: "+" and the number of calls
// before the one shown, on a faint tint.
class CountBadge : public QWidget {
    Q_OBJECT
public:
    explicit CountBadge(QWidget* parent = nullptr);
    void setCount(qsizetype earlierCalls);
    QString text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

// The one-line row of a call: glyph, title, status and chevron, with the
// count in front when it stands for a folded run. The whole row takes the
// click.
class ToolCallHeader : public ClickableRow {
    Q_OBJECT
public:
    explicit ToolCallHeader(bool withCount, QWidget* parent = nullptr);
    void setCall(const ToolCallSnapshot& call);
    void setCount(qsizetype earlierCalls);
    void setExpanded(bool expanded);

    CountBadge* countBadge() const { return m_count; }
    SymbolGlyph* callGlyph() const { return m_glyph; }
    ElidedLabel* title() const { return m_title; }
    ToolCallStatusBadge* statusBadge() const { return m_status; }
    SymbolGlyph* chevron() const { return m_chevron; }

private:
    CountBadge* m_count = nullptr;
    SymbolGlyph* m_glyph;
    ElidedLabel* m_title;
    ToolCallStatusBadge* m_status;
    SymbolGlyph* m_chevron;
};
