/*
 * One session's row in the sidebar. A StatusIndicator child comes first; the title, the
 * change-count pill, the worktree mark and the caption are drawn by paintEvent into rectangles
 * kept by PaintedLayoutItems. refresh recomputes everything from the session and its git monitor
 * and sets m_hintsStale only when something that affects size changes; syncLayout then passes new
 * size hints to the items and invalidates the layout. The close button and the rename field are
 * made on first use. A press followed by a release inside the row selects it, a double click
 * starts a rename, and Escape, Return or loss of focus ends it.
 */
#include "shell/SessionRowView.h"

#include "model/AgentSession.h"
#include "model/GitStatusMonitor.h"
#include "shell/CloseConfirmAlert.h"
#include "widgets/IconButton.h"
#include "shell/PaintedLayoutItem.h"
#include "widgets/ShellTheme.h"
#include "widgets/StatusIndicator.h"
#include "widgets/SymbolIcons.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolTip>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Tooltips guess rich text; outside text (names, branches) must stay text.
QString plainTooltip(const QString& text)
{
    // An empty string gives an empty tooltip, so no tip shows. Any other text is escaped, so
    // markup in a name or branch shows literally.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QFont pillFont() { return ShellTheme::mono(ShellTheme::Weight::semibold, 9); }

QSize pillSize(int count, const QWidget* holder)
{
    const QFontMetrics fm(pillFont().resolve(holder->font()));
    // The width is the 5 px dot, a 3 px gap, the count's advance and 1 px of slack; the text
    // starts at x = 8, which matches paintPill. For example, the count 12 with digits 6 px wide
    // gives 5 + 3 + 12 + 1 = 21 px.
    return {5 + 3 + fm.horizontalAdvance(QString::number(count)) + 1, fm.height()};
}

// The change-count pill: a dot and the count.
void paintPill(QPainter& p, const QRect& rect, int count, const QWidget* holder)
{
    p.save();
    p.translate(rect.topLeft());
    // The clip keeps the dot and the number inside the pill's slot even when the layout gives the
    // slot less than its hint.
    p.setClipRect(QRect(QPoint(0, 0), rect.size()));
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ShellTheme::textSecondary());
    // The dot is centred vertically: in a slot 13 px high its top is at (13 - 5) / 2 = 4.
    p.drawEllipse(QRectF(0, (rect.height() - 5) / 2.0, 5, 5));
    p.setFont(pillFont().resolve(holder->font()));
    p.setPen(ShellTheme::textTertiary());
    p.drawText(QRect(8, 0, rect.width() - 8, rect.height()), Qt::AlignVCenter | Qt::AlignLeft, QString::number(count));
    p.restore();
}

} // namespace

SessionRowView::SessionRowView(AgentSession* session, bool isSelected, Actions actions,
                               const std::optional<QString>& subtitle, QWidget* parent)
    : QWidget(parent), m_session(session), m_selected(isSelected), m_actions(std::move(actions)), m_subtitle(subtitle)
{
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(0);

    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);

    auto* titleLine = new QHBoxLayout;
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->setSpacing(6);
    m_indicator = new StatusIndicator(session->status(), session->needsAttention(), this);
    titleLine->addWidget(m_indicator, 0, Qt::AlignVCenter);
    // The texts, the pill and the worktree mark are painted by the row itself
    // in places its layout keeps for them: a sidebar holds many rows, and
    // child widgets for each of these would slow the window's first picture.
    m_titleItem = new PaintedLayoutItem(this, QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed));
    titleLine->addItem(m_titleItem);
    // The title item takes the extra width, which pushes the pill to the right end of the line.
    titleLine->setStretch(titleLine->count() - 1, 1);
    m_titleLine = titleLine;
    m_pillItem = new PaintedLayoutItem(this, QSizePolicy(), Qt::AlignVCenter);
    m_pillItem->setVisible(false);
    titleLine->addItem(m_pillItem);
    lines->addLayout(titleLine);

    auto* captionLine = new QHBoxLayout;
    captionLine->setContentsMargins(18, 0, 0, 0);
    captionLine->setSpacing(3);
    m_markItem = new PaintedLayoutItem(this, QSizePolicy(), Qt::AlignVCenter);
    m_markItem->setVisible(false);
    captionLine->addItem(m_markItem);
    m_captionItem = new PaintedLayoutItem(this, QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed));
    captionLine->addItem(m_captionItem);
    captionLine->setStretch(captionLine->count() - 1, 1);
    lines->addLayout(captionLine);

    m_rowLayout = row;
    row->addLayout(lines, 1);

    // These signals only trigger refresh, which compares each new value with the old one, so a
    // status change alone repaints without a new layout.
    for (auto signal : {&AgentSession::displayNameChanged, &AgentSession::statusChanged,
                        &AgentSession::needsAttentionChanged, &AgentSession::worktreeChanged,
                        &AgentSession::hoverInfoChanged})
        connect(session, signal, this, &SessionRowView::refresh);
    // A new monitor must be watched before refresh reads its status, or later status changes would
    // be missed.
    connect(session, &AgentSession::gitMonitorChanged, this, [this] {
        watchMonitor();
        refresh();
    });
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        applyTheme();
        refresh();
    });
    // applyTheme sets the fonts before refresh measures texts with them, and watchMonitor connects
    // before that first refresh.
    watchMonitor();
    applyTheme();
    refresh();
}

