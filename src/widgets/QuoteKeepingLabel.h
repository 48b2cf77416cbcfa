#pragma once

#include <QLabel>
#include <QList>
#include <QStringList>

#include <utility>

// A word-wrapped plain-text label that never breaks a line inside a quoted
// command ('…', "…" or `…`, as a program's message quotes what to run): the
// quote moves to the next line whole, its characters as they are. A text
// without one is laid out by QLabel itself.
class QuoteKeepingLabel : public QLabel {
    Q_OBJECT
public:
    explicit QuoteKeepingLabel(QWidget* parent = nullptr);

    // Where the quotes are kept whole: [start, end) of each, the quote
    // marks included.
    static QList<std::pair<qsizetype, qsizetype>> quotedSpans(const QString& text);
    // The lines `text` is laid out in, `width` pixels wide in `font`.
    static QStringList lines(const QString& text, const QFont& font, int width);
    // The lines as this label lays them out now.
    QStringList laidOutLines() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
