/*
 * Wraps plain text as a QLabel does, but keeps short quoted phrases on one line. quotedSpans()
 * finds the phrases; layOutAll() splits the text at newlines and hands each paragraph its own
 * spans; layOut() moves any line end that falls inside a quote. When a text has no quote, height
 * and painting fall back to QLabel. Otherwise heightForWidth() and paintEvent() each lay the text
 * out again at the current width.
 */
#include "widgets/QuoteKeepingLabel.h"

#include <QPainter>
#include <QTextLayout>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// A quote longer than this is prose, wrapped as any other text.
constexpr qsizetype longestKeptQuote = 120;

// Straight single, double and back quotes only; a quote must close with the same mark that opened
// it.
bool isQuoteMark(QChar c) { return c == u'\'' || c == u'"' || c == u'`'; }

using Spans = QList<std::pair<qsizetype, qsizetype>>;

// One paragraph laid out in lines at most `width` wide; a line that would
// end inside a kept quote ends before it (or, for a quote wider than a
// line, after it).
std::unique_ptr<QTextLayout> layOut(const QString& paragraph, const Spans& spans, const QFont& font, int width)
{
    auto layout = std::make_unique<QTextLayout>(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        const qsizetype start = line.textStart();
        const qsizetype end = start + line.textLength();
        for (const auto& [from, to] : spans) {
            if (from < end && end < to) {
                line.setNumColumns(int(from > start ? from - start : to - start));
                break;
            }
        }
        // Lines stack directly, each at the sum of the heights above it.
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    return layout;
}

// Each paragraph's layout, one below the other.
std::vector<std::unique_ptr<QTextLayout>> layOutAll(const QString& text, const QFont& font, int width)
{
    std::vector<std::unique_ptr<QTextLayout>> out;
    const Spans spans = QuoteKeepingLabel::quotedSpans(text);
    qsizetype at = 0;
    // The <= still yields one empty paragraph for empty text or after a trailing newline, so that
    // blank line keeps its height.
    while (at <= text.size()) {
        qsizetype end = text.indexOf(u'\n', at);
        if (end < 0) end = text.size();
        Spans own;
        for (const auto& [from, to] : spans)
            if (from >= at && to <= end) own.append({from - at, to - at});
        out.push_back(layOut(text.mid(at, end - at), own, font, width));
        at = end + 1;
    }
    return out;
}

} // namespace

QuoteKeepingLabel::QuoteKeepingLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

QList<std::pair<qsizetype, qsizetype>> QuoteKeepingLabel::quotedSpans(const QString& text)
{
    Spans spans;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar mark = text[i];
        // An opening mark follows no letter (not the one of "couldn't").
        if (!isQuoteMark(mark) || (i > 0 && text[i - 1].isLetterOrNumber())) continue;
        // The closing mark is looked for at most 119 characters on, and a newline ends the search.
        for (qsizetype j = i + 1; j < text.size() && j - i < longestKeptQuote; ++j) {
            if (text[j] == u'\n') break;
            // A mark followed by a letter or digit is not a closing one, so an apostrophe inside
            // the quote is skipped.
            if (text[j] != mark || (j + 1 < text.size() && text[j + 1].isLetterOrNumber())) continue;
            // A span includes both marks: in "say 'hi' now" it covers 'hi'. Empty quotes are not
            // kept, but the scan still resumes after them.
            if (j > i + 1) spans.append({i, j + 1});
            // The scan continues after the closing mark. With no closing mark, it goes on from the
            // next character.
            i = j;
            break;
        }
    }
    return spans;
}

QStringList QuoteKeepingLabel::lines(const QString& text, const QFont& font, int width)
{
    QStringList out;
    for (const auto& layout : layOutAll(text, font, width)) {
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            out << layout->text().mid(line.textStart(), line.textLength());
        }
    }
    return out;
}

QStringList QuoteKeepingLabel::laidOutLines() const
{
    // Empty when no quote is kept, which tells callers that QLabel's own wrapping is in use.
    if (quotedSpans(text()).isEmpty()) return {};
    return lines(text(), font(), contentsRect().width());
}

int QuoteKeepingLabel::heightForWidth(int width) const
{
    if (quotedSpans(text()).isEmpty()) return QLabel::heightForWidth(width);
    const QMargins m = contentsMargins();
    qreal height = 0;
    // Laid out at the width inside the horizontal margins; the summed paragraph heights are
    // rounded up before the vertical margins are added.
    for (const auto& layout : layOutAll(text(), font(), width - m.left() - m.right()))
        height += layout->boundingRect().height();
    return int(std::ceil(height)) + m.top() + m.bottom();
}

void QuoteKeepingLabel::paintEvent(QPaintEvent* event)
{
    if (quotedSpans(text()).isEmpty()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // The pen follows the enabled state, as QLabel's own text would.
    painter.setPen(palette().color(isEnabled() ? QPalette::Normal : QPalette::Disabled, foregroundRole()));
    const QRect area = contentsRect();
    qreal y = area.top();
    for (const auto& layout : layOutAll(text(), font(), area.width())) {
        layout->draw(&painter, QPointF(area.left(), y));
        y += layout->boundingRect().height();
    }
}