void SessionRowView::watchMonitor()
{
    // The old monitor's connection is dropped first, so a replaced monitor no longer triggers
    // refresh. Disconnecting a connection that was never made does nothing.
    disconnect(m_monitorConnection);
    if (m_session && m_session->gitMonitor())
        m_monitorConnection = connect(m_session->gitMonitor(), &GitStatusMonitor::statusChanged, this,
                                      &SessionRowView::refresh);
}

QToolButton* SessionRowView::closeButton()
{
    // Made on first use, like the rename field: it only shows under the pointer.
    if (!m_closeButton) {
        m_closeButton = new IconButton(this);
        m_closeButton->setFixedSize(16, 16);
        m_closeButton->setCursor(Qt::PointingHandCursor);
        m_closeButton->setToolTip(QStringLiteral("Close chat"));
        m_closeButton->setFocusPolicy(Qt::NoFocus);
        m_closeButton->hide();
        connect(m_closeButton, &QToolButton::clicked, this, &SessionRowView::requestClose);
        // The button is added after the text lines, at the row's right end.
        m_rowLayout->addWidget(m_closeButton, 0, Qt::AlignVCenter);
        applyCloseButtonTheme();
    }
    return m_closeButton;
}

void SessionRowView::showCloseButton(bool show)
{
    if (show)
        closeButton()->show();
    else if (m_closeButton)
        m_closeButton->hide();
}

void SessionRowView::applyCloseButtonTheme()
{
    if (!m_closeButton)
        return;
    m_closeButton->setIcon(SymbolIcons::icon(QStringLiteral("trash"), ShellTheme::textTertiary(), 9,
                                             SymbolIcons::Weight::medium));
    m_closeButton->setIconSize(QSize(SymbolIcons::sideFor(9), SymbolIcons::sideFor(9)));
}

QLineEdit* SessionRowView::nameField()
{
    // Made on first use: a row is renamed rarely, and the sidebar builds
    // every row before the window's first picture.
    if (!m_nameField) {
        m_nameField = new QLineEdit(this);
        m_nameField->setFrame(false);
        m_nameField->setPlaceholderText(QString());
        m_nameField->hide();
        // The filter sends the field's Escape key presses and focus loss to eventFilter.
        m_nameField->installEventFilter(this);
        // The field is inserted right after the title item. syncLayout hides the title item while
        // editing, so the field takes the title's place.
        m_titleLine->insertWidget(m_titleLine->indexOf(m_titleItem) + 1, m_nameField, 1);
        connect(m_nameField, &QLineEdit::returnPressed, this, &SessionRowView::commitRename);
        applyNameFieldTheme();
    }
    return m_nameField;
}

void SessionRowView::applyNameFieldTheme()
{
    if (!m_nameField)
        return;
    m_nameField->setFont(ShellTheme::mono(ShellTheme::Weight::medium, 11));
    QPalette pal = m_nameField->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, ShellTheme::text());
    m_nameField->setPalette(pal);
    m_nameField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
}

SymbolIcons::Request SessionRowView::worktreeSymbol(qreal devicePixelRatio)
{
    return {QStringLiteral("arrow.triangle.branch"), ShellTheme::textTertiary(), SymbolIcons::sideFor(8),
            SymbolIcons::Weight::regular, devicePixelRatio};
}

