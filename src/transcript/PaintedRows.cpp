#include "transcript/PaintedRows.h"

#include <QHash>
#include <QPainter>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

// Lays a shaped row out in lines of the width, `step` apart.
void layOut(QTextLayout& layout, int width, int step)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (int y = 0;; y += step) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
    }
    layout.endLayout();
}

// Printable characters below the combining marks: each takes one cell of a
// face whose cells are all alike.
bool isCellText(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() >= 0x2E0) return false;
    return true;
}

// Every printable ASCII character of the face has the same advance: then
// rows of such characters are cut and drawn cell by cell, with no shaping.
// Some monospace faces do not say they are fixed-pitch, so the advances are
// compared.
qreal cellWidth(const QFont& font)
{
    static QHash<QString, qreal> cells;
    const QString key = font.key();
    auto it = cells.constFind(key);
    if (it != cells.constEnd()) return *it;
    const QFontMetricsF fm(font);
    const qreal m = fm.horizontalAdvance(QLatin1Char('M'));
    qreal cell = m > 0 ? m : 0;
    for (char16_t c = 0x20; c < 0x7F && cell > 0; ++c)
        if (!qFuzzyCompare(fm.horizontalAdvance(QChar(c)), m)) cell = 0;
    return *cells.insert(key, cell);
}

} // namespace

PaintedRows::PaintedRows(const QFont& font, int cap, QWidget* parent)
    : QAbstractScrollArea(parent), m_font(font), m_cell(cellWidth(font)), m_cap(cap)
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
    if (rows == m_rows && !rows.isEmpty()) return;
    m_rows = rows;
    m_cellRows.resize(rows.size());
    m_longestRow = 0;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        m_cellRows[i] = m_cell > 0 && isCellText(rows.at(i).text);
        m_longestRow = std::max(m_longestRow, rows.at(i).text.size());
    }
    m_breaks.clear();
    m_breaks.resize(rows.size());
    m_offsets.clear();
    scheduleScrollRange();
    updateGeometry();
    viewport()->update();
}

void PaintedRows::setInk(std::optional<CardParts::Ink> ink)
{
    m_ink = ink;
    viewport()->update();
}

int PaintedRows::lineHeight() const { return int(std::ceil(QFontMetricsF(m_font).lineSpacing())); }

int PaintedRows::columnsAt(int width) const { return std::max(1, int(std::floor(width / m_cell + 1e-6))); }

const QList<int>& PaintedRows::breaksOf(int row) const
{
    std::optional<QList<int>>& breaks = m_breaks[row];
    if (!breaks) {
        breaks.emplace();
        const QString& text = m_rows.at(row).text;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
        for (qsizetype at = finder.toNextBoundary(); at > 0 && at < text.size(); at = finder.toNextBoundary())
            breaks->append(int(at));
    }
    return *breaks;
}

// Cuts a one-cell row into lines of at most `columns` cells, at the line
// break opportunities where it can (spaces ending a line may hang past the
// edge), else within the word. Calls out(start, end) per line; returns the
// number of lines.
template <typename Emit> int PaintedRows::wrapCells(int row, int columns, Emit out) const
{
    const QString& text = m_rows.at(row).text;
    const int n = int(text.size());
    auto visible = [&text](int start, int end) {
        while (end > start && text.at(end - 1) == QLatin1Char(' ')) --end;
        return end - start;
    };
    if (visible(0, n) <= columns) {
        out(0, n);
        return 1;
    }
    const QList<int>& breaks = breaksOf(row);
    int lines = 0;
    int start = 0;
    auto next = breaks.begin();
    while (start < n) {
        ++lines;
        if (visible(start, n) <= columns) {
            out(start, n);
            break;
        }
        while (next != breaks.end() && *next <= start) ++next;
        int end = -1;
        for (auto it = next; it != breaks.end(); ++it) {
            if (visible(start, *it) > columns) break;
            end = *it;
        }
        if (end < 0) end = std::min(n, start + columns);
        out(start, end);
        start = end;
    }
    return lines;
}

int PaintedRows::lineCount(int row, int width) const
{
    if (m_cellRows.at(row)) return wrapCells(row, columnsAt(width), [](int, int) {});
    QTextLayout layout(m_rows.at(row).text, m_font);
    layOut(layout, width, lineHeight());
    return std::max(1, layout.lineCount());
}

