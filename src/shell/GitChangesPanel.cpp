/*
 * Builds a collapsible strip that shows git changes. The strip has a header painted from the
 * monitor's current status and a body. The body holds one clickable row per changed file, a
 * divider, a "Loading diff…" label and a diff view that is created only when first needed. The
 * monitor's statusChanged signal reaches refresh, which hides the whole panel when nothing
 * changed, rebuilds the rows only when the change list differs, and then syncs the diff pane. A
 * row click calls select, which runs git asynchronously and shows the answer only if that path is
 * still selected. The header click toggles expansion, which is animated by driving the body's
 * maximum height.
 */
#include "shell/GitChangesPanel.h"

#include "model/GitStatusMonitor.h"
#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"
#include "shell/UnifiedDiffText.h"
#include "platform/WhenFinished.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// A diff larger than this is cut before it is shown, so one huge file cannot
// freeze the window.
constexpr qsizetype maxShownDiff = 4 * 1024 * 1024;

// The header row paints the chevron, the change count, the branch and the ahead/behind distance
// straight from the panel's shown status, with no child widgets. A click anywhere on it toggles
// expansion.
class PanelHeader : public QWidget {
public:
    explicit PanelHeader(GitChangesPanel* panel) : QWidget(panel), m_panel(panel)
    {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const QFontMetrics fm(ShellTheme::mono(ShellTheme::Weight::medium, 11));
        // The height is the taller of the 11-point line and the 9-point chevron side, plus 12
        // pixels of padding. The width of 200 is only a preference, because the size policy
        // expands.
        return {200, std::max(fm.height(), SymbolIcons::sideFor(9)) + 12};
    }
    // A zero minimum width lets the header shrink freely; any text past the right edge is clipped
    // by the widget, not elided.
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    // Accepting the left press is what makes Qt send the matching release to this widget.
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton)
            e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Expansion toggles on release, and only while the pointer is still inside, so dragging
        // off the header cancels the click.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            m_panel->toggleExpanded();
    }

    void paintEvent(QPaintEvent*) override
    {
        const auto status = m_panel->shownStatus();
        // Without a status, refresh has already hidden the panel, so there is nothing to draw.
        if (!status)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const int cy = height() / 2;
        qreal x = 12;
        const int side = SymbolIcons::sideFor(9);
        const QPixmap chevron = SymbolIcons::pixmap(
            QString::fromLatin1(m_panel->isExpanded() ? "chevron.down" : "chevron.right"), ShellTheme::textTertiary(),
            side, SymbolIcons::Weight::semibold, devicePixelRatioF());
        p.drawPixmap(QPointF(x, cy - side / 2.0), chevron);
        x += side + 8;
        // Each piece is drawn at the running x and centred vertically by shifting the baseline by
        // half of ascent minus descent. For example, with cy 12, ascent 10 and descent 3, the
        // baseline is at 15.5. An empty piece is skipped and leaves no gap.
        auto drawText = [&](const QString& text, const QFont& font, const QColor& color) {
            if (text.isEmpty())
                return;
            p.setFont(font);
            p.setPen(color);
            const QFontMetricsF fm(font);
            const qreal w = fm.horizontalAdvance(text);
            p.drawText(QPointF(x, cy + (fm.ascent() - fm.descent()) / 2.0), text);
            // Each drawn piece moves x on by its width plus an 8-pixel gap, so the pieces follow
            // in call order.
            x += w + 8;
        };
        drawText(GitChangesPanel::countText(*status), ShellTheme::mono(ShellTheme::Weight::medium, 11),
                 ShellTheme::textSecondary());
        drawText(GitChangesPanel::branchText(*status), ShellTheme::mono(ShellTheme::Weight::regular, 11),
                 ShellTheme::textTertiary());
        drawText(GitChangesPanel::distanceText(*status), ShellTheme::mono(ShellTheme::Weight::regular, 10),
                 ShellTheme::textTertiary());
    }

private:
    GitChangesPanel* m_panel;
};

