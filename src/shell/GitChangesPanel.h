#pragma once

#include "model/GitChange.h"
#include "model/GitRunner.h"
#include "model/GitStatus.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "model/GitStatusMonitor.h"
class UnifiedDiffText;
class QVBoxLayout;
class QScrollArea;
class QLabel;
class QVariantAnimation;

// The collapsible strip over a session's pane: how many files changed in its
// folder, the branch and its distance from the upstream; expanded, the
// changed files, and the diff of the one chosen. It only reads the status the
// folder's monitor polls; it runs git itself only to load a diff.
class GitChangesPanel : public QWidget {
    Q_OBJECT
public:
    explicit GitChangesPanel(const QString& workingDirectory, GitStatusMonitor* monitor = nullptr,
                             const GitRunner& runner = GitRunner::live(), QWidget* parent = nullptr);

    void setMonitor(GitStatusMonitor* monitor);
    GitStatusMonitor* monitor() const { return m_monitor; }

    // The status shown: the monitor's, when it has one with at least one change.
    std::optional<GitStatus> shownStatus() const;
    bool isShowing() const { return shownStatus().has_value(); }

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    void toggleExpanded(); // the header's action
    const std::optional<QString>& selectedPath() const { return m_selectedPath; }
    QString diffText() const { return m_diffText; }
    bool isLoadingDiff() const { return m_loadingDiff; }
    // Chooses a file: loads its diff (again, when it is already chosen).
    void select(const GitChange& change);

    // Header texts, as drawn: "3 changed", "· main", "↑2 ↓0" (empty when not shown).
    static QString countText(const GitStatus& status);
    static QString branchText(const GitStatus& status);
    static QString distanceText(const GitStatus& status);
    // git's arguments for a change's diff.
    static QStringList diffArguments(const GitChange& change);
    static QColor markerColor(GitChangeKind kind);
    static QString marker(GitChangeKind kind);

    static constexpr const char* noDiffText = "(no textual diff)";
    static constexpr int maxDiffHeight = 260;

    // The diff text, made on first use.
    UnifiedDiffText* diffView();
    // The file rows, in status order.
    QList<QWidget*> fileRows() const;
    QWidget* header() const { return m_header; }

signals:
    void diffShown(); // after a diff (or its placeholder) replaced "Loading diff…"

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void rebuildRows(const GitStatus& status);
    void updateDiffPane();
    void applyTheme();

    QString m_workingDirectory;
    QPointer<GitStatusMonitor> m_monitor;
    QMetaObject::Connection m_monitorConnection;
    GitRunner m_runner;

    bool m_expanded = false;
    std::optional<QString> m_selectedPath;
    QString m_diffText;
    bool m_loadingDiff = false;
    QList<GitChange> m_rowChanges;

    QWidget* m_header;
    QWidget* m_body;
    QVBoxLayout* m_bodyLayout;
    QWidget* m_listDivider;
    QWidget* m_fileList;
    QVBoxLayout* m_fileListLayout;
    QWidget* m_diffDivider;
    QLabel* m_loadingLabel;
    UnifiedDiffText* m_diffView = nullptr;
    QVariantAnimation* m_expandAnimation;
};
