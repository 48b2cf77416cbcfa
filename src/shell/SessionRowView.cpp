#include "shell/SessionRowView.h"

#include "model/AgentSession.h"
#include "model/GitStatusMonitor.h"
#include "shell/CloseConfirmAlert.h"
#include "shell/ElidedLabel.h"
#include "shell/ShellTheme.h"
#include "shell/StatusIndicator.h"
#include "shell/SymbolIcons.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Tooltips guess rich text; outside text (names, branches) must stay text.
QString plainTooltip(const QString& text)
{
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

class GitPill : public QWidget {
public:
    explicit GitPill(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

    void setCount(int count)
    {
        m_count = count;
        updateGeometry();
        update();
    }
    int count() const { return m_count; }

    QSize sizeHint() const override
    {
        const QFontMetrics fm(ShellTheme::mono(ShellTheme::Weight::semibold, 9));
        return {5 + 3 + fm.horizontalAdvance(QString::number(m_count)) + 1, fm.height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ShellTheme::textSecondary());
        p.drawEllipse(QRectF(0, (height() - 5) / 2.0, 5, 5));
        p.setFont(ShellTheme::mono(ShellTheme::Weight::semibold, 9));
        p.setPen(ShellTheme::textTertiary());
        p.drawText(QRect(8, 0, width() - 8, height()), Qt::AlignVCenter | Qt::AlignLeft, QString::number(m_count));
    }

private:
    int m_count = 0;
};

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
    m_title = new ElidedLabel(this);
    m_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    titleLine->addWidget(m_title, 1);
    m_nameField = new QLineEdit(this);
    m_nameField->setFrame(false);
    m_nameField->setPlaceholderText(QString());
    m_nameField->hide();
    m_nameField->installEventFilter(this);
    titleLine->addWidget(m_nameField, 1);
    m_pill = new GitPill(this);
    titleLine->addWidget(m_pill, 0, Qt::AlignVCenter);
    lines->addLayout(titleLine);

    auto* captionLine = new QHBoxLayout;
    captionLine->setContentsMargins(18, 0, 0, 0);
    captionLine->setSpacing(3);
    m_worktreeMark = new QLabel(this);
    captionLine->addWidget(m_worktreeMark, 0, Qt::AlignVCenter);
    m_caption = new ElidedLabel(this);
    captionLine->addWidget(m_caption, 1);
    lines->addLayout(captionLine);

    row->addLayout(lines, 1);
    m_closeButton = new QToolButton(this);
    m_closeButton->setAutoRaise(true);
    m_closeButton->setFixedSize(16, 16);
    m_closeButton->setCursor(Qt::PointingHandCursor);
    m_closeButton->setToolTip(QStringLiteral("Close chat"));
    m_closeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    m_closeButton->hide();
    connect(m_closeButton, &QToolButton::clicked, this, &SessionRowView::requestClose);
    row->addWidget(m_closeButton, 0, Qt::AlignVCenter);

    connect(m_nameField, &QLineEdit::returnPressed, this, &SessionRowView::commitRename);

    for (auto signal : {&AgentSession::displayNameChanged, &AgentSession::statusChanged,
                        &AgentSession::needsAttentionChanged, &AgentSession::worktreeChanged,
                        &AgentSession::hoverInfoChanged})
        connect(session, signal, this, &SessionRowView::refresh);
    connect(session, &AgentSession::gitMonitorChanged, this, [this] {
        watchMonitor();
        refresh();
    });
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        applyTheme();
        refresh();
    });
    watchMonitor();
    applyTheme();
    refresh();
}

void SessionRowView::watchMonitor()
{
    disconnect(m_monitorConnection);
    if (m_session && m_session->gitMonitor())
        m_monitorConnection = connect(m_session->gitMonitor(), &GitStatusMonitor::statusChanged, this,
                                      &SessionRowView::refresh);
}

