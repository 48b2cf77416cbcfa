#pragma once

#include "agents/MCPServerEntry.h"

#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class MCPServerStore;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

// The editor of one server. Every change is handed to onChange at once;
// showing a server fills the fields without counting as a change.
class ServerEditor : public QWidget {
    Q_OBJECT
public:
    ServerEditor(std::function<void(const MCPServerEntry&)> onChange, std::function<void()> onDelete,
                 QWidget* parent = nullptr);

    // Makes the entry the working copy and fills every field from it.
    void showEntry(const MCPServerEntry& entry);
    const MCPServerEntry& entry() const { return m_entry; }

    QCheckBox* enabledToggle() const { return m_enabled; }
    QLineEdit* nameField() const { return m_name; }
    QLineEdit* commandField() const { return m_command; }
    QPlainTextEdit* argumentsEditor() const { return m_args; }
    QPlainTextEdit* environmentEditor() const { return m_env; }
    QPushButton* deleteButton() const { return m_delete; }

private:
    void changed();
    void applyTheme();

    MCPServerEntry m_entry;
    std::function<void(const MCPServerEntry&)> m_onChange;
    std::function<void()> m_onDelete;
    QCheckBox* m_enabled;
    QLineEdit* m_name;
    QLineEdit* m_command;
    QPlainTextEdit* m_args;
    QPlainTextEdit* m_env;
    QPushButton* m_delete;
    QList<QLabel*> m_titles;
};

// The "MCP Servers" window's content: the user's servers on the left, the
// selected one's editor on the right; every edit is written through to the
// store at once.
class MCPSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit MCPSettingsView(MCPServerStore& store, QWidget* parent = nullptr);

    std::optional<QUuid> selection() const { return m_selection; }
    void setSelection(const std::optional<QUuid>& id);
    // Appends "new-server" and selects it.
    void addServer();

    QListWidget* list() const { return m_list; }
    QToolButton* addButton() const { return m_add; }
    ServerEditor* editor() const { return m_editor; }
    // The editor while a stored server is selected, else the placeholder.
    bool showsEditor() const;
    QLabel* placeholder() const { return m_placeholder; }

    // A row's text: the name, or "(unnamed)".
    static QString rowTitle(const MCPServerEntry& entry);
    static constexpr int dotColorRole = Qt::UserRole + 1;

private:
    void rebuildList();
    void showSelection();
    void applyTheme();

    MCPServerStore& m_store;
    std::optional<QUuid> m_selection;
    std::optional<QUuid> m_shownId;
    QWidget* m_listColumn;
    QLabel* m_header;
    QToolButton* m_add;
    QListWidget* m_list;
    QStackedWidget* m_detail;
    QLabel* m_placeholder;
    ServerEditor* m_editor;
    bool m_rebuilding = false;
};