QList<std::pair<int, int>> PaintedRows::lineSpans(int row, int width) const
{
    QList<std::pair<int, int>> spans;
    if (m_cellRows.at(row)) {
        wrapCells(row, columnsAt(width), [&spans](int a, int b) { spans.append({a, b}); });
        return spans;
    }
    QTextLayout layout(m_rows.at(row).text, m_font);
    layOut(layout, width, lineHeight());
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        spans.append({line.textStart(), line.textStart() + line.textLength()});
    }
    return spans;
}

const QList<int>& PaintedRows::offsetsAt(int width) const
{
    width = std::max(width, 1);
    // Layouts ask at a few widths in turn (with and without the scroll bar,
    // passing sizes): keep the last few.
    for (Offsets& o : m_offsets)
        if (o.width == width) {
            o.used = ++m_useCounter;
            return o.tops;
        }
    Offsets* slot = nullptr;
    if (m_offsets.size() < 4) {
        m_offsets.append(Offsets{});
        slot = &m_offsets.last();
    } else {
        slot = &*std::min_element(m_offsets.begin(), m_offsets.end(),
                                  [](const Offsets& a, const Offsets& b) { return a.used < b.used; });
    }
    const int step = lineHeight();
    slot->width = width;
    slot->used = ++m_useCounter;
    slot->tops.resize(m_rows.size() + 1);
    int y = 0;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        slot->tops[i] = y;
        y += lineCount(int(i), width) * step;
    }
    slot->tops[m_rows.size()] = y;
    return slot->tops;
}

int PaintedRows::contentHeight(int width) const { return offsetsAt(width).last(); }

int PaintedRows::heightForWidth(int width) const
{
    const int h = contentHeight(width);
    return m_cap > 0 ? std::min(h, m_cap) : h;
}

QSize PaintedRows::sizeHint() const
{
    if (isVisible() && width() > 0) return {width(), heightForWidth(width())};
    // The width it was last laid out at, if any: rows are not laid out again
    // at a guessed width.
    if (!m_offsets.isEmpty()) {
        const Offsets& last = *std::max_element(m_offsets.begin(), m_offsets.end(),
                                                [](const Offsets& a, const Offsets& b) { return a.used < b.used; });
        return {last.width, heightForWidth(last.width)};
    }
    // Until the view has a width: as wide as its longest row, so that asking
    // for the height there costs no wrapping.
    const qreal advance = m_cell > 0 ? m_cell : QFontMetricsF(m_font).averageCharWidth();
    const int natural = std::max(40, int(std::ceil(m_longestRow * advance)) + 1);
    return {natural, heightForWidth(natural)};
}

QSize PaintedRows::minimumSizeHint() const { return {40, 0}; }

void PaintedRows::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    scheduleScrollRange();
}

void PaintedRows::showEvent(QShowEvent* event)
{
    QAbstractScrollArea::showEvent(event);
    scheduleScrollRange();
}

void PaintedRows::scheduleScrollRange()
{
    // Layouts pass through passing sizes first: the range waits for the
    // size that stays.
    if (m_rangePending) return;
    m_rangePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_rangePending = false;
            updateScrollRange();
        },
        Qt::QueuedConnection);
}

void PaintedRows::updateScrollRange()
{
    if (!isVisible()) return;
    const int total = contentHeight(viewport()->width());
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, total - viewport()->height()));
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(lineHeight());
}

void PaintedRows::paintEvent(QPaintEvent* event)
{
    QPainter p(viewport());
    p.setFont(m_font);
    const int width = viewport()->width();
    const int step = lineHeight();
    const qreal ascent = QFontMetricsF(m_font).ascent();
    const QList<int>& offsets = offsetsAt(width);
    const int top = verticalScrollBar()->value();
    const QRect exposed = event->rect().translated(0, top);
    // The first row whose bottom lies below the exposed top.
    auto it = std::upper_bound(offsets.begin(), offsets.end(), exposed.top());
    const qsizetype first = std::max<qsizetype>(0, (it - offsets.begin()) - 1);
    const QColor ink = m_ink ? CardParts::ink(*m_ink) : QColor();
    for (qsizetype i = first; i < m_rows.size() && offsets.at(i) <= exposed.bottom(); ++i) {
        const DiffRow& row = m_rows.at(i);
        p.setPen(ink.isValid() ? ink : row.color);
        const int y = offsets.at(i) - top;
        if (m_cellRows.at(i)) {
            int line = 0;
            wrapCells(int(i), columnsAt(width), [&](int a, int b) {
                p.drawText(QPointF(0, y + line * step + ascent), row.text.mid(a, b - a));
                ++line;
            });
            continue;
        }
        QTextLayout layout(row.text, m_font);
        layOut(layout, width, step);
        layout.draw(&p, QPointF(0, y));
    }
}