// One changed file is drawn as a coloured one-letter marker followed by its path. The row keeps
// its own copy of the change, which it hands to select on click.
class FileRow : public QWidget {
public:
    FileRow(GitChangesPanel* panel, const GitChange& change, QWidget* parent)
        : QWidget(parent), m_panel(panel), m_change(change)
    {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setToolTip(QString());
        // The accessible name carries the full path, because the painted path may be elided.
        setAccessibleName(change.path);
    }

    const GitChange& change() const { return m_change; }

    QSize sizeHint() const override
    {
        const QFontMetrics fm(ShellTheme::mono(ShellTheme::Weight::regular, 11));
        return {200, fm.height() + 6};
    }
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton)
            e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The same release-inside rule as the header applies. Clicking the row that is already
        // selected loads its diff again.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            m_panel->select(m_change);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Selection is matched by path, not by the whole change, so the highlight survives a
        // rebuild that recreates a row for the same file.
        const bool selected = m_panel->selectedPath() == m_change.path;
        if (selected) {
            QColor bg = ShellTheme::accent();
            bg.setAlphaF(ShellTheme::isDark() ? 0.16f : 0.14f);
            p.fillRect(rect(), bg);
        }
        const int cy = height() / 2;
        const QFont markerFont = ShellTheme::mono(ShellTheme::Weight::bold, 10);
        p.setFont(markerFont);
        p.setPen(GitChangesPanel::markerColor(m_change.kind));
        // The marker is centred in a 12-pixel column that starts 14 pixels from the left.
        p.drawText(QRect(14, 0, 12, height()), Qt::AlignCenter, GitChangesPanel::marker(m_change.kind));
        const QFont pathFont = ShellTheme::mono(ShellTheme::Weight::regular, 11);
        p.setFont(pathFont);
        p.setPen(selected ? ShellTheme::text() : ShellTheme::textSecondary());
        const QFontMetricsF fm(pathFont);
        // The path starts after a 14-pixel margin, the 12-pixel marker column and an 8-pixel gap,
        // which is 34. Another 14 is kept free on the right. For example, a 300-pixel row leaves
        // 252 pixels for the path.
        const qreal left = 14 + 12 + 8;
        const qreal avail = width() - left - 14;
        // Middle elision keeps both the leading folders and the file name. The clamp to zero
        // covers rows narrower than 48 pixels.
        const QString shown = fm.elidedText(m_change.path, Qt::ElideMiddle, std::max<qreal>(0, avail));
        p.drawText(QPointF(left, cy + (fm.ascent() - fm.descent()) / 2.0), shown);
    }

private:
    GitChangesPanel* m_panel;
    GitChange m_change;
};

// The line's colour comes from the palette's Window role, which applyTheme sets; auto-fill is what
// makes that role paint.
QWidget* makeDivider(QWidget* parent)
{
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    return line;
}

} // namespace

