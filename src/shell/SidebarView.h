#pragma once

#include "model/AgentKind.h"
#include "widgets/SymbolIcons.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class AgentSession;
class AppState;
class ProjectGroupView;
class QScrollArea;
class QToolButton;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class SessionRowView;

// The left column of the main window: every open session, grouped by project
// folder, groups reordered by dragging their headers, and "New Claude" at the
// bottom. The session order itself belongs to the application state.
class SidebarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 180;
    static constexpr int minimumWidth = 120;
    static constexpr int maximumWidth = 400;

    // pickDirectoryAndCreate: asks for a folder and opens a session there.
    SidebarView(AppState* state, std::function<void(AgentKind)> pickDirectoryAndCreate, QWidget* parent = nullptr);
    ~SidebarView() override;

    // The symbols a sidebar showing these sessions draws before its first
    // picture, for drawing them ahead on a worker.
    static QList<SymbolIcons::Request> firstSymbols(const QList<AgentSession*>& sessions, qreal devicePixelRatio);

    int sidebarWidth() const { return m_width; }
    // Clamped to 120…400.
    void setSidebarWidth(int width);
    static int clampedWidth(int width);

    bool isFullScreen() const { return m_fullScreen; }
    void setFullScreen(bool on);
    int topSpace() const;

    std::optional<QString> hoveredGroupDir() const { return m_hoveredGroupDir; }
    void setHoveredGroupDir(const QString& dir);
    // Clears only while the key is still this one.
    void clearHoveredGroupDir(const QString& dir);
    std::optional<QString> dropTargetDir() const { return m_dropTargetDir; }
    void setDropTargetDir(const QString& key);
    void clearDropTargetDir(const QString& key);

    // A group dropped on a target: a group key, or the end zone's key.
    void dropGroup(const QString& draggedKey, const QString& targetKey);
    // The "+" of a group.
    void createInGroup(const QString& dir);

    QList<ProjectGroupView*> groupViews() const;
    QWidget* endZone() const { return m_endZone; }
    SessionRowView* rowFor(const QUuid& id) const { return m_rows.value(id); }
    QToolButton* newClaudeButton() const { return m_newButton; }
    QString shortcutHint() const;

signals:
    void sidebarWidthChanged(int width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void regroupIfMoved();
    QStringList groupKeys() const;
    void fitFooter();
    void syncSelection();
    void syncGroupStates();
    void applyTheme();

    AppState* m_state;
    std::function<void(AgentKind)> m_pickDirectoryAndCreate;
    int m_width = defaultWidth;
    bool m_fullScreen = false;
    std::optional<QString> m_hoveredGroupDir;
    std::optional<QString> m_dropTargetDir;

    QWidget* m_topSpacer;
    QScrollArea* m_scroll;
    QWidget* m_list;
    QVBoxLayout* m_listLayout;
    QList<QPointer<ProjectGroupView>> m_groups;
    QWidget* m_endZone;
    QHash<QUuid, SessionRowView*> m_rows;
    QToolButton* m_newButton;
    QLabel* m_hint;
    QHBoxLayout* m_footer;
    QStringList m_shownKeys; // each session's group key as last built
};
