#pragma once

#include "transcript/CardParts.h"
#include "transcript/CardRules.h"

#include <QAbstractScrollArea>
#include <QFont>
#include <QList>

#include <optional>

// Rows of plain text that wrap at the width, drawn by one view: no widget
// per row and no selection, so tens of thousands of rows stay cheap. Only
// the rows in sight are drawn. With a cap, the view is never taller than it
// and scrolls; without one it is as tall as its rows.
class PaintedRows : public QAbstractScrollArea {
    Q_OBJECT
public:
    PaintedRows(const QFont& font, int cap, QWidget* parent = nullptr);

    void setRows(const QList<DiffRow>& rows);
    const QList<DiffRow>& rows() const { return m_rows; }
    // Draw every row in an ink of the appearance instead of its own colour.
    void setInk(std::optional<CardParts::Ink> ink);

    // Height of all rows laid out at a width.
    int contentHeight(int width) const;
    // The pieces a row is cut into at a width, as [start, end) spans.
    QList<std::pair<int, int>> lineSpans(int row, int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Offsets {
        int width = 0;
        quint64 used = 0;
        QList<int> tops;
    };
    // Top of every row (and the end) at a width.
    const QList<int>& offsetsAt(int width) const;
    int lineCount(int row, int width) const;
    // Where a line may start, for rows of one-cell characters.
    const QList<int>& breaksOf(int row) const;
    template <typename Emit> int wrapCells(int row, int columns, Emit out) const;
    int columnsAt(int width) const;
    int lineHeight() const;
    void updateScrollRange();
    void scheduleScrollRange();

    QFont m_font;
    qreal m_cell = 0; // width of every character of a one-cell row, 0 when the face has no such cell
    int m_cap;
    QList<DiffRow> m_rows;
    QList<bool> m_cellRows; // rows drawn cell by cell
    qsizetype m_longestRow = 0;
    std::optional<CardParts::Ink> m_ink;
    mutable QList<std::optional<QList<int>>> m_breaks;
    mutable QList<Offsets> m_offsets;
    mutable quint64 m_useCounter = 0;
    bool m_rangePending = false;
};
