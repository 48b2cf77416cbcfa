/*
 * Draws a unified diff in a scroll area without a text document. setDiff keeps the whole text and
 * indexes line offsets with lineStarts, line() slices each line out of that text, and paintEvent
 * colours and draws only the rows between the scroll positions. Horizontal places come from xOf,
 * which measures with the font up to measuredLength characters and counts cells past that;
 * columnAt inverts xOf by binary search, and positionAt turns viewport points into Positions for
 * the mouse handlers. The selection is whatever lies between m_anchor and m_cursor, in either
 * order. The horizontal range widens as paints meet wider lines, through a queued
 * updateScrollRange.
 */
#include "shell/UnifiedDiffText.h"

#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace {

// Tab stops fall every eight drawn cells; shownText, shownIndex and the long-line path of
// paintEvent all use this value, so they agree on where a tab ends.
constexpr int tabWidth = 8;
// Drawn text up to this length is measured as the font lays it out; longer
// lines are cut to what is in view and placed by the font's cell width, so
// one huge line costs no more than a screenful.
constexpr qsizetype measuredLength = 1024;

// Word characters for a double-click: letters, digits and underscore, so "foo_bar2" is taken whole
// while "foo.bar" stops at the dot.
bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

} // namespace

UnifiedDiffText::UnifiedDiffText(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::IBeamCursor);
    // Font and colours decide both the metrics and the drawing, so they are set now and again on
    // every theme change, with a repaint after each change.
    applyTheme();
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        applyTheme();
        viewport()->update();
    });
}

void UnifiedDiffText::applyTheme()
{
    setFont(ShellTheme::mono(ShellTheme::Weight::regular, 11));
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, ShellTheme::textSecondary());
    QColor sel = ShellTheme::accent();
    sel.setAlphaF(0.35);
    pal.setColor(QPalette::Highlight, sel);
    pal.setColor(QPalette::HighlightedText, ShellTheme::text());
    setPalette(pal);
    viewport()->setAutoFillBackground(false);
    // The cell width is the advance of "M" in the monospace font; it places the cells of long
    // lines and sizes the horizontal range. A font that reports no advance falls back to 7.
    m_cell = QFontMetricsF(font()).horizontalAdvance(u'M');
    if (m_cell <= 0)
        m_cell = 7;
    // The widest width was measured with the old font, so it starts over and paints measure it
    // again.
    m_widestShown = 0;
    updateScrollRange();
}

void UnifiedDiffText::setDiff(const QString& diff)
{
    // Status polls hand the same text again; only a new text is indexed.
    if (diff.size() == m_diff.size() && (diff.constData() == m_diff.constData() || diff == m_diff))
        return;
    m_diff = diff;
    m_starts = lineStarts(m_diff);
    m_longestLine = 0;
    const qsizetype* starts = m_starts.constData();
    // The longest line in characters, from the gaps between offsets, starts[i+1] - 1 - starts[i].
    // For example, "abc\nd" gives starts {0, 4, 6} and lengths 3 and 1. A carriage return still
    // counts here, and tabs count as one character each.
    for (qsizetype i = 0, n = m_starts.size() - 1; i < n; ++i)
        m_longestLine = std::max(m_longestLine, starts[i + 1] - 1 - starts[i]);
    // Positions into the old text may not exist in the new one, so the selection and both scroll
    // bars go back to the start.
    m_widestShown = 0;
    m_anchor = m_cursor = Position{};
    m_selecting = false;
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    updateScrollRange();
    updateGeometry();
    viewport()->update();
}

QList<qsizetype> UnifiedDiffText::lineStarts(QStringView diff)
{
    // Counted first, so the offsets are written into place without growing.
    QList<qsizetype> starts(diff.count(u'\n') + 2);
    qsizetype* out = starts.data();
    *out++ = 0;
    for (qsizetype at = diff.indexOf(u'\n'); at >= 0; at = diff.indexOf(u'\n', at + 1))
        *out++ = at + 1;
    *out = diff.size() + 1;
    return starts;
}

QStringView UnifiedDiffText::line(qsizetype index) const
{
    // An index out of range gives an empty view instead of reading outside m_starts.
    if (index < 0 || index >= lineCount())
        return {};
    const qsizetype from = m_starts[index];
    qsizetype end = m_starts[index + 1] - 1;
    // A carriage return just before the line feed is dropped. The end > from test keeps an empty
    // line from looking at the previous line's last character.
    if (end > from && m_diff.at(end - 1) == u'\r')
        --end;
    return QStringView(m_diff).sliced(from, end - from);
}

