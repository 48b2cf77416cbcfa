/*
 * Builds the backup picker sheet: a header with the title and a Done button, a divider, then
 * either an empty-state label or a scroll area with one clickable Row per snapshot, each followed
 * by a faint Divider. Entries come from the app state's backup each time the sheet is shown:
 * reload copies them and hands them to rebuildRows. A row click calls choose with its index, which
 * restores that snapshot's sessions and then dismisses by clearing the state's picker flag. The
 * sheet's palette is reset when the appearance changes, while Row and Divider look colours up at
 * each paint.
 */
#include "model/BackupPickerView.h"

#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "model/Geist.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

struct Colors {
    QColor bg, border, text, secondary, tertiary;
};

// Picks the dark or light set from the shared appearance manager at call time, so anything that
// paints later follows a mode switch without being told.
Colors currentColors()
{
    const AppearanceManager& a = AppearanceManager::shared();
    if (a.isDark()) return {a.darkBg, a.darkBorder, a.darkText, a.darkTextSecondary, a.darkTextTertiary};
    return {a.lightBg, a.lightBorder, a.lightText, a.lightTextSecondary, a.lightTextTertiary};
}

QFont mono(QFont::Weight weight, qreal size) { return Geist::font(Geist::monoName(weight), size); }

// A thin line in a colour, at an opacity.
class Divider : public QWidget {
public:
    explicit Divider(qreal opacity, QWidget* parent = nullptr)
        : QWidget(parent), m_opacity(opacity)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QColor c = currentColors().border;
        // Scales the border's own alpha instead of replacing it: a 0.4 divider over a border with
        // alpha 0.5 paints at 0.2.
        c.setAlphaF(c.alphaF() * m_opacity);
        p.fillRect(rect(), c);
    }

private:
    qreal m_opacity;
};

// One snapshot: date and count on the first line, folder names below. The
// whole rectangle takes clicks. Colours are read at every paint.
class Row : public QAbstractButton {
public:
    Row(QString date, QString count, QString names, QWidget* parent)
        : QAbstractButton(parent), m_date(std::move(date)), m_count(std::move(count)), m_names(std::move(names))
    {
        setCursor(Qt::PointingHandCursor);
        // Rows never take keyboard focus away from the rest of the sheet.
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        // Date line height, the 2 px gap, the names line height, then the 8 px top and bottom
        // insets that paintEvent's inner rectangle also removes.
        const int h = QFontMetrics(dateFont()).height() + 2 + QFontMetrics(smallFont()).height() + 8 + 8;
        return {BackupPickerView::width, h};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const Colors c = currentColors();
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        // 12 px at the sides and 8 px at top and bottom, the same 8 + 8 that sizeHint adds.
        const QRect inner = rect().adjusted(12, 8, -12, -8);
        const QFontMetrics dateMetrics(dateFont());
        const QFontMetrics small(smallFont());

        p.setFont(dateFont());
        p.setPen(c.text);
        const QRect firstLine(inner.left(), inner.top(), inner.width(), dateMetrics.height());
        p.drawText(firstLine, Qt::AlignLeft | Qt::AlignVCenter, m_date);
        p.setFont(smallFont());
        p.setPen(c.tertiary);
        p.drawText(firstLine, Qt::AlignRight | Qt::AlignVCenter, m_count);

        // QRect::bottom is top + height - 1, so the + 1 starts just under the first line and the +
        // 2 is the gap that sizeHint counts.
        const QRect secondLine(inner.left(), firstLine.bottom() + 1 + 2, inner.width(), small.height());
        // Only the names are elided, in the middle, so the first and last folder names stay
        // visible when the joined text is too wide.
        p.drawText(secondLine, Qt::AlignLeft | Qt::AlignVCenter, small.elidedText(m_names, Qt::ElideMiddle, inner.width()));
    }

private:
    // sizeHint and paintEvent both build their metrics from these two functions, so the measured
    // height matches what is drawn.
    static QFont dateFont() { return mono(QFont::Medium, 11); }
    static QFont smallFont() { return mono(QFont::Normal, 10); }

    QString m_date;
    QString m_count;
    QString m_names;
};

} // namespace

BackupPickerView::BackupPickerView(AppState& state, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
{
    // Fixed size from the class constants; Row's size hint reports the same width.
    setFixedSize(width, height);
    // Qt may skip erasing behind the sheet because paintEvent fills its whole rectangle with the
    // background.
    setAttribute(Qt::WA_OpaquePaintEvent);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 12, 12, 12);
    m_title = new QLabel(QStringLiteral("Restore Sessions from Backup"), header);
    m_title->setFont(mono(QFont::DemiBold, 13));
    m_done = new QPushButton(QStringLiteral("Done"), header);
    m_done->setFlat(true);
    m_done->setCursor(Qt::PointingHandCursor);
    // Done only clears the picker flag; no snapshot is restored.
    connect(m_done, &QPushButton::clicked, this, [this] { dismiss(); });
    headerLayout->addWidget(m_title);
    headerLayout->addStretch(1);
    headerLayout->addWidget(m_done);
    outer->addWidget(header);

    m_headerDivider = new Divider(1.0, this);
    outer->addWidget(m_headerDivider);

    m_empty = new QLabel(QStringLiteral("No backups yet."), this);
    m_empty->setFont(mono(QFont::Normal, 11));
    m_empty->setContentsMargins(16, 16, 16, 16);
    m_empty->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The empty label and the scroll area take turns in this layout; rebuildRows shows exactly one
    // of them.
    outer->addWidget(m_empty, 0, Qt::AlignLeft | Qt::AlignTop);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent; setWidget below gives it to the scroll area.
    m_list = new QWidget;
    m_list->setAutoFillBackground(false);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(0);
    m_scroll->setWidget(m_list);
    // Neither the list nor the viewport fills its own background, so rows are drawn over the
    // colour the sheet paints.
    m_scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(m_scroll, 1);
    outer->addStretch(0);

    const AppearanceManager* appearance = &AppearanceManager::shared();
    // Both signals run the same handler, since a forced mode change and a desktop appearance
    // change can each change isDark.
    connect(appearance, &AppearanceManager::modeChanged, this, &BackupPickerView::applyColors);
    connect(appearance, &AppearanceManager::appearanceDidChange, this, &BackupPickerView::applyColors);
    applyColors();
    // m_entries is still empty here, so the empty label shows until the first showEvent loads real
    // snapshots.
    rebuildRows();
}

