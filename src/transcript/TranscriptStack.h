#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>

#include <functional>

// A vertical column of rows that builds a row's widget only when the row
// comes within about a viewport of view, and stands a height estimate in
// for it until then. Rows are known by a key; a change of one row lays out
// that row and moves the ones below it, nothing else. Rows far out of view
// give their widget back and keep their measured height.
class TranscriptStack : public QAbstractScrollArea {
    Q_OBJECT
public:
    struct Source {
        std::function<QWidget*(int row, QWidget* parent)> make;
        // Brings a built row's widget up to date with its row.
        std::function<void(QWidget* widget, int row)> update;
        // Height of an unbuilt row at a width.
        std::function<int(int row, int width)> estimate;
        // A row far out of view is about to give its widget back: what the
        // user changed in it can be kept for when it is built again.
        std::function<void(QWidget* widget, int row)> release;
        // After release: true when the source keeps the widget (hidden, still
        // a child of the viewport) to hand it back from make later.
        std::function<bool(QWidget* widget, int row)> keep;
    };

    explicit TranscriptStack(QWidget* parent = nullptr);
    ~TranscriptStack() override;

    void setSource(Source source);
    void setInsets(int left, int top, int right, int bottom);
    void setSpacing(int spacing);

    // The rows, by key, in order. Rows whose key stays keep their widget
    // (brought up to date); new ones start as estimates.
    void setKeys(const QStringList& keys);
    const QStringList& keys() const { return m_keys; }
    int rowCount() const { return int(m_keys.size()); }
    int indexOf(const QString& key) const { return m_index.value(key, -1); }

    // One row's content changed: update its widget if built and re-measure.
    void rowChanged(int row);
    // Every row's content may have changed (appearance, width).
    void refreshAll();

    // The row's widget, or null while it is only an estimate.
    QWidget* widgetAt(int row) const;
    int builtCount() const;
    // Top of the row in content coordinates, and its current height.
    int rowTop(int row) const;
    int rowHeight(int row) const;
    int contentHeight() const;
    // The width every row is laid out at.
    int rowWidth() const;
    bool isRowMeasured(int row) const;

    // Brings the content's end to the viewport's bottom edge, animated over
    // `durationMs` with ease-out, or at once for 0.
    void scrollToBottom(int durationMs = 0);
    bool isAnimatingScroll() const { return m_scroll.state() == QAbstractAnimation::Running; }

    // Builds and places every row near the view now, which is otherwise
    // spread over turns of the event loop.
    void layoutNow();

signals:
    // After every placement of the visible rows.
    void laidOut();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row {
        QString key;
        int height = 0;
        bool measured = false;
        QPointer<QWidget> widget;
    };

    int measure(QWidget* w) const;
    void ensureOffsets() const;
    void invalidateFrom(int row);
    void updateScrollRange();
    void place();
    void schedulePlace();
    int rowAt(int y) const;
    void setHeight(int row, int height);
    void releaseWidget(Row& r, bool mayKeep = false, int row = -1);
    bool isAtBottom() const;
    // After a change of sizes: back to the bottom when it was in view.
    void keepBottomIf(bool wasAtBottom);

    Source m_source;
    QList<Row> m_rows;
    QStringList m_keys;
    QHash<QString, int> m_index;
    int m_left = 0, m_top = 0, m_right = 0, m_bottom = 0, m_spacing = 0;
    mutable QList<int> m_offsets; // top of each row
    mutable int m_validOffsets = 0; // offsets [0, m_validOffsets) are current
    int m_lastWidth = -1;
    bool m_placeQueued = false;
    bool m_placing = false;
    bool m_prebuildPass = false;
    bool m_fullPass = false;
    bool m_prebuildQueued = false;
    QVariantAnimation m_scroll;
    int m_scrollTarget = -1;
};
