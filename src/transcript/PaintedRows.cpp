#include "transcript/PaintedRows.h"

#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

QTextOption wrapping()
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// Characters that take exactly one cell of a fixed-pitch face.
bool isSimple(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() >= 0x2E0) return false;
    return true;
}

} // namespace

PaintedRows::PaintedRows(const QFont& font, int cap, QWidget* parent)
    : QAbstractScrollArea(parent), m_font(font), m_cap(cap)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(cap > 0 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setFont(font);
    connect(&ShellTheme::shared(), &ShellTheme::changed, viewport(), qOverload<>(&QWidget::update));
}

void PaintedRows::setRows(const QList<DiffRow>& rows)
{
    if (rows == m_rows) return;
    m_rows = rows;
    m_offsetsWidth = -1;
    updateScrollRange();
    updateGeometry();
    viewport()->update();
}

void PaintedRows::setInk(std::optional<CardParts::Ink> ink)
{
    m_ink = ink;
    viewport()->update();
}

void PaintedRows::setRowFont(const QFont& font)
{
    if (font == m_font) return;
    m_font = font;
    setFont(font);
    m_offsetsWidth = -1;
    updateGeometry();
    viewport()->update();
}

int PaintedRows::linesOf(const QString& text, int width) const
{
    const QFontMetricsF fm(m_font);
    if (isSimple(text) && QFontInfo(m_font).fixedPitch()) {
        // One line for sure when every cell fits; wrapping needs the layout.
        if (text.size() * fm.horizontalAdvance(QLatin1Char('M')) <= width) return 1;
    }
    QTextLayout layout(text, m_font);
    layout.setTextOption(wrapping());
    layout.beginLayout();
    int lines = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return std::max(1, lines);
}

const QList<int>& PaintedRows::offsetsAt(int width) const
{
    width = std::max(width, 1);
    if (width == m_offsetsWidth) return m_offsets;
    const int lineHeight = int(std::ceil(QFontMetricsF(m_font).lineSpacing()));
    m_offsets.resize(m_rows.size() + 1);
    int y = 0;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        m_offsets[i] = y;
        y += linesOf(m_rows.at(i).text, width) * lineHeight;
    }
    m_offsets[m_rows.size()] = y;
    m_offsetsWidth = width;
    return m_offsets;
}

int PaintedRows::contentHeight(int width) const { return offsetsAt(width).last(); }

int PaintedRows::heightForWidth(int width) const
{
    const int h = contentHeight(width);
    return m_cap > 0 ? std::min(h, m_cap) : h;
}

QSize PaintedRows::sizeHint() const
{
    const int w = width() > 0 ? width() : 200;
    return {w, heightForWidth(w)};
}

QSize PaintedRows::minimumSizeHint() const { return {40, 0}; }

void PaintedRows::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
}

void PaintedRows::updateScrollRange()
{
    const int total = contentHeight(viewport()->width());
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, total - viewport()->height()));
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(int(std::ceil(QFontMetricsF(m_font).lineSpacing())));
}

void PaintedRows::paintEvent(QPaintEvent* event)
{
    QPainter p(viewport());
    p.setFont(m_font);
    const int width = viewport()->width();
    const QList<int>& offsets = offsetsAt(width);
    const int top = verticalScrollBar()->value();
    const QRect exposed = event->rect().translated(0, top);
    // The first row whose bottom lies below the exposed top.
    auto it = std::upper_bound(offsets.begin(), offsets.end(), exposed.top());
    qsizetype first = std::max<qsizetype>(0, (it - offsets.begin()) - 1);
    const QColor ink = m_ink ? CardParts::ink(*m_ink) : QColor();
    for (qsizetype i = first; i < m_rows.size() && offsets.at(i) <= exposed.bottom(); ++i) {
        const DiffRow& row = m_rows.at(i);
        QTextLayout layout(row.text, m_font);
        layout.setTextOption(wrapping());
        layout.beginLayout();
        qreal y = 0;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += std::ceil(QFontMetricsF(m_font).lineSpacing());
        }
        layout.endLayout();
        p.setPen(ink.isValid() ? ink : row.color);
        layout.draw(&p, QPointF(0, offsets.at(i) - top));
    }
}