QStringList UnifiedDiffText::splitLines(const QString& diff)
{
    // Gives the same lines as line() does over lineStarts, but as separate strings.
    QStringList lines = diff.split(u'\n', Qt::KeepEmptyParts);
    for (QString& line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    return lines;
}

UnifiedDiffText::LineRole UnifiedDiffText::roleFor(QStringView line)
{
    // Header prefixes are tested first, so "+++" and "---" lines are never taken for added or
    // removed lines.
    if (line.startsWith(u"+++") || line.startsWith(u"---") || line.startsWith(u"diff ") || line.startsWith(u"index "))
        return LineRole::fileHeader;
    if (line.startsWith(u"@@"))
        return LineRole::hunkHeader;
    if (line.startsWith(u'+'))
        return LineRole::added;
    if (line.startsWith(u'-'))
        return LineRole::removed;
    return LineRole::other;
}

QColor UnifiedDiffText::colorFor(LineRole role)
{
    // Hunk headers, added lines and removed lines have fixed colours that do not follow the theme;
    // file headers and other lines take theme colours.
    switch (role) {
    case LineRole::fileHeader: return ShellTheme::textTertiary();
    case LineRole::hunkHeader: return QColor::fromRgbF(0.35f, 0.60f, 0.85f);
    case LineRole::added: return QColor::fromRgbF(0.30f, 0.70f, 0.40f);
    case LineRole::removed: return QColor::fromRgbF(0.85f, 0.32f, 0.32f);
    case LineRole::other: return ShellTheme::textSecondary();
    }
    return ShellTheme::textSecondary();
}

// The line height is at least one pixel, so paint and hit testing can divide by it.
int UnifiedDiffText::lineHeight() const { return std::max(1, fontMetrics().lineSpacing()); }

int UnifiedDiffText::contentHeight() const
{
    // Computed in 64 bits and capped at QWIDGETSIZE_MAX, so a diff with millions of lines cannot
    // overflow an int.
    const qint64 h = qint64(lineCount()) * lineHeight() + 2 * margin;
    return int(std::min<qint64>(h, QWIDGETSIZE_MAX));
}

QSize UnifiedDiffText::sizeHint() const
{
    // As tall as the text, the caller caps it.
    return {QAbstractScrollArea::sizeHint().width(), contentHeight() + 2 * frameWidth()};
}

void UnifiedDiffText::updateScrollRange()
{
    const QSize view = viewport()->size();
    const int lh = lineHeight();
    QScrollBar* v = verticalScrollBar();
    v->setSingleStep(lh);
    // A page is the view minus one line, so one line of context stays on screen after paging.
    v->setPageStep(std::max(lh, view.height() - lh));
    v->setRange(0, std::max(0, contentHeight() - view.height()));
    // The content width is the larger of the widest line any paint measured and the longest line
    // counted in cells, plus both margins.
    const qreal widest = std::max(m_widestShown, qreal(m_longestLine) * m_cell);
    const qint64 contentWidth = qint64(std::ceil(widest)) + 2 * margin;
    QScrollBar* h = horizontalScrollBar();
    h->setSingleStep(int(std::ceil(m_cell)) * 4);
    h->setPageStep(std::max(1, view.width()));
    h->setRange(0, int(std::clamp<qint64>(contentWidth - view.width(), 0, QWIDGETSIZE_MAX)));
}

void UnifiedDiffText::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A new viewport size changes both ranges and the page steps.
    updateScrollRange();
}

QString UnifiedDiffText::shownText(QStringView line)
{
    // A line without tabs is returned as a copy of itself.
    if (!line.contains(u'\t'))
        return line.toString();
    QString out;
    out.reserve(line.size() + tabWidth);
    for (QChar c : line) {
        if (c == u'\t')
            out.append(QString(tabWidth - out.size() % tabWidth, u' '));
        else
            out.append(c);
    }
    return out;
}

qsizetype UnifiedDiffText::shownIndex(QStringView line, qsizetype column)
{
    qsizetype shown = 0;
    // Counts drawn cells before a column without building the string: for "a\tb", column 2 gives 1
    // + 7 = 8.
    for (QChar c : line.first(std::clamp<qsizetype>(column, 0, line.size())))
        shown += c == u'\t' ? tabWidth - shown % tabWidth : 1;
    return shown;
}

qreal UnifiedDiffText::xOf(QStringView line, qsizetype column) const
{
    column = std::clamp<qsizetype>(column, 0, line.size());
    // Past measuredLength, x is drawn cells times m_cell, which matches the long-line path of
    // paintEvent. Shorter lines are measured by the font over the expanded prefix, so x matches
    // where drawText puts the glyphs.
    if (line.size() > measuredLength)
        return qreal(shownIndex(line, column)) * m_cell;
    return QFontMetricsF(font()).horizontalAdvance(shownText(line.first(column)));
}

