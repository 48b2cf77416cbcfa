/*
 * Lays out a virtualised vertical list on a QAbstractScrollArea. Every row has a key, a height and
 * a top offset, but a widget only while it is near the view; the Source callbacks make, update,
 * estimate, release and keep supply and take back those widgets. Offsets are computed lazily by
 * ensureOffsets, starting from a validity mark that invalidateFrom lowers, so a height change
 * recomputes only the rows below it. place() runs after changes, scrolls and resizes. It
 * re-measures everything when the width changes, builds the rows in view within a time budget,
 * queues a later pass for the neighbouring rows, releases far rows and positions the rest.
 */
#include "transcript/TranscriptStack.h"

#include "widgets/MotionCurves.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

TranscriptStack::TranscriptStack(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(20);
    // m_scroll drives scrollToBottom's animation by writing each step into the scroll bar.
    m_scroll.setEasingCurve(MotionCurves::easeOut());
    connect(&m_scroll, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        verticalScrollBar()->setValue(v.toInt());
    });
    connect(&m_scroll, &QVariantAnimation::finished, this, [this] {
        // The content may have grown while the animation ran.
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    });
}

TranscriptStack::~TranscriptStack()
{
    // Stopping the animation first means no more value updates reach the bar during destruction;
    // rows whose widget is already gone are skipped through the QPointer.
    m_scroll.stop();
    for (Row& r : m_rows)
        if (r.widget)
            r.widget->removeEventFilter(this);
}

void TranscriptStack::setSource(Source source) { m_source = std::move(source); }

void TranscriptStack::setInsets(int left, int top, int right, int bottom)
{
    m_left = left;
    m_top = top;
    m_right = right;
    m_bottom = bottom;
    // Insets move every offset and change the row width, so all offsets are invalidated; the
    // placement is queued rather than run at once.
    invalidateFrom(0);
    schedulePlace();
}

void TranscriptStack::setSpacing(int spacing)
{
    m_spacing = spacing;
    invalidateFrom(0);
    schedulePlace();
}

void TranscriptStack::setKeys(const QStringList& keys)
{
    if (keys == m_keys)
        return;
    QHash<QString, Row> old;
    int firstChange = 0;
    // Rows in the common prefix keep their widgets untouched. For example, old keys [a,b,c] and
    // new keys [a,b,d,c] give firstChange 2: c moves from index 2 to 3 with its widget and height,
    // d starts as an estimate, and only offsets from 2 onward are recomputed.
    while (firstChange < m_keys.size() && firstChange < keys.size() && m_keys[firstChange] == keys[firstChange])
        ++firstChange;
    for (int i = firstChange; i < m_rows.size(); ++i)
        old.insert(m_rows[i].key, m_rows[i]);
    m_rows.resize(firstChange);
    m_index.clear();
    for (int i = firstChange; i < keys.size(); ++i) {
        Row r;
        r.key = keys[i];
        if (auto it = old.find(keys[i]); it != old.end()) {
            // A reused row brings its widget, its height and its measured flag.
            r = it.value();
            old.erase(it);
        }
        m_rows.append(r);
    }
    // Keys that are no longer present lose their widgets for good: mayKeep is false, so keep is
    // never asked.
    for (Row& gone : old)
        releaseWidget(gone);
    m_keys = keys;
    // The index is rebuilt in full, because every key from firstChange on may have moved.
    m_index.reserve(keys.size());
    for (int i = 0; i < keys.size(); ++i)
        m_index.insert(keys[i], i);
    // Widgets that stayed may have moved to another index: their row's
    // content is read by index, so bring them up to date.
    for (int i = firstChange; i < m_rows.size(); ++i)
        if (m_rows[i].widget && m_source.update)
            m_source.update(m_rows[i].widget, i);
    invalidateFrom(firstChange);
    // Placed at once, not queued, so heights and widgets match the new keys before the call
    // returns.
    place();
}

void TranscriptStack::rowChanged(int row)
{
    if (row < 0 || row >= m_rows.size())
        return;
    Row& r = m_rows[row];
    if (r.widget) {
        if (m_source.update)
            m_source.update(r.widget, row);
        // setHeight marks a built row as measured, and it invalidates the rows below only when the
        // height really changed.
        setHeight(row, measure(r.widget));
    } else {
        r.measured = false;
        // An unbuilt row drops back to an estimate at the current row width.
        setHeight(row, m_source.estimate ? m_source.estimate(row, rowWidth()) : 0);
    }
    place();
}

void TranscriptStack::refreshAll()
{
    for (int i = 0; i < m_rows.size(); ++i) {
        Row& r = m_rows[i];
        if (r.widget && m_source.update)
            m_source.update(r.widget, i);
        // A released row keeps its last measured height and flag; clearing the flag marks that
        // height as possibly out of date.
        if (!r.widget)
            r.measured = false;
    }
    invalidateFrom(0);
    place();
}