// The body stacks the list divider, the file list, the diff divider and the loading label. The
// diff view is appended after these when first needed.
GitChangesPanel::GitChangesPanel(const QString& workingDirectory, GitStatusMonitor* monitor, const GitRunner& runner,
                                 QWidget* parent)
    : QWidget(parent), m_workingDirectory(workingDirectory), m_runner(runner)
{
    // The Maximum vertical policy means the panel never takes more height than its hint, leaving
    // the rest to the pane below.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto* outer = new QVBoxLayout(this);
    // The bottom pixel is kept free for the border line that paintEvent draws.
    outer->setContentsMargins(0, 0, 0, 1); // the bottom line
    outer->setSpacing(0);
    m_header = new PanelHeader(this);
    outer->addWidget(m_header);

    m_body = new QWidget(this);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    m_listDivider = makeDivider(m_body);
    body->addWidget(m_listDivider);
    m_fileList = new QWidget(m_body);
    m_fileListLayout = new QVBoxLayout(m_fileList);
    m_fileListLayout->setContentsMargins(0, 4, 0, 4);
    m_fileListLayout->setSpacing(0);
    body->addWidget(m_fileList);
    m_diffDivider = makeDivider(m_body);
    body->addWidget(m_diffDivider);
    m_loadingLabel = new QLabel(QStringLiteral("Loading diff…"), m_body);
    m_loadingLabel->setTextFormat(Qt::PlainText);
    m_loadingLabel->setContentsMargins(10, 10, 10, 10);
    body->addWidget(m_loadingLabel);
    m_bodyLayout = body;
    outer->addWidget(m_body);

    // The animation drives the body's maximum height from its start value to its end value. When
    // it finishes, the cap is lifted and visibility is set to the final state, so a collapse ends
    // hidden rather than zero pixels tall.
    m_expandAnimation = new QVariantAnimation(this);
    m_expandAnimation->setDuration(150);
    m_expandAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_expandAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { m_body->setMaximumHeight(v.toInt()); });
    connect(m_expandAnimation, &QVariantAnimation::finished, this, [this] {
        m_body->setMaximumHeight(QWIDGETSIZE_MAX);
        m_body->setVisible(m_expanded);
    });

    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        applyTheme();
        update();
    });
    // The theme is applied once here, after every child exists. setMonitor comes last because it
    // calls refresh, which touches the rows, the body and the diff pane.
    applyTheme();
    setMonitor(monitor);
}

void GitChangesPanel::applyTheme()
{
    for (QWidget* line : {m_listDivider, m_diffDivider}) {
        QPalette pal = line->palette();
        pal.setColor(QPalette::Window, ShellTheme::border());
        line->setPalette(pal);
    }
    m_loadingLabel->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 11));
    QPalette pal = m_loadingLabel->palette();
    pal.setColor(QPalette::WindowText, ShellTheme::textTertiary());
    m_loadingLabel->setPalette(pal);
}

void GitChangesPanel::setMonitor(GitStatusMonitor* monitor)
{
    // The early return happens only when the same non-null monitor is set again. Setting null
    // again still refreshes, which hides the panel.
    if (m_monitor == monitor && monitor)
        return;
    // The old connection is dropped first, so a previous monitor's statusChanged no longer reaches
    // refresh.
    disconnect(m_monitorConnection);
    m_monitor = monitor;
    if (monitor)
        m_monitorConnection = connect(monitor, &GitStatusMonitor::statusChanged, this, &GitChangesPanel::refresh);
    refresh();
}

std::optional<GitStatus> GitChangesPanel::shownStatus() const
{
    // The monitor is held through a QPointer, so a destroyed monitor reads as null here. Both that
    // case and a status with zero changes count as nothing to show.
    if (!m_monitor || !m_monitor->status() || m_monitor->status()->changes.isEmpty())
        return std::nullopt;
    return m_monitor->status();
}

void GitChangesPanel::refresh()
{
    const auto status = shownStatus();
    if (!status) {
        // Nothing to show and no space taken; the view state stays.
        setVisible(false);
        return;
    }
    // Rows are rebuilt only when the change list differs from the one they were built from. A poll
    // with identical results leaves the row widgets untouched.
    if (status->changes != m_rowChanges)
        rebuildRows(*status);
    // The body stays visible while an animation runs, so a collapse in progress is not cut off
    // before its finished handler hides it.
    m_body->setVisible(m_expanded || m_expandAnimation->state() == QAbstractAnimation::Running);
    updateDiffPane();
    m_header->update();
    setVisible(true);
}

void GitChangesPanel::rebuildRows(const GitStatus& status)
{
    // Taking item 0 until none remain empties the layout. Deleting the widget destroys the row,
    // and deleting the item frees the layout entry.
    while (QLayoutItem* item = m_fileListLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const GitChange& change : status.changes)
        m_fileListLayout->addWidget(new FileRow(this, change, m_fileList));
    // This list is kept for the comparison in refresh.
    m_rowChanges = status.changes;
}

