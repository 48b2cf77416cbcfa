#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// A unified diff shown line by line, each line coloured by how it begins.
// The text is kept whole with the offset of every line; a paint builds and
// colours only the lines in view, so a diff of any length costs one pass to
// index and then a screenful per frame. Long lines scroll sideways. Text can
// be selected with the mouse and copied.
class UnifiedDiffText : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum class LineRole { fileHeader, hunkHeader, added, removed, other };

    // A place in the text: a line and a character index within it.
    struct Position {
        qsizetype line = 0;
        qsizetype column = 0;
        auto operator<=>(const Position&) const = default;
    };

    static constexpr int margin = 10;

    explicit UnifiedDiffText(QWidget* parent = nullptr);

    // Indexes the lines again only when the text differs from the one shown.
    void setDiff(const QString& diff);
    QString diff() const { return m_diff; }

    qsizetype lineCount() const { return m_starts.size() - 1; }
    // A line without its line feed, and without a carriage return before it.
    QStringView line(qsizetype index) const;
    int lineHeight() const;
    // Lines and margins, for a caller that sizes the view to its text.
    int contentHeight() const;

    bool hasSelection() const { return m_anchor != m_cursor; }
    QString selectedText() const;
    void select(Position from, Position to);
    void selectAll();
    void copy() const;
    // The place under a point of the viewport.
    Position positionAt(QPoint viewportPoint) const;
    // Lines the last paint drew.
    int paintedLineCount() const { return m_paintedLines; }

    // Tests in order: file headers, hunk headers, added, removed, the rest.
    static LineRole roleFor(QStringView line);
    static QColor colorFor(LineRole role);
    static QColor colorFor(QStringView line) { return colorFor(roleFor(line)); }
    // Splits at every line feed, keeping empty pieces (a trailing line feed
    // gives a last, empty line). A carriage return before a line feed is dropped.
    static QStringList splitLines(const QString& diff);
    // Where each line of a text starts, then one past the end of the text, as
    // if a line feed followed it: line i spans [starts[i], starts[i+1] - 1).
    static QList<qsizetype> lineStarts(QStringView diff);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void applyTheme();
    void updateScrollRange();
    // A line as drawn: tabs turned into spaces up to the next stop.
    static QString shownText(QStringView line);
    // Character index in the drawn text of a character of the line.
    static qsizetype shownIndex(QStringView line, qsizetype column);
    qreal xOf(QStringView line, qsizetype column) const;
    qsizetype columnAt(QStringView line, qreal x) const;

    QString m_diff;
    QList<qsizetype> m_starts{0, 1};
    qsizetype m_longestLine = 0;
    qreal m_widestShown = 0;
    qreal m_cell = 7;
    Position m_anchor, m_cursor;
    bool m_selecting = false;
    int m_paintedLines = 0;
};