QWidget* TranscriptStack::widgetAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows[row].widget.data() : nullptr;
}

int TranscriptStack::builtCount() const
{
    return int(std::count_if(m_rows.begin(), m_rows.end(), [](const Row& r) { return !r.widget.isNull(); }));
}

int TranscriptStack::rowTop(int row) const
{
    ensureOffsets();
    return row >= 0 && row < m_offsets.size() ? m_offsets[row] : 0;
}

int TranscriptStack::rowHeight(int row) const { return row >= 0 && row < m_rows.size() ? m_rows[row].height : 0; }

bool TranscriptStack::isRowMeasured(int row) const { return row >= 0 && row < m_rows.size() && m_rows[row].measured; }

int TranscriptStack::contentHeight() const
{
    ensureOffsets();
    // An empty stack is only its top and bottom insets.
    if (m_rows.isEmpty())
        return m_top + m_bottom;
    // The bottom edge of the last row plus the bottom inset; spacing only goes between rows.
    return m_offsets.last() + m_rows.last().height + m_bottom;
}

// Never below 1, so a zero-width viewport still passes a positive width to estimate and
// heightForWidth.
int TranscriptStack::rowWidth() const { return std::max(1, viewport()->width() - m_left - m_right); }

int TranscriptStack::measure(QWidget* w) const
{
    // Widgets with heightForWidth are measured at the row width; all others by their size hint's
    // height.
    return w->hasHeightForWidth() ? w->heightForWidth(rowWidth()) : w->sizeHint().height();
}

void TranscriptStack::ensureOffsets() const
{
    if (m_offsets.size() != m_rows.size())
        m_offsets.resize(m_rows.size());
    // Clamps the mark after the row list has shrunk.
    if (m_validOffsets > m_rows.size())
        m_validOffsets = int(m_rows.size());
    // Offsets form a running sum: row 0 starts at the top inset, and each later row starts at the
    // previous top plus that row's height plus the spacing. For example, top 8, heights 40 and 60
    // and spacing 4 give offsets 8, 52 and 116.
    for (int i = m_validOffsets; i < m_rows.size(); ++i)
        m_offsets[i] = i == 0 ? m_top : m_offsets[i - 1] + m_rows[i - 1].height + m_spacing;
    m_validOffsets = int(m_rows.size());
}

// Only ever lowers the mark; a negative row counts as 0.
void TranscriptStack::invalidateFrom(int row) { m_validOffsets = std::min(m_validOffsets, std::max(0, row)); }

void TranscriptStack::setHeight(int row, int height)
{
    Row& r = m_rows[row];
    // Measured means the height came from a built widget.
    r.measured = !r.widget.isNull();
    if (r.height == height)
        return;
    r.height = height;
    // The row's own top does not move; only the rows below it shift.
    invalidateFrom(row + 1);
}

void TranscriptStack::updateScrollRange()
{
    QScrollBar* bar = verticalScrollBar();
    const int vh = viewport()->height();
    bar->setPageStep(vh);
    // The range is the content height minus one viewport, and it is never negative.
    bar->setRange(0, std::max(0, contentHeight() - vh));
}

int TranscriptStack::rowAt(int y) const
{
    ensureOffsets();
    if (m_rows.isEmpty())
        return -1;
    // upper_bound finds the first row that starts below y, so the row before it contains y. A y
    // above the first row gives 0, a y past the end gives the last row, and a y in the spacing
    // gives the row above.
    auto it = std::upper_bound(m_offsets.begin(), m_offsets.end(), y);
    return std::max(0, int(it - m_offsets.begin()) - 1);
}

void TranscriptStack::releaseWidget(Row& r, bool mayKeep, int row)
{
    if (!r.widget)
        return;
    r.widget->removeEventFilter(this);
    r.widget->hide();
    // The widget is deleted unless the caller allows keeping and the source's keep takes it;
    // either way the row forgets it.
    if (!mayKeep || !m_source.keep || !m_source.keep(r.widget, row))
        r.widget->deleteLater();
    r.widget = nullptr;
}

void TranscriptStack::schedulePlace()
{
    // Several calls in one turn of the event loop collapse into a single place.
    if (m_placeQueued)
        return;
    m_placeQueued = true;
    QTimer::singleShot(0, this, [this] {
        // A place that ran in between has cleared the flag, which makes this queued call do
        // nothing.
        if (m_placeQueued)
            place();
    });
}