QList<QWidget*> GitChangesPanel::fileRows() const
{
    QList<QWidget*> rows;
    for (int i = 0; i < m_fileListLayout->count(); ++i)
        if (QWidget* w = m_fileListLayout->itemAt(i)->widget())
            rows << w;
    return rows;
}

UnifiedDiffText* GitChangesPanel::diffView()
{
    // Made when a diff is first shown: most panels never show one, and a
    // text view is among the slower widgets to build.
    if (!m_diffView) {
        m_diffView = new UnifiedDiffText(m_body);
        // The cap of maxDiffHeight makes a long diff scroll inside the view instead of growing the
        // panel.
        m_diffView->setMaximumHeight(maxDiffHeight);
        m_diffView->setVisible(false);
        // The view is appended last, so it sits below the loading label.
        m_bodyLayout->addWidget(m_diffView);
    }
    return m_diffView;
}

void GitChangesPanel::updateDiffPane()
{
    // The pane has three states. With no selection, the divider, label and view are all hidden.
    // While loading, only the divider and label show. Once loaded, the divider and view show.
    const bool chosen = m_selectedPath.has_value();
    m_diffDivider->setVisible(chosen);
    m_loadingLabel->setVisible(chosen && m_loadingDiff);
    // The view is created only when there is text to show, not merely because a file is selected.
    if (chosen && !m_loadingDiff)
        diffView();
    if (m_diffView)
        m_diffView->setVisible(chosen && !m_loadingDiff);
    if (chosen && !m_loadingDiff) {
        // The view keeps the text it was given; a status poll that hands the
        // same diff again indexes nothing.
        m_diffView->setDiff(m_diffText);
        // One line of slack, for a sideways scroll bar under a long line.
        const qint64 h = qint64(m_diffView->contentHeight()) + m_diffView->lineHeight() + 2 * m_diffView->frameWidth();
        m_diffView->setFixedHeight(int(std::min<qint64>(maxDiffHeight, h)));
    }
    // Every row repaints so that the highlight moves to the current selection.
    for (QWidget* row : fileRows())
        row->update();
}

void GitChangesPanel::setExpanded(bool expanded)
{
    if (m_expanded == expanded)
        return;
    m_expanded = expanded;
    // A running animation is stopped before the new one starts. A collapse starts from the body's
    // current height, while an expansion always starts from 0.
    m_expandAnimation->stop();
    // When motion is reduced or the panel is not visible, the change is applied at once: the cap
    // is lifted and visibility is set directly.
    if (ShellTheme::reduceMotion() || !isVisible()) {
        m_body->setMaximumHeight(QWIDGETSIZE_MAX);
        m_body->setVisible(expanded);
    } else {
        // The body must be visible for its height to animate. Its full height is taken from its
        // size hint.
        m_body->setVisible(true);
        const int full = m_body->sizeHint().height();
        m_expandAnimation->setStartValue(expanded ? 0 : m_body->height());
        m_expandAnimation->setEndValue(expanded ? full : 0);
        m_expandAnimation->start();
    }
    m_header->update();
}

void GitChangesPanel::toggleExpanded() { setExpanded(!m_expanded); }

void GitChangesPanel::select(const GitChange& change)
{
    // The old text is cleared and loading is shown before git runs, so the previous file's diff
    // never appears under the new selection.
    m_selectedPath = change.path;
    m_loadingDiff = true;
    m_diffText.clear();
    updateDiffPane();
    const QString path = change.path;
    // With no run function, an empty ready result stands in, and it ends up shown as noDiffText.
    QFuture<GitCommandResult> run = m_runner.run ? m_runner.run(diffArguments(change), m_workingDirectory)
                                                 : QtFuture::makeReadyFuture(GitCommandResult{});
    whenFinished(run, this, [this, path](const FutureOutcome<GitCommandResult>& outcome) {
        // Without an answer the diff is unknown: shown like a failed run.
        const GitCommandResult result = outcome.value_or(GitCommandResult{-1, QString(), QString()});
        // Only the answer for the file still chosen is shown.
        if (m_selectedPath != path)
            return;
        // Only standard output is used. Output longer than maxShownDiff UTF-16 units is cut to
        // that length, and a note is appended.
        QString out = result.stdout_;
        if (out.size() > maxShownDiff) {
            out.truncate(maxShownDiff);
            out += QStringLiteral("\n(diff cut at 4 MiB)");
        }
        // Empty output becomes noDiffText, whether it comes from a failed run, a missing answer or
        // a change with no textual difference.
        m_diffText = out.isEmpty() ? QString::fromLatin1(noDiffText) : out;
        m_loadingDiff = false;
        updateDiffPane();
        emit diffShown();
    });
}