qsizetype UnifiedDiffText::columnAt(QStringView line, qreal x) const
{
    if (x <= 0 || line.isEmpty())
        return 0;
    // The first character whose left edge is past x, then the nearer edge.
    qsizetype lo = 0, hi = line.size();
    // xOf grows with the column, so a binary search finds lo, the first character whose right edge
    // lies past x. This takes about log2(length) prefix measurements.
    while (lo < hi) {
        const qsizetype mid = (lo + hi) / 2;
        if (xOf(line, mid + 1) <= x)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo >= line.size())
        return line.size();
    const qreal left = xOf(line, lo), right = xOf(line, lo + 1);
    // Rounds to the nearer edge: with edges at 14 and 21, x = 16 gives lo and x = 19 gives lo + 1.
    return x - left < right - x ? lo : lo + 1;
}

UnifiedDiffText::Position UnifiedDiffText::positionAt(QPoint point) const
{
    const int lh = lineHeight();
    const qreal y = point.y() + verticalScrollBar()->value() - margin;
    // A point above the first line, top margin included, maps to the very start.
    if (y < 0)
        return {0, 0};
    const qsizetype row = qsizetype(y / lh);
    // A point below the last line maps to the end of the last line, so a drag downward selects
    // through the end of the text.
    if (row >= lineCount())
        return {lineCount() - 1, line(lineCount() - 1).size()};
    const qreal x = point.x() + horizontalScrollBar()->value() - margin;
    return {row, columnAt(line(row), x)};
}

void UnifiedDiffText::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
    const QFontMetricsF fm(font());
    const int lh = lineHeight();
    const int top = verticalScrollBar()->value();
    const int left = horizontalScrollBar()->value();
    const int viewWidth = viewport()->width();
    // Rows in view. With lh 16, margin 10, scroll 100 and height 300, rows run from 90/16 = 5 to
    // 390/16 = 24.
    const qsizetype first = std::max<qsizetype>(0, (top - margin) / lh);
    const qsizetype last = std::min<qsizetype>(lineCount() - 1, (top + viewport()->height() - margin) / lh);
    // This array is indexed by LineRole's value, so its order must follow the enum's order.
    const QColor colors[] = {colorFor(LineRole::fileHeader), colorFor(LineRole::hunkHeader), colorFor(LineRole::added),
                             colorFor(LineRole::removed), colorFor(LineRole::other)};
    const QColor selection = palette().color(QPalette::Highlight);
    // A drag upward puts the cursor before the anchor, so the two are ordered here.
    const Position from = std::min(m_anchor, m_cursor), to = std::max(m_anchor, m_cursor);
    // Centres the font's height within the line height.
    const qreal baseline = fm.ascent() + (lh - fm.height()) / 2.0;
    const qreal x0 = margin - left;
    qreal widest = m_widestShown;
    // Counts only the non-empty lines that this paint draws.
    m_paintedLines = 0;

    for (qsizetype i = first; i <= last; ++i) {
        const QStringView text = line(i);
        const qreal y = margin + qreal(i) * lh - top;
        if (hasSelection() && i >= from.line && i <= to.line) {
            const qreal a = xOf(text, i == from.line ? from.column : 0);
            // A selected line feed shows as one cell after the line.
            const qreal b = i == to.line ? xOf(text, to.column) : xOf(text, text.size()) + m_cell;
            p.fillRect(QRectF(x0 + a, y, b - a, lh), selection);
        }
        // An empty line paints only its selection band.
        if (text.isEmpty())
            continue;
        ++m_paintedLines;
        p.setPen(colors[int(roleFor(text))]);
        if (text.size() <= measuredLength) {
            const QString shown = shownText(text);
            p.drawText(QPointF(x0, y + baseline), shown);
            widest = std::max(widest, fm.horizontalAdvance(shown));
            continue;
        }
        // Only the cells in view, walked from the start so tabs keep their stops.
        const qsizetype c0 = std::max<qsizetype>(0, qsizetype((left - margin) / m_cell) - 1);
        const qsizetype c1 = qsizetype((left + viewWidth) / m_cell) + 2;
        QString slice;
        qsizetype col = 0;
        for (QChar c : text) {
            if (col >= c1)
                break;
            // A tab is expanded one cell at a time, so a tab that straddles c0 still fills the
            // cells that are in view.
            const qsizetype w = c == u'\t' ? tabWidth - col % tabWidth : 1;
            for (qsizetype k = 0; k < w; ++k, ++col)
                if (col >= c0 && col < c1)
                    slice.append(c == u'\t' ? QChar(u' ') : c);
        }
        // The slice starts at c0's x, so its cells line up with cells that xOf counts.
        p.drawText(QPointF(x0 + qreal(c0) * m_cell, y + baseline), slice);
        // Past the right edge there may be more: let the range reach it.
        widest = std::max(widest, qreal(col) * m_cell);
    }
    // The range update is queued to run after this paint. It is queued only when a wider line
    // showed up, so m_widestShown only grows until setDiff or applyTheme resets it.
    if (widest > m_widestShown) {
        m_widestShown = widest;
        QMetaObject::invokeMethod(this, &UnifiedDiffText::updateScrollRange, Qt::QueuedConnection);
    }
}