void TranscriptStack::layoutNow()
{
    // m_fullPass lifts both the time budget and the margin restriction inside place's build step.
    m_fullPass = true;
    place();
    m_fullPass = false;
}

void TranscriptStack::place()
{
    m_placeQueued = false;
    // Ignores re-entry while a pass runs, for example when setting the bar's value calls
    // scrollContentsBy.
    if (m_placing)
        return;
    m_placing = true;
    const int width = rowWidth();
    QScrollBar* bar = verticalScrollBar();
    if (width != m_lastWidth) {
        // Every height depends on the width: estimates again, built rows
        // measured. The reader's place is kept: the bottom when it was in
        // view, else the row at the top edge at the same share of its height.
        const bool firstWidth = m_lastWidth < 0;
        ensureOffsets();
        const int oldTop = bar->value();
        const bool wasAtBottom = oldTop >= bar->maximum();
        const int anchor = rowAt(oldTop);
        const int oldHeight = anchor >= 0 ? std::max(1, m_rows[anchor].height) : 1;
        // share is how far into the anchor row the top edge sat. With a row top of 1000, height
        // 200 and bar value 1050, share is 0.25; if the row re-measures to 400, the value becomes
        // its new top plus 100.
        const double share = anchor >= 0 ? double(oldTop - m_offsets[anchor]) / oldHeight : 0;
        m_lastWidth = width;
        for (int i = 0; i < m_rows.size(); ++i) {
            Row& r = m_rows[i];
            r.height = r.widget ? measure(r.widget) : (m_source.estimate ? m_source.estimate(i, width) : 0);
            r.measured = !r.widget.isNull();
        }
        invalidateFrom(0);
        // On the first width there is no reader position to keep, and a running scroll animation
        // keeps control of the bar.
        if (!firstWidth && m_scroll.state() != QAbstractAnimation::Running) {
            ensureOffsets();
            updateScrollRange();
            if (wasAtBottom)
                bar->setValue(bar->maximum());
            else if (anchor >= 0 && anchor < m_rows.size())
                bar->setValue(m_offsets[anchor] + int(share * m_rows[anchor].height));
        }
    }
    // Unbuilt rows that still have no height at all, such as new rows from setKeys, get an
    // estimate.
    for (int i = 0; i < m_rows.size(); ++i)
        if (!m_rows[i].measured && !m_rows[i].widget && m_rows[i].height == 0 && m_source.estimate)
            m_rows[i].height = m_source.estimate(i, width);

    const int vh = std::max(1, viewport()->height());
    bool wantPrebuild = false;
    // Building a row costs far more than placing one: a pass builds the rows
    // in view until its time is spent (at least one), the rest of the view
    // and the rows within a viewport of it follow on later turns of the
    // event loop. A full layout (layoutNow) builds them all at once. The
    // time leaves the frame room to paint what it placed.
    QElapsedTimer clock;
    clock.start();
    constexpr qint64 budgetNs = 3'000'000;
    bool builtOne = false;
    // Returns true when a height may have changed, so the pass re-anchors and scans again. A
    // missing widget is made and measured. A built row that is not measured is measured and always
    // reports a change.
    const auto build = [&](int i) {
        Row& r = m_rows[i];
        if (!r.widget) {
            // The first build of a pass always happens, so every pass makes progress even when a
            // single build takes longer than 3 ms.
            if (!m_fullPass && builtOne && clock.nsecsElapsed() > budgetNs) {
                wantPrebuild = true;
                return false;
            }
            if (!m_source.make)
                return false;
            QWidget* w = m_source.make(i, viewport());
            r.widget = w;
            w->installEventFilter(this);
            builtOne = true;
            const int h = measure(w);
            const bool changed = h != r.height;
            setHeight(i, h);
            return changed;
        }
        if (!r.measured) {
            setHeight(i, measure(r.widget));
            return true;
        }
        return false;
    };
    // Building rows changes heights; keep the row at the top edge where it
    // is, or the bottom in view when it was.
    for (int pass = 0; pass < 4; ++pass) {
        updateScrollRange();
        const int top = bar->value();
        // A value of 0 never counts as being at the bottom, so content that fits in the view, or a
        // view at the top, is anchored by row.
        const bool atBottom = top > 0 && top == bar->maximum();
        const int anchor = rowAt(top);
        const int anchorOffset = anchor >= 0 ? top - m_offsets[anchor] : 0;
        bool changed = false;
        // The rows in view first, then those around it.
        for (int i = std::max(0, rowAt(top)); i < m_rows.size(); ++i) {
            ensureOffsets();
            if (m_offsets[i] > top + vh)
                break;
            changed |= build(i);
        }
        const bool margins = m_prebuildPass || m_fullPass;
        // Scans from one viewport above the view to one below it, skipping the rows in view;
        // outside a prebuild or full pass it only notes that work remains.
        for (int i = std::max(0, rowAt(std::max(0, top - vh))); i < m_rows.size(); ++i) {
            ensureOffsets();
            if (m_offsets[i] > top + 2 * vh)
                break;
            if (m_offsets[i] + m_rows[i].height >= top && m_offsets[i] <= top + vh)
                continue;
            if (!margins) {
                if (!m_rows[i].widget)
                    wantPrebuild = true;
                continue;
            }
            changed |= build(i);
        }
        if (!changed)
            break;
        ensureOffsets();
        updateScrollRange();
        if (atBottom)
            bar->setValue(bar->maximum());
        else if (anchor >= 0 && anchor < m_rows.size() && m_scroll.state() != QAbstractAnimation::Running && top > 0)
            bar->setValue(m_offsets[anchor] + anchorOffset);
    }
    ensureOffsets();
    updateScrollRange();

    const int top = bar->value();
    // Widgets stay built from three viewports above the top to four below it; with vh 500 and top
    // 2000 that is content y 500 to 4000. Rows beyond that go through release and then keep.
    const int keepFrom = top - 3 * vh, keepTo = top + 4 * vh;
    for (int i = 0; i < m_rows.size(); ++i) {
        Row& r = m_rows[i];
        if (!r.widget)
            continue;
        const int y = m_offsets[i];
        if (y + r.height < keepFrom || y > keepTo) {
            if (m_source.release)
                m_source.release(r.widget, i);
            releaseWidget(r, true, i);
            continue;
        }
        // Viewport coordinates: the content y minus the scroll value, at the left inset.
        const QRect g(m_left, y - top, width, r.height);
        if (r.widget->geometry() != g)
            r.widget->setGeometry(g);
        // Widgets are shown from one viewport above the top to two below it; built rows between
        // that band and the keep range stay hidden.
        const bool inView = y + r.height >= top - vh && y <= top + 2 * vh;
        if (inView && r.widget->isHidden())
            r.widget->show();
        else if (!inView && !r.widget->isHidden())
            r.widget->hide();
    }
    m_placing = false;
    // The follow-up pass builds the margins and any view rows that did not fit in the budget; only
    // one is queued at a time.
    if (wantPrebuild && !m_prebuildQueued) {
        m_prebuildQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_prebuildQueued = false;
            m_prebuildPass = true;
            place();
            m_prebuildPass = false;
        });
    }
    // A place call that returned early on re-entry does not emit this signal.
    emit laidOut();
}