void SessionRowView::applyTheme()
{
    m_title->setTextFont(ShellTheme::mono(ShellTheme::Weight::medium, 11));
    m_caption->setTextFont(ShellTheme::mono(ShellTheme::Weight::regular, 9));
    m_caption->setColor(ShellTheme::textTertiary());
    m_nameField->setFont(ShellTheme::mono(ShellTheme::Weight::medium, 11));
    QPalette pal = m_nameField->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, ShellTheme::text());
    m_nameField->setPalette(pal);
    m_nameField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
    const int markSide = SymbolIcons::sideFor(8);
    m_worktreeMark->setPixmap(SymbolIcons::pixmap(QStringLiteral("arrow.triangle.branch"), ShellTheme::textTertiary(),
                                                  markSide, SymbolIcons::Weight::regular, devicePixelRatioF()));
    m_worktreeMark->setFixedSize(markSide, markSide);
    m_closeButton->setIcon(SymbolIcons::icon(QStringLiteral("trash"), ShellTheme::textTertiary(), 9,
                                             SymbolIcons::Weight::medium));
    m_closeButton->setIconSize(QSize(SymbolIcons::sideFor(9), SymbolIcons::sideFor(9)));
}

void SessionRowView::refresh()
{
    if (!m_session)
        return;
    m_indicator->setState(m_session->status(), m_session->needsAttention());
    m_title->setText(m_session->displayName());
    m_title->setColor(m_selected ? ShellTheme::text() : ShellTheme::textSecondary());
    if (const auto count = gitPillCount()) {
        static_cast<GitPill*>(m_pill)->setCount(*count);
        m_pill->setToolTip(plainTooltip(gitPillTooltip().value_or(QString())));
        m_pill->show();
    } else {
        m_pill->hide();
    }
    m_worktreeMark->setVisible(showsWorktreeMark());
    m_caption->setText(resolvedSubtitle());
    setToolTip(m_editing ? QString() : plainTooltip(m_session->hoverInfo().value_or(QString())));
    update();
}

void SessionRowView::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    refresh();
}

bool SessionRowView::isShowingCloseConfirm() const { return !m_closeConfirm.isNull(); }
QMessageBox* SessionRowView::closeConfirm() const { return m_closeConfirm.data(); }

QString SessionRowView::titleText() const { return m_title->text(); }
QString SessionRowView::draftName() const { return m_nameField->text(); }

QString SessionRowView::resolvedSubtitle() const
{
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
    if (!status || status->changes.isEmpty())
        return std::nullopt;
    return int(status->changes.size());
}

std::optional<QString> SessionRowView::gitPillTooltip() const
{
    const auto count = gitPillCount();
    if (!count)
        return std::nullopt;
    const auto& status = m_session->gitMonitor()->status();
    const QString changed = QStringLiteral("%1 changed").arg(*count);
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
    m_closeButton->setVisible(hovered && !m_editing);
}

void SessionRowView::startEditing()
{
    if (!m_session)
        return;
    m_nameField->setText(m_session->displayName());
    m_editing = true;
    m_title->hide();
    m_closeButton->hide();
    m_nameField->show();
    m_nameField->selectAll();
    m_nameField->setFocus(Qt::OtherFocusReason);
    setCursor(Qt::ArrowCursor);
    refresh();
}

void SessionRowView::commitRename()
{
    if (!m_editing)
        return;
    const QString trimmed = m_nameField->text().trimmed();
    m_editing = false;
    if (m_session)
        m_session->setCustomName(trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed));
    m_nameField->hide();
    m_title->show();
    setCursor(Qt::PointingHandCursor);
    m_closeButton->setVisible(m_hovered);
    refresh();
    if (m_actions.onRename)
        m_actions.onRename();
}

void SessionRowView::cancelRename()
{
    if (!m_editing)
        return;
    m_editing = false;
    m_nameField->hide();
    m_title->show();
    setCursor(Qt::PointingHandCursor);
    m_closeButton->setVisible(m_hovered);
    refresh();
}

void SessionRowView::requestClose()
{
    if (!m_session || m_closeConfirm)
        return;
    QPointer<SessionRowView> self(this);
    auto actions = m_actions;
    m_closeConfirm = CloseConfirmAlert::make(
        window(), *m_session, actions.onClose, actions.onCloseRemovingWorktree, [self] {
            if (self)
                self->m_closeConfirm = nullptr;
        });
    m_closeConfirm->open();
}

QMenu* SessionRowView::buildContextMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->addAction(QStringLiteral("Rename"), this, &SessionRowView::startEditing);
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
    if (!m_selected)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor bg = ShellTheme::accent();
    bg.setAlphaF(ShellTheme::isDark() ? 0.16f : 0.14f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    p.fillPath(path, bg);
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
                return true;
            }
        } else if (event->type() == QEvent::FocusOut && m_editing) {
            // Clicking anywhere else keeps what was typed.
            commitRename();
        }
    }
    return QWidget::eventFilter(watched, event);
}
