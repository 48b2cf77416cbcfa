/*
 * Free functions that carry out the session menu's actions on an AppState and report whether each
 * one is available. Each one reads the selection through the state's selectedSessionID() or
 * selectedSession() and does nothing when there is no selected session, so the menus can call them
 * at any time without checking first.
 */
#include "shell/SessionCommands.h"

#include "agents/ACPSession.h"
#include "model/AppState.h"

namespace SessionCommands {

void selectAdjacentSession(AppState& state, int offset)
{
    const auto& sessions = state.sessions();
    const qsizetype count = sessions.size();
    if (count == 0)
        return;
    const auto selected = state.selectedSessionID();
    qsizetype index = -1;
    if (selected) {
        for (qsizetype i = 0; i < count; ++i) {
            if (sessions[i]->id() == *selected) {
                index = i;
                break;
            }
        }
    }
    // The index stays -1 when nothing is selected or when the selected id matches no session; in
    // both cases the offset is ignored and the first session is picked.
    if (index < 0) {
        state.setSelectedSessionID(sessions.first()->id());
        return;
    }
    // Offsets beyond the count still land inside the list.
    const qsizetype next = ((index + offset) % count + count) % count;
    state.setSelectedSessionID(sessions[next]->id());
}

void selectSessionAt(AppState& state, int index)
{
    if (index >= 0 && index < state.sessions().size())
        state.setSelectedSessionID(state.sessions()[index]->id());
}

void closeSelected(AppState& state)
{
    if (const AgentSessionPtr s = state.selectedSession())
        state.removeSession(s.get(), false);
}

void newInSameFolder(AppState& state)
{
    if (const AgentSessionPtr s = state.selectedSession())
        state.createSession(AgentKind::claude, std::nullopt, s->workingDirectory(), std::nullopt, std::nullopt);
}

void stopCurrentThread(AppState& state)
{
    const AgentSessionPtr s = state.selectedSession();
    if (!s)
        return;
    // qobject_cast yields null when acp() is not an ACPSession, so a session without one gets no
    // cancel.
    if (auto* acp = qobject_cast<ACPSession*>(s->acp()))
        acp->cancel();
}

void toggleLocalhostPanel(AppState& state)
{
    if (const AgentSessionPtr s = state.selectedSession())
        s->setShowLocalhostPanel(!s->showLocalhostPanel());
}

void toggleBrowserPanel(AppState& state)
{
    if (const AgentSessionPtr s = state.selectedSession())
        s->setShowBrowserPanel(!s->showBrowserPanel());
}

bool canReopenClosed(const AppState& state) { return !state.recentlyClosed().isEmpty(); }

bool canStopCurrentThread(const AppState& state)
{
    const AgentSessionPtr s = state.selectedSession();
    return s && s->status() == AgentStatus::busy;
}

bool canTogglePanels(const AppState& state)
{
    const AgentSessionPtr s = state.selectedSession();
    return s && s->style() == ChatStyle::terminal;
}

QString versionLabel(const std::optional<ClaudeVersion>& version)
{
    if (!version)
        return QStringLiteral("Claude Code: not found");
    // The label is the fixed prefix followed by the version's description().
    return QStringLiteral("Claude Code ") + version->description();
}

} // namespace SessionCommands