QString GitChangesPanel::countText(const GitStatus& status)
{
    return QStringLiteral("%1 changed").arg(status.changes.size());
}

QString GitChangesPanel::branchText(const GitStatus& status)
{
    if (!status.branch)
        return QString();
    // The branch is shown after a middle dot. A status with no branch gives empty text, so the
    // header skips that piece.
    return QStringLiteral("· ") + *status.branch;
}

QString GitChangesPanel::distanceText(const GitStatus& status)
{
    // The distance is hidden only when both counts are zero or below. Otherwise both arrows are
    // shown; for example, ahead 2 and behind 0 gives "↑2 ↓0".
    if (status.ahead <= 0 && status.behind <= 0)
        return QString();
    return QStringLiteral("↑%1 ↓%2").arg(status.ahead).arg(status.behind);
}

QStringList GitChangesPanel::diffArguments(const GitChange& change)
{
    // No external diff program, no textconv filter and no colour codes,
    // whatever the repository's configuration says: a click must only read.
    // Paths unquoted, so the header names a non-ASCII file as itself.
    const QString c = QStringLiteral("-c"), unquoted = QStringLiteral("core.quotePath=false");
    const QStringList flags{QStringLiteral("diff"), QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv"),
                            QStringLiteral("--no-color")};
    // Plain git diff ignores untracked files. Using --no-index against /dev/null shows the whole
    // untracked file as added.
    if (change.kind == GitChangeKind::untracked)
        return QStringList{c, unquoted} + flags
               + QStringList{QStringLiteral("--no-index"), QStringLiteral("--"), QStringLiteral("/dev/null"), change.path};
    // The "--" separator ensures a path starting with "-" is read as a path and not as an option.
    return QStringList{c, unquoted} + flags + QStringList{QStringLiteral("--"), change.path};
}

QColor GitChangesPanel::markerColor(GitChangeKind kind)
{
    // Kinds share colours in pairs: modified with renamed, and added with untracked. A value
    // outside the enum falls through to an invalid QColor.
    switch (kind) {
    case GitChangeKind::modified:
    case GitChangeKind::renamed: return QColor::fromRgbF(0.85f, 0.65f, 0.30f);
    case GitChangeKind::added:
    case GitChangeKind::untracked: return QColor::fromRgbF(0.30f, 0.70f, 0.40f);
    case GitChangeKind::deleted: return QColor::fromRgbF(0.85f, 0.32f, 0.32f);
    }
    return QColor();
}

QString GitChangesPanel::marker(GitChangeKind kind)
{
    switch (kind) {
    case GitChangeKind::modified: return QStringLiteral("M");
    case GitChangeKind::added: return QStringLiteral("A");
    case GitChangeKind::deleted: return QStringLiteral("D");
    case GitChangeKind::untracked: return QStringLiteral("?");
    case GitChangeKind::renamed: return QStringLiteral("R");
    }
    return QString();
}

void GitChangesPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QColor bg = ShellTheme::sidebarBackground();
    // The background is the sidebar colour at half alpha. The border is drawn in the one-pixel
    // bottom margin kept free in the constructor.
    bg.setAlphaF(0.5f);
    p.fillRect(rect(), bg);
    p.fillRect(QRect(0, height() - 1, width(), 1), ShellTheme::border());
}