void TranscriptStack::scrollToBottom(int durationMs)
{
    // Placing first brings the maximum up to date with the current content before it is read as
    // the target.
    place();
    QScrollBar* bar = verticalScrollBar();
    m_scroll.stop();
    // There is no animation for a zero duration, or when the view is already at the end.
    if (durationMs <= 0 || bar->value() == bar->maximum()) {
        bar->setValue(bar->maximum());
        return;
    }
    m_scroll.setStartValue(bar->value());
    m_scroll.setEndValue(bar->maximum());
    m_scroll.setDuration(durationMs);
    m_scroll.start();
}

void TranscriptStack::resizeEvent(QResizeEvent* e)
{
    // The bar's range is still the old size's here.
    const bool atBottom = isAtBottom();
    QAbstractScrollArea::resizeEvent(e);
    place();
    // Goes back to the bottom only if the view was there before the resize and no animation owns
    // the bar.
    keepBottomIf(atBottom);
}

bool TranscriptStack::isAtBottom() const
{
    const QScrollBar* bar = verticalScrollBar();
    // Before the first placement, or with no rows, the view never counts as being at the bottom.
    return m_lastWidth > 0 && !m_rows.isEmpty() && bar->value() >= bar->maximum();
}

void TranscriptStack::keepBottomIf(bool wasAtBottom)
{
    QScrollBar* bar = verticalScrollBar();
    if (wasAtBottom && m_scroll.state() != QAbstractAnimation::Running && bar->value() != bar->maximum())
        bar->setValue(bar->maximum());
}

// place positions every widget from the bar's value, so the deltas are not needed.
void TranscriptStack::scrollContentsBy(int, int) { place(); }

bool TranscriptStack::viewportEvent(QEvent* e)
{
    if (e->type() == QEvent::LayoutRequest) {
        // A row's height changed (its widget asked for a new geometry).
        for (int i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].widget && !m_rows[i].widget->isHidden())
                setHeight(i, measure(m_rows[i].widget));
        place();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(e);
}

bool TranscriptStack::eventFilter(QObject* watched, QEvent* event)
{
    return QAbstractScrollArea::eventFilter(watched, event);
}