void SessionRowView::applyTheme()
{
    m_title.font = ShellTheme::mono(ShellTheme::Weight::medium, 11);
    m_caption.font = ShellTheme::mono(ShellTheme::Weight::regular, 9);
    m_caption.color = ShellTheme::textTertiary();
    applyNameFieldTheme();
    const SymbolIcons::Request mark = worktreeSymbol(devicePixelRatioF());
    const int markSide = mark.side;
    m_worktreeMark = SymbolIcons::pixmap(mark);
    m_markItem->setFixedSize(QSize(markSide, markSide));
    // The hints use the pixmap's device-independent size, so a high-density pixmap does not widen
    // the layout.
    m_markItem->setHints(m_worktreeMark.deviceIndependentSize().toSize(), m_worktreeMark.deviceIndependentSize().toSize());
    // The fonts may have changed, so the texts must be measured again even when they are
    // unchanged.
    m_hintsStale = true;
    applyCloseButtonTheme();
}

void SessionRowView::refresh()
{
    if (!m_session)
        return;
    m_indicator->setState(m_session->status(), m_session->needsAttention());
    const QString name = m_session->displayName();
    if (name != m_title.text) {
        m_title.text = name;
        m_hintsStale = true;
    }
    // Colour does not affect size, so a change of selection only repaints.
    m_title.color = m_selected ? ShellTheme::text() : ShellTheme::textSecondary();
    const std::optional<int> count = gitPillCount();
    if (count != m_pillCount) {
        m_pillCount = count;
        m_hintsStale = true;
    }
    // The pill's tooltip exists only while there is a count to show.
    m_pillTooltip = count ? plainTooltip(gitPillTooltip().value_or(QString())) : QString();
    const bool mark = showsWorktreeMark();
    // The flag is set only when the mark appears or disappears.
    if (mark != m_markItem->isVisible()) {
        m_markItem->setVisible(mark);
        m_hintsStale = true;
    }
    const QString caption = resolvedSubtitle();
    if (caption != m_caption.text) {
        m_caption.text = caption;
        m_hintsStale = true;
    }
    // While editing, the row shows no tooltip, so no tip covers the field.
    setToolTip(m_editing ? QString() : plainTooltip(m_session->hoverInfo().value_or(QString())));
    syncLayout();
    update();
}

void SessionRowView::syncLayout()
{
    // When nothing that affects size has changed, the hints and the layout are left alone.
    if (!m_hintsStale)
        return;
    m_hintsStale = false;
    const auto [titleHint, titleMinimum] = m_title.hints(this);
    m_titleItem->setHints(titleHint, titleMinimum);
    // While editing, the title's slot is hidden so the name field can take it.
    m_titleItem->setVisible(!m_editing);
    const auto [captionHint, captionMinimum] = m_caption.hints(this);
    m_captionItem->setHints(captionHint, captionMinimum);
    m_pillItem->setVisible(m_pillCount.has_value());
    if (m_pillCount) {
        const QSize pill = pillSize(*m_pillCount, this);
        m_pillItem->setHints(pill, pill);
    }
    // As a child widget's changed hint would: the row lays out again, and so
    // does whatever holds it.
    m_rowLayout->invalidate();
    updateGeometry();
}

void SessionRowView::setSelected(bool selected)
{
    // Setting the same value again does not trigger a refresh.
    if (m_selected == selected)
        return;
    m_selected = selected;
    refresh();
}

bool SessionRowView::isShowingCloseConfirm() const { return !m_closeConfirm.isNull(); }
QMessageBox* SessionRowView::closeConfirm() const { return m_closeConfirm.data(); }

QString SessionRowView::titleText() const { return m_title.text; }
QString SessionRowView::draftName() const { return m_nameField ? m_nameField->text() : QString(); }

QString SessionRowView::resolvedSubtitle() const
{
    // The caption is chosen in this order: a non-empty subtitle given to the row, then the branch
    // named in the git monitor's status when it is not empty, then the working directory shortened
    // by abbreviatePath.
    if (m_subtitle && !m_subtitle->isEmpty())
        return *m_subtitle;
    if (m_session) {
        if (auto* monitor = m_session->gitMonitor()) {
            const auto& status = monitor->status();
            if (status && status->branch && !status->branch->isEmpty())
                return *status->branch;
        }
        return abbreviatePath(m_session->workingDirectory());
    }
    return QString();
}

