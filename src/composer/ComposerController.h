#pragma once

#include "platform/acp/AcpSchema.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

class QMimeData;

// What the composer bar does with the draft, without any widget: slash
// completion, the history of sent prompts, submit, stop and the paths of
// files dropped on the box. The bar's widgets and the editor drive it; it
// owns the draft string. Main thread only.
class ComposerController : public QObject {
    Q_OBJECT
public:
    using Command = acp::AvailableCommand;

    explicit ComposerController(QObject* parent = nullptr);

    // The owner's actions.
    std::function<void(const QString&)> onSubmit;
    std::function<void()> onCancel;
    // Absent: Shift-Tab is left to the editor.
    std::function<void()> onCycleMode;

    const QString& draft() const { return m_draft; }
    void setDraft(const QString& draft);

    bool isBusy() const { return m_busy; }
    void setBusy(bool busy);

    const QList<Command>& availableCommands() const { return m_commands; }
    void setAvailableCommands(const QList<Command>& commands);

    // The draft trimmed of white space and line breaks is not empty.
    bool hasContent() const;
    // The text after the leading "/" while the draft is one slash word with
    // no white space at all; none otherwise.
    std::optional<QString> slashPrefix() const;
    // The commands whose name starts with the prefix, ignoring case, in the
    // agent's order; all of them for an empty prefix; none without a prefix.
    QList<Command> filteredCommands() const;

    int slashSelectedIndex() const { return m_slashSelectedIndex; }
    void setSlashSelectedIndex(int index);

    const QStringList& promptHistory() const { return m_history; }
    std::optional<int> historyIndex() const { return m_historyIndex; }

    // Return and the send button: completes the highlighted command while the
    // popover shows, else sends the trimmed draft (an empty one is ignored).
    void submit();
    // Key hooks; true when the key was used and the editor must swallow it.
    bool handleArrowUp();
    bool handleArrowDown();
    bool handleShiftTab();
    // Escape and the cancel key: stop the turn while busy.
    bool handleEscape();
    bool handleCancelKey() { return handleEscape(); }
    // A click on a popover row: "/" + name + " ".
    void choose(const Command& command);
    // Files dropped on the box: their paths appended, one space apart.
    void handleDrop(const QStringList& paths);

    // The local file paths among the dropped items, in item order. Web
    // addresses are not files and give nothing.
    static QStringList droppedFilePaths(const QMimeData* mime);

signals:
    void draftChanged(const QString& draft);
    void busyChanged(bool busy);
    // The popover's list or highlight may have changed.
    void slashChanged();

private:
    void complete(const Command& command);

    QString m_draft;
    bool m_busy = false;
    QList<Command> m_commands;
    int m_slashSelectedIndex = 0;
    QStringList m_history;
    std::optional<int> m_historyIndex;
};