QString UnifiedDiffText::selectedText() const
{
    if (!hasSelection())
        return QString();
    const Position from = std::min(m_anchor, m_cursor), to = std::max(m_anchor, m_cursor);
    // On one line, the result is the slice between the two columns.
    if (from.line == to.line)
        return line(from.line).sliced(from.column, to.column - from.column).toString();
    QString out;
    // Reserves the source span from the first line's start to the last line's end, which is at
    // least the length of the result.
    out.reserve(m_starts[to.line + 1] - m_starts[from.line]);
    out.append(line(from.line).sliced(from.column));
    for (qsizetype i = from.line + 1; i < to.line; ++i) {
        // Lines are joined with a bare line feed; carriage returns dropped by line() are not put
        // back.
        out.append(u'\n');
        out.append(line(i));
    }
    out.append(u'\n');
    out.append(line(to.line).first(to.column));
    return out;
}

void UnifiedDiffText::select(Position from, Position to)
{
    // Both ends are clamped into the text, so an out-of-range Position is pulled to the nearest
    // valid place. An equal anchor and cursor leave no selection.
    const auto clamp = [this](Position p) {
        p.line = std::clamp<qsizetype>(p.line, 0, lineCount() - 1);
        p.column = std::clamp<qsizetype>(p.column, 0, line(p.line).size());
        return p;
    };
    m_anchor = clamp(from);
    m_cursor = clamp(to);
    viewport()->update();
}

void UnifiedDiffText::selectAll() { select({0, 0}, {lineCount() - 1, line(lineCount() - 1).size()}); }

void UnifiedDiffText::copy() const
{
    // Without a selection the clipboard keeps what it had.
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void UnifiedDiffText::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const Position at = positionAt(event->position().toPoint());
    // Shift keeps the old anchor, so the click extends the current selection.
    if (!(event->modifiers() & Qt::ShiftModifier))
        m_anchor = at;
    m_cursor = at;
    m_selecting = true;
    viewport()->update();
    event->accept();
}

void UnifiedDiffText::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_selecting)
        return;
    const QPoint at = event->position().toPoint();
    // Dragging past an edge scrolls that way.
    QScrollBar* v = verticalScrollBar();
    // Each move event past the top or bottom edge scrolls by one line; a mouse held still outside
    // the view does not scroll.
    if (at.y() < 0)
        v->setValue(v->value() - lineHeight());
    else if (at.y() > viewport()->height())
        v->setValue(v->value() + lineHeight());
    m_cursor = positionAt(at);
    viewport()->update();
}

void UnifiedDiffText::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_selecting)
        return;
    m_selecting = false;
    QClipboard* clipboard = QApplication::clipboard();
    // Where the platform has a primary selection, a finished drag also fills it; the clipboard
    // proper is filled only by Copy.
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void UnifiedDiffText::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const Position at = positionAt(event->position().toPoint());
    const QStringView text = line(at.line);
    qsizetype from = at.column, to = at.column;
    // Grows left and right from the hit column over word characters. In "foo(", a click just
    // before "(" selects "foo"; a click between two non-word characters selects nothing.
    while (from > 0 && isWordChar(text[from - 1]))
        --from;
    while (to < text.size() && isWordChar(text[to]))
        ++to;
    select({at.line, from}, {at.line, to});
}

void UnifiedDiffText::keyPressEvent(QKeyEvent* event)
{
    // Copy and Select All are handled here. Other keys go to the scroll area, which scrolls on
    // arrow and page keys.
    if (event == QKeySequence::Copy) {
        copy();
        event->accept();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void UnifiedDiffText::contextMenuEvent(QContextMenuEvent* event)
{
    // The menu runs modally on the stack and is destroyed when exec returns. Copy is disabled when
    // there is no selection.
    QMenu menu(this);
    QAction* copyAction = menu.addAction(QStringLiteral("Copy"));
    copyAction->setEnabled(hasSelection());
    connect(copyAction, &QAction::triggered, this, [this] { copy(); });
    connect(menu.addAction(QStringLiteral("Select All")), &QAction::triggered, this, [this] { selectAll(); });
    menu.exec(event->globalPos());
}