std::optional<int> SessionRowView::gitPillCount() const
{
    if (!m_session || !m_session->gitMonitor())
        return std::nullopt;
    const auto& status = m_session->gitMonitor()->status();
    // Without a status or with no changes there is no count, so the pill never shows 0.
    if (!status || status->changes.isEmpty())
        return std::nullopt;
    return int(status->changes.size());
}

std::optional<QString> SessionRowView::gitPillTooltip() const
{
    const auto count = gitPillCount();
    if (!count)
        return std::nullopt;
    // gitPillCount only returns a count when the monitor and its status exist, so these can be
    // read here.
    const auto& status = m_session->gitMonitor()->status();
    const QString changed = QStringLiteral("%1 changed").arg(*count);
    // With a branch the tooltip reads, for example, "dev: 3 changed"; without one it is just "3
    // changed".
    if (status->branch)
        return *status->branch + QStringLiteral(": ") + changed;
    return changed;
}

bool SessionRowView::showsWorktreeMark() const
{
    return m_session && CloseConfirmAlert::isWorktree(*m_session);
}

QString SessionRowView::abbreviatePath(const QString& path, const QString& homeIn)
{
    // Trailing slashes are stripped from home, but "/" is kept as it is. With home "/home/u/",
    // "/home/u" gives "~" and "/home/u/src" gives "~/src". "/home/user2" stays as it is, because
    // the prefix must end in a slash.
    QString home = homeIn.isEmpty() ? QDir::homePath() : homeIn;
    while (home.size() > 1 && home.endsWith(u'/'))
        home.chop(1);
    if (path == home)
        return QStringLiteral("~");
    if (path.startsWith(home + u'/'))
        return u'~' + path.mid(home.size());
    return path;
}

void SessionRowView::setHovered(bool hovered)
{
    if (m_hovered == hovered)
        return;
    m_hovered = hovered;
    // The close button does not show while a rename is in progress.
    showCloseButton(hovered && !m_editing);
}

void SessionRowView::startEditing()
{
    if (!m_session)
        return;
    // nameField() creates the field on first use. It is filled with the current display name
    // before editing starts.
    nameField()->setText(m_session->displayName());
    m_editing = true;
    // The stale flag makes syncLayout hide the title item, so the field takes its place.
    m_hintsStale = true;
    showCloseButton(false);
    m_nameField->show();
    m_nameField->selectAll();
    m_nameField->setFocus(Qt::OtherFocusReason);
    setCursor(Qt::ArrowCursor);
    refresh();
}

void SessionRowView::commitRename()
{
    // Return and focus loss can both arrive for one edit; because m_editing is cleared here,
    // whichever comes second returns at this check.
    if (!m_editing)
        return;
    const QString trimmed = m_nameField->text().trimmed();
    m_editing = false;
    // An empty or blank name becomes nullopt, which clears the custom name rather than setting an
    // empty one.
    if (m_session)
        m_session->setCustomName(trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed));
    m_nameField->hide();
    m_hintsStale = true;
    setCursor(Qt::PointingHandCursor);
    showCloseButton(m_hovered);
    refresh();
    // onRename runs last, after the row shows the new name.
    if (m_actions.onRename)
        m_actions.onRename();
}

void SessionRowView::cancelRename()
{
    if (!m_editing)
        return;
    m_editing = false;
    m_nameField->hide();
    m_hintsStale = true;
    setCursor(Qt::PointingHandCursor);
    showCloseButton(m_hovered);
    refresh();
}

void SessionRowView::requestClose()
{
    // Only one confirmation is open at a time; m_closeConfirm stays set until the alert's
    // finishing callback clears it.
    if (!m_session || m_closeConfirm)
        return;
    // The finishing callback holds a QPointer to the row, so it does nothing if the row is
    // destroyed before the alert finishes.
    QPointer<SessionRowView> self(this);
    auto actions = m_actions;
    m_closeConfirm = CloseConfirmAlert::make(
        window(), *m_session, actions.onClose, actions.onCloseRemovingWorktree, [self] {
            if (self)
                self->m_closeConfirm = nullptr;
        });
    // open() shows the box without blocking; the outcome arrives through the callbacks passed to
    // make.
    m_closeConfirm->open();
}

