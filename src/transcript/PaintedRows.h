#pragma once

#include "transcript/CardParts.h"
#include "transcript/CardRules.h"

#include <QAbstractScrollArea>
#include <QFont>
#include <QList>

#include <optional>

// Rows of plain text that wrap at the width, drawn by one view: no widget
// per row and no selection, so tens of thousands of rows stay cheap. Only
// the rows in sight are laid out for drawing. With a cap, the view is never
// taller than it and scrolls; without one it is as tall as its rows.
class PaintedRows : public QAbstractScrollArea {
    Q_OBJECT
public:
    PaintedRows(const QFont& font, int cap, QWidget* parent = nullptr);

    void setRows(const QList<DiffRow>& rows);
    const QList<DiffRow>& rows() const { return m_rows; }
    // Draw every row in an ink of the appearance instead of its own colour.
    void setInk(std::optional<CardParts::Ink> ink);
    void setRowFont(const QFont& font);

    // Height of all rows laid out at a width.
    int contentHeight(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Top of every row (and the end) at a width.
    const QList<int>& offsetsAt(int width) const;
    int linesOf(const QString& text, int width) const;
    void updateScrollRange();

    QFont m_font;
    int m_cap;
    QList<DiffRow> m_rows;
    std::optional<CardParts::Ink> m_ink;
    mutable int m_offsetsWidth = -1;
    mutable QList<int> m_offsets;
};
