#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "model/AgentSession.h"
#include "widgets/ElidedText.h"
#include "widgets/SymbolIcons.h"

#include <QPixmap>
class PaintedLayoutItem;
class QLineEdit;
class QMenu;
class QMessageBox;
class StatusIndicator;
class QToolButton;
class QHBoxLayout;

// One row of the sidebar: status, name, change count and caption of one
// session. Selecting, closing and saving go through the callbacks; the row
// itself writes only the session's custom name and its mute flag.
class SessionRowView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onSelect;
        std::function<void()> onClose;
        std::function<void()> onRename;
        std::function<void()> onCloseRemovingWorktree; // may be empty
    };

    SessionRowView(AgentSession* session, bool isSelected, Actions actions,
                   const std::optional<QString>& subtitle = std::nullopt, QWidget* parent = nullptr);

    AgentSession* session() const { return m_session; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);

    bool isHovered() const { return m_hovered; }
    bool isEditing() const { return m_editing; }
    bool isShowingCloseConfirm() const;
    QString draftName() const;

    void startEditing();
    void commitRename();
    void cancelRename();
    // Opens the close confirmation; nothing is closed before it is answered.
    void requestClose();

    // The caption: the subtitle, else the git branch, else the folder.
    QString resolvedSubtitle() const;
    // The change-count pill's tooltip, or none when no pill is shown.
    std::optional<QString> gitPillTooltip() const;
    std::optional<int> gitPillCount() const;
    // The tooltip for a pointer resting at `pos`: the pill's over the pill,
    // else the row's own.
    QString toolTipAt(const QPoint& pos) const;
    bool showsWorktreeMark() const;
    QString titleText() const;

    // The worktree mark's symbol.
    static SymbolIcons::Request worktreeSymbol(qreal devicePixelRatio);

    // "~" for the home folder, "~/…" below it, any other path unchanged.
    static QString abbreviatePath(const QString& path, const QString& home = QString());

    // The context menu as it would open now (for the tests and the event).
    QMenu* buildContextMenu(QWidget* parent);

    // The rename field, made on first use.
    QLineEdit* nameField();
    // The close button, made on first use.
    QToolButton* closeButton();
    QMessageBox* closeConfirm() const;
    StatusIndicator* indicator() const { return m_indicator; }

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void applyTheme();
    void applyNameFieldTheme();
    void applyCloseButtonTheme();
    void showCloseButton(bool show);
    void syncLayout();
    bool overPill(const QPoint& pos) const;
    void watchMonitor();
    void setHovered(bool hovered);

    QPointer<AgentSession> m_session;
    bool m_selected;
    Actions m_actions;
    std::optional<QString> m_subtitle;

    bool m_hovered = false;
    bool m_editing = false;
    bool m_pressed = false;
    QMetaObject::Connection m_monitorConnection;

    StatusIndicator* m_indicator;
    QHBoxLayout* m_rowLayout;
    QHBoxLayout* m_titleLine;
    QLineEdit* m_nameField = nullptr;
    ElidedText m_title;
    ElidedText m_caption;
    std::optional<int> m_pillCount;
    QString m_pillTooltip;
    QPixmap m_worktreeMark;
    // The layout's places for the painted parts (owned by the layouts).
    PaintedLayoutItem* m_titleItem;
    PaintedLayoutItem* m_pillItem;
    PaintedLayoutItem* m_markItem;
    PaintedLayoutItem* m_captionItem;
    bool m_hintsStale = true;
    QToolButton* m_closeButton = nullptr;
    QPointer<QMessageBox> m_closeConfirm;
};