QMenu* SessionRowView::buildContextMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->addAction(QStringLiteral("Rename"), this, &SessionRowView::startEditing);
    // The label and the action both use the mute state from when the menu was built; choosing the
    // action sets the opposite state.
    const bool muted = m_session && m_session->muteAttention();
    menu->addAction(muted ? QStringLiteral("Unmute Attention Alerts") : QStringLiteral("Mute Attention Alerts"), this,
                    [this, muted] {
                        if (m_session)
                            m_session->setMuteAttention(!muted);
                    });
    menu->addAction(QStringLiteral("Close"), this, &SessionRowView::requestClose);
    return menu;
}

void SessionRowView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The selected row gets a rounded background of the accent colour, at 16% opacity in the dark
    // theme and 14% in the light theme.
    if (m_selected) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        QColor bg = ShellTheme::accent();
        bg.setAlphaF(ShellTheme::isDark() ? 0.16f : 0.14f);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 4, 4);
        p.fillPath(path, bg);
        p.restore();
    }
    // While editing, the title item is hidden, so only the name field shows there.
    if (m_titleItem->isVisible())
        m_title.paint(p, m_titleItem->rect(), this);
    if (m_pillCount && m_pillItem->isVisible())
        paintPill(p, m_pillItem->rect(), *m_pillCount, this);
    if (m_markItem->isVisible() && !m_worktreeMark.isNull()) {
        p.save();
        p.setClipRect(m_markItem->rect());
        style()->drawItemPixmap(&p, m_markItem->rect(), Qt::AlignLeft | Qt::AlignVCenter, m_worktreeMark);
        p.restore();
    }
    m_caption.paint(p, m_captionItem->rect(), this);
}

void SessionRowView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The painted texts are measured in the row's font, as labels would be.
    if (event->type() == QEvent::FontChange) {
        // Every painted text is measured again in the new font, and the new hints are applied at
        // once.
        m_hintsStale = true;
        syncLayout();
        update();
    }
}

bool SessionRowView::overPill(const QPoint& pos) const
{
    // The pill counts as hovered only while it is shown and has a tooltip; otherwise the row's own
    // tooltip applies.
    return m_pillCount && m_pillItem->isVisible() && !m_pillTooltip.isEmpty() && m_pillItem->rect().contains(pos);
}

QString SessionRowView::toolTipAt(const QPoint& pos) const { return overPill(pos) ? m_pillTooltip : toolTip(); }

bool SessionRowView::event(QEvent* event)
{
    // The pill has a tooltip of its own, shown while the pointer stays on it.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (overPill(help->pos())) {
            // With the pill's rectangle given, the tip closes as soon as the pointer leaves the
            // pill. Any other position falls through to the row's own tooltip.
            QToolTip::showText(help->globalPos(), m_pillTooltip, this, m_pillItem->rect());
            return true;
        }
    }
    return QWidget::event(event);
}

void SessionRowView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    setHovered(true);
}

void SessionRowView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    setHovered(false);
}

void SessionRowView::mousePressEvent(QMouseEvent* event)
{
    // A press only marks the row; selection waits for the release, and while editing the press
    // goes to the base class.
    if (event->button() == Qt::LeftButton && !m_editing) {
        m_pressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void SessionRowView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_pressed) {
        m_pressed = false;
        // A release outside the row cancels the selection; the press mark is cleared either way.
        if (!m_editing && rect().contains(event->position().toPoint()) && m_actions.onSelect)
            m_actions.onSelect();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void SessionRowView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && !m_editing) {
        // The clicks of a double click select too; the second one also renames.
        m_pressed = true;
        startEditing();
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void SessionRowView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = buildContextMenu(this);
    // The popup does not block, and the menu deletes itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

bool SessionRowView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_nameField) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape) {
                cancelRename();
                // Returning true stops the Escape key from reaching the line edit.
                return true;
            }
        } else if (event->type() == QEvent::FocusOut && m_editing) {
            // Clicking anywhere else keeps what was typed.
            commitRename();
        }
    }
    // All other events, including the focus loss after a commit, go on to the base class.
    return QWidget::eventFilter(watched, event);
}
