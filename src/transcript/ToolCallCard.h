#pragma once

#include "model/ToolCallSnapshot.h"

#include <QWidget>

class CappedTextView;
class CardDivider;
class PaintedRows;
class QLabel;
class ToolCallHeader;

// A file change as two painted sides: the path, then every old line in red
// and every new line in green, never compared. Taller sides scroll.
class DiffView : public QWidget {
    Q_OBJECT
public:
    static constexpr int rowsCap = 240;
    explicit DiffView(QWidget* parent = nullptr);
    void setDiff(const DiffSnapshot& diff);
    PaintedRows* path() const { return m_path; }
    PaintedRows* rows() const { return m_rows; }


private:
    PaintedRows* m_path;
    PaintedRows* m_rows;
};

// One tool call of the agent: a header row to click, and under it while
// unfolded the call's file change, its output, or "No output". Redraws from
// every new snapshot of the call and keeps its folding state.
class ToolCallCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int toggleDurationMs = 150;
    static constexpr int outputCap = 240;

    explicit ToolCallCard(const ToolCallSnapshot& call, QWidget* parent = nullptr);
    void setCall(const ToolCallSnapshot& call);
    const ToolCallSnapshot& call() const { return m_call; }
    bool isExpanded() const { return m_expanded; }
    void toggle();
    // As a click would, or at once (a row rebuilt as the user left it).
    void setExpanded(bool expanded, bool animated);

    ToolCallHeader* header() const { return m_header; }
    QWidget* body() const { return m_bodyFrame; }
    // The body's content while unfolded: at most one of them is shown.
    DiffView* diffView() const { return m_diff; }
    CappedTextView* outputView() const { return m_output; }
    QLabel* noOutputLabel() const { return m_noOutput; }


protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fillBody();

    ToolCallSnapshot m_call;
    bool m_expanded = false;
    ToolCallHeader* m_header;
    QWidget* m_bodyFrame;
    DiffView* m_diff = nullptr;
    CappedTextView* m_output = nullptr;
    QLabel* m_noOutput = nullptr;
};