BackupPickerView::~BackupPickerView() = default;

QString BackupPickerView::dateText(const QDateTime& date, const QLocale& locale)
{
    // The locale's long date without the weekday and with a short month name,
    // then its short time.
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Removes the dddd weekday token with a comma or period and spaces on either side: "dddd, MMMM
    // d, yyyy" becomes "MMMM d, yyyy". Day numbers d and dd stay, since four d's are needed to
    // match.
    static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*|[,.]?\\s*d{4}"));
    format.remove(weekday);
    // "MMMM d, yyyy" becomes "MMM d, yyyy", which gives "Mar 5, 2024".
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // Some locales (C among them) put seconds in their short time; a short
    // time has none.
    QString time = locale.timeFormat(QLocale::ShortFormat);
    // Removes ":ss", ":s" or the same with a period, so "HH:mm:ss" becomes "HH:mm".
    static const QRegularExpression seconds(QStringLiteral("[:.]ss?"));
    time.remove(seconds);
    // Shown in the user's local time, whatever time zone the parsed date carries.
    const QDateTime local = date.toLocalTime();
    // trimmed() drops any spaces left at the ends of the format once the weekday is gone.
    return locale.toString(local.date(), format.trimmed()) + QStringLiteral(", ") + locale.toString(local.time(), time);
}

QString BackupPickerView::countText(qsizetype count)
{
    // Only exactly 1 is singular; 0 and every larger count take the "s".
    return QString::number(count) + QStringLiteral(" tab") + (count == 1 ? QString() : QStringLiteral("s"));
}

QString BackupPickerView::namesText(const BackupEntry& entry) { return entry.names().join(QStringLiteral(", ")); }

void BackupPickerView::reload()
{
    // The rows and choose both index into this copy, so it must only change together with a
    // rebuildRows call.
    m_entries = m_state.backup().snapshots();
    rebuildRows();
}

void BackupPickerView::showEvent(QShowEvent* event)
{
    // Reloading before the base show means the rows are already current when the sheet appears.
    reload();
    QWidget::showEvent(event);
}

void BackupPickerView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), currentColors().bg);
}

void BackupPickerView::applyColors()
{
    const Colors c = currentColors();
    // Sets all three text roles that labels and buttons draw with, so one helper colours either
    // kind of widget.
    auto tint = [](QWidget* w, const QColor& color) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::WindowText, color);
        pal.setColor(QPalette::ButtonText, color);
        pal.setColor(QPalette::Text, color);
        w->setPalette(pal);
    };
    // Every part inherits the sheet's background, the scroll area's too.
    QPalette base = palette();
    base.setColor(QPalette::Window, c.bg);
    base.setColor(QPalette::Base, c.bg);
    setPalette(base);
    tint(m_title, c.text);
    tint(m_done, c.secondary);
    tint(m_empty, c.tertiary);
    // The first update repaints the sheet's background; m_list->update repaints the rows and
    // dividers, which only read colours while painting.
    update();
    m_list->update();
}

void BackupPickerView::rebuildRows()
{
    // Taking item 0 until none is left removes every row, divider and the old trailing stretch;
    // widget() is null for the stretch, and deleting null does nothing.
    while (QLayoutItem* item = m_listLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (int i = 0; i < m_entries.size(); ++i) {
        const BackupEntry& e = m_entries[i];
        auto* row = new Row(dateText(e.date), countText(e.sessions.size()), namesText(e), m_list);
        row->setObjectName(QStringLiteral("backupRow"));
        row->setAccessibleName(e.id);
        // The index is captured by value; it stays correct because m_entries and the rows are
        // always replaced together.
        connect(row, &QAbstractButton::clicked, this, [this, i] { choose(i); });
        m_listLayout->addWidget(row);
        m_listLayout->addWidget(new Divider(0.4, m_list));
    }
    // The trailing stretch keeps the rows packed at the top when they do not fill the scroll area.
    m_listLayout->addStretch(1);
    const bool empty = m_entries.isEmpty();
    m_empty->setVisible(empty);
    m_scroll->setVisible(!empty);
}

void BackupPickerView::choose(int index)
{
    // An index out of range is ignored and the sheet stays open.
    if (index < 0 || index >= m_entries.size()) return;
    // A local copy, so the sessions handed over no longer depend on m_entries.
    const QList<PersistedSession> sessions = m_entries[index].sessions;
    m_state.restoreFromBackup(sessions);
    // The sheet closes only after the restore call has returned.
    dismiss();
}

void BackupPickerView::dismiss() { m_state.setShowingBackupPicker(false); }
