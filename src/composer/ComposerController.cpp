/*
 * Keeps the composer's draft string and derives three things from it: the slash-command list, the
 * highlight in that list, and a walk through earlier prompts. setDraft is the only place m_draft
 * changes. It resets the highlight when the slash prefix changes and emits slashChanged while the
 * list was or becomes visible. submit, the arrow handlers, complete and handleDrop all go through
 * setDraft, so every change reaches draftChanged. The arrow keys move the highlight while commands
 * are listed and otherwise step through m_history; an empty m_historyIndex means the draft is not
 * a recalled entry.
 */
#include "composer/ComposerController.h"

#include <QMimeData>

namespace {

bool hasWhiteSpace(const QString& s)
{
    for (QChar c : s)
        if (c.isSpace()) return true;
    return false;
}

std::optional<QString> prefixOf(const QString& draft)
{
    // Examples: "/he" gives "he", and "/" gives an empty prefix that lists every command. "/help
    // me" and " /help" give none.
    if (!draft.startsWith(u'/') || hasWhiteSpace(draft)) return std::nullopt;
    return draft.mid(1);
}

} // namespace

ComposerController::ComposerController(QObject* parent)
    : QObject(parent)
{
}

void ComposerController::setDraft(const QString& draft)
{
    if (draft == m_draft) return;
    // The old prefix and whether the list was showing are read before the assignment, so the
    // popover is told both when it opens and when it closes. Going from "/h" to "/h " empties the
    // list and still emits slashChanged.
    const auto before = slashPrefix();
    const bool listed = !filteredCommands().isEmpty();
    m_draft = draft;
    // A new prefix restarts the highlight at the first row.
    if (slashPrefix() != before) m_slashSelectedIndex = 0;
    emit draftChanged(m_draft);
    // Plain text that never shows a list emits no slashChanged.
    if (slashPrefix() != before || listed || !filteredCommands().isEmpty()) emit slashChanged();
}

void ComposerController::setBusy(bool busy)
{
    if (busy == m_busy) return;
    m_busy = busy;
    emit busyChanged(busy);
}

void ComposerController::setAvailableCommands(const QList<Command>& commands)
{
    m_commands = commands;
    emit slashChanged();
}

bool ComposerController::hasContent() const { return !m_draft.trimmed().isEmpty(); }

std::optional<QString> ComposerController::slashPrefix() const { return prefixOf(m_draft); }

QList<ComposerController::Command> ComposerController::filteredCommands() const
{
    const auto prefix = slashPrefix();
    if (!prefix) return {};
    // Matching keeps the agent's order and ignores case: the prefix "GI" keeps both "git" and
    // "Give".
    if (prefix->isEmpty()) return m_commands;
    const QString lower = prefix->toLower();
    QList<Command> out;
    for (const Command& c : m_commands)
        if (c.name.toLower().startsWith(lower)) out.append(c);
    return out;
}

void ComposerController::setSlashSelectedIndex(int index)
{
    if (index == m_slashSelectedIndex) return;
    m_slashSelectedIndex = index;
    emit slashChanged();
}

void ComposerController::complete(const Command& command)
{
    setDraft(u'/' + command.name + u' ');
}

void ComposerController::submit()
{
    const QList<Command> filtered = filteredCommands();
    // While a list shows, Return completes a command instead of sending. A stale highlight falls
    // back to the first row.
    if (!filtered.isEmpty()) {
        const int i = m_slashSelectedIndex;
        complete(i >= 0 && i < filtered.size() ? filtered[i] : filtered.first());
        return;
    }
    const QString text = m_draft.trimmed();
    if (text.isEmpty()) return;
    // Only an immediate repeat is skipped, so sending "a", "a", "b", "a" stores "a", "b", "a".
    if (m_history.isEmpty() || m_history.last() != text) m_history.append(text);
    // The next Up starts again from the newest entry.
    m_historyIndex.reset();
    if (onSubmit) onSubmit(text);
    setDraft(QString());
}

bool ComposerController::handleArrowUp()
{
    const int n = int(filteredCommands().size());
    if (n > 0) {
        // The highlight may be out of range when the list shrank.
        setSlashSelectedIndex(((m_slashSelectedIndex + n - 1) % n + n) % n);
        return true;
    }
    if (m_history.isEmpty()) return false;
    // A typed draft keeps Up for the editor. Recall starts only from an empty draft, but it
    // continues once an entry is shown.
    if (!m_draft.isEmpty() && !m_historyIndex) return false;
    // With no index, i is the history size, so the first Up shows the newest entry. At the oldest
    // entry the key is swallowed without change.
    const int i = m_historyIndex.value_or(int(m_history.size()));
    if (i == 0) return true;
    m_historyIndex = i - 1;
    setDraft(m_history[i - 1]);
    return true;
}

bool ComposerController::handleArrowDown()
{
    const int n = int(filteredCommands().size());
    if (n > 0) {
        setSlashSelectedIndex(((m_slashSelectedIndex + 1) % n + n) % n);
        return true;
    }
    // Down is used only while a recalled entry is shown.
    if (!m_historyIndex) return false;
    const int j = *m_historyIndex + 1;
    if (j < m_history.size()) {
        m_historyIndex = j;
        setDraft(m_history[j]);
    } else {
        // Stepping past the newest entry ends the recall and clears the draft.
        m_historyIndex.reset();
        setDraft(QString());
    }
    return true;
}

bool ComposerController::handleShiftTab()
{
    // Without onCycleMode the key is reported unused, so the editor handles Shift-Tab itself.
    if (!onCycleMode) return false;
    onCycleMode();
    return true;
}

bool ComposerController::handleEscape()
{
    // While busy the key is swallowed even if onCancel is absent.
    if (!m_busy) return false;
    if (onCancel) onCancel();
    return true;
}

void ComposerController::choose(const Command& command) { complete(command); }

void ComposerController::handleDrop(const QStringList& paths)
{
    if (paths.isEmpty()) return;
    QString draft = m_draft;
    // A space separates the old text from the paths: "see" plus "/a" and "/b" gives "see /a /b".
    // Paths are joined as they are, without quoting.
    if (!draft.isEmpty() && !draft.endsWith(u' ')) draft += u' ';
    setDraft(draft + paths.join(u' '));
}

QStringList ComposerController::droppedFilePaths(const QMimeData* mime)
{
    QStringList out;
    if (!mime) return out;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) out.append(url.toLocalFile());
    return out;
}
