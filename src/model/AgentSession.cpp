/*
 * Holds one session's state and turns its own notifications, and those of an optional chat
 * runtime, into the derived displayName, status, hoverInfo and currentModelName signals. Those
 * derived values are computed on each read from the style and the current fields, never stored.
 * Every plain setter goes through assign, so a signal fires only on a real change. The free
 * functions build the hover text and map model ids to context window sizes.
 */
#include "model/AgentSession.h"

#include "model/ClaudeAccountReader.h"
#include "model/RuntimeHooks.h"
#include "model/UsageFormat.h"
#include "platform/Paths.h"

#include <cmath>

// Only a null name falls back to the folder's last component; an empty but non-null name is kept
// as given.
AgentSession::AgentSession(const Init& init, QObject* parent)
    : QObject(parent)
    , m_id(QUuid::createUuid())
    , m_name(init.name.isNull() ? Paths::lastPathComponent(init.workingDirectory) : init.name)
    , m_workingDirectory(init.workingDirectory)
    , m_kind(init.kind)
    , m_createdAt(QDateTime::currentDateTimeUtc())
    , m_style(init.style)
    , m_continueConversation(init.continueConversation)
    , m_acp(init.acp)
{
    connect(this, &AgentSession::nameChanged, this, &AgentSession::displayNameChanged);
    connect(this, &AgentSession::customNameChanged, this, &AgentSession::displayNameChanged);
    connect(this, &AgentSession::terminalUsageChanged, this, &AgentSession::hoverInfoChanged);
    // Terminal status drives status only for terminal style. For acp style, the runtime's
    // statusChanged is forwarded below instead.
    if (m_style == ChatStyle::terminal)
        connect(this, &AgentSession::terminalStatusChanged, this, &AgentSession::statusChanged);
    if (m_acp) {
        // Reparenting makes the runtime a child of the session, so it is destroyed with the
        // session.
        m_acp->setParent(this);
        connect(m_acp, &ChatRuntime::agentTitleChanged, this, &AgentSession::displayNameChanged);
        if (m_style == ChatStyle::acp) connect(m_acp, &ChatRuntime::statusChanged, this, &AgentSession::statusChanged);
        connect(m_acp, &ChatRuntime::usageChanged, this, &AgentSession::hoverInfoChanged);
        connect(m_acp, &ChatRuntime::modelsChanged, this, &AgentSession::currentModelNameChanged);
        connect(m_acp, &ChatRuntime::modelsChanged, this, &AgentSession::hoverInfoChanged);
    }
}

AgentSession::~AgentSession() = default;

namespace {
// Shared by the setters: it writes and emits only when the value differs, as judged by the type's
// operator==.
template <typename T, typename Signal>
void assign(AgentSession* self, T& field, const T& value, Signal signal)
{
    if (field == value) return;
    field = value;
    emit(self->*signal)();
}
} // namespace

void AgentSession::setName(const QString& name) { assign(this, m_name, name, &AgentSession::nameChanged); }
void AgentSession::setCustomName(const std::optional<QString>& name)
{
    assign(this, m_customName, name, &AgentSession::customNameChanged);
}
void AgentSession::setTerminalStatus(AgentStatus status)
{
    assign(this, m_terminalStatus, status, &AgentSession::terminalStatusChanged);
}
void AgentSession::setTerminalUsage(const std::optional<TerminalUsage>& usage)
{
    assign(this, m_terminalUsage, usage, &AgentSession::terminalUsageChanged);
}
void AgentSession::setNeedsAttention(bool on) { assign(this, m_needsAttention, on, &AgentSession::needsAttentionChanged); }
void AgentSession::setMuteAttention(bool on) { assign(this, m_muteAttention, on, &AgentSession::muteAttentionChanged); }
void AgentSession::setShowLocalhostPanel(bool on)
{
    assign(this, m_showLocalhostPanel, on, &AgentSession::showLocalhostPanelChanged);
}
void AgentSession::setShowBrowserPanel(bool on)
{
    assign(this, m_showBrowserPanel, on, &AgentSession::showBrowserPanelChanged);
}
void AgentSession::setLocalhostURL(const std::optional<QString>& url)
{
    assign(this, m_localhostURL, url, &AgentSession::localhostURLChanged);
}
void AgentSession::setViewDriver(const ViewDriver& driver)
{
    assign(this, m_viewDriver, driver, &AgentSession::viewDriverChanged);
}
void AgentSession::setWorktree(const std::optional<WorktreeInfo>& worktree)
{
    assign(this, m_worktree, worktree, &AgentSession::worktreeChanged);
}

void AgentSession::setGitMonitor(GitStatusMonitor* monitor)
{
    // Always notifies: the application state re-assigns it on every
    // reconciliation and readers rely on hearing it.
    m_gitMonitor = monitor;
    emit gitMonitorChanged();
}

QString AgentSession::displayName() const
{
    // An empty custom name counts as unset and falls through to the agent's title or the name.
    if (m_customName && !m_customName->isEmpty()) return *m_customName;
    QString taken = m_name;
    if (m_acp) {
        if (const auto title = m_acp->agentTitle()) taken = *title;
    }
    // For example, with name "app" and folder "/x/app" and no title, the result is "New session".
    if (taken == Paths::lastPathComponent(m_workingDirectory)) return QStringLiteral("New session");
    return taken;
}

AgentStatus AgentSession::status() const
{
    if (m_style == ChatStyle::terminal) return m_terminalStatus;
    // A chat-style session without a runtime reports idle.
    return m_acp ? m_acp->status() : AgentStatus::idle;
}

std::optional<QString> AgentSession::currentModelName() const
{
    if (!m_acp) return std::nullopt;
    const auto current = m_acp->currentModelId();
    if (!current) return std::nullopt;
    for (const auto& m : m_acp->availableModels()) {
        if (m.modelId == *current) return m.name;
    }
    // An id missing from the available models is shown as the raw id.
    return *current;
}

std::optional<QString> AgentSession::hoverInfo() const
{
    std::optional<QString> model;
    std::optional<qint64> used;
    std::optional<qint64> size;
    std::optional<double> costAmount;
    std::optional<QString> costCurrency;
    if (m_style == ChatStyle::terminal) {
        if (m_terminalUsage) {
            model = m_terminalUsage->modelId;
            used = m_terminalUsage->usedTokens;
            // For example, an id with none of the known substrings maps to 200000. If 250000
            // tokens were already used, the window is raised to 1000000 so the usage never exceeds
            // it.
            qint64 window = mappedContextWindow(m_terminalUsage->modelId);
            if (window < m_terminalUsage->usedTokens) window = 1000000;
            size = window;
        }
    } else {
        model = currentModelName();
        if (m_acp) {
            if (const auto usage = m_acp->usage()) {
                used = usage->used;
                size = usage->size;
                if (usage->cost) {
                    costAmount = usage->cost->amount;
                    costCurrency = usage->cost->currency;
                }
            }
        }
    }
    // The account line is looked up for both styles.
    const std::optional<QString> account = ClaudeAccount::shared().currentEmail();
    return assembleHoverInfo(model, used, size, costAmount, costCurrency, account);
}

void AgentSession::cycleModeForward()
{
    if (!m_acp) return;
    const auto modes = m_acp->availableModes();
    if (modes.isEmpty()) return;
    // Starts at the first mode when there is no current mode or it is not in the list. With three
    // modes and the current one at index 2, the next is index 0.
    qsizetype next = 0;
    if (const auto current = m_acp->currentModeId()) {
        for (qsizetype i = 0; i < modes.size(); ++i) {
            if (modes[i].id == *current) {
                next = (i + 1) % modes.size();
                break;
            }
        }
    }
    m_acp->selectMode(modes[next].id);
}

void AgentSession::terminate()
{
    if (m_acp) m_acp->terminate();
    if (m_style == ChatStyle::terminal) {
        // The hook may be unset; in that case the terminal side is left alone.
        if (const auto& remove = RuntimeHooks::shared().removeTerminalBridge) remove(m_id);
    }
}

std::optional<QString> assembleHoverInfo(const std::optional<QString>& model, std::optional<qint64> usedTokens,
                                         std::optional<qint64> sizeTokens, std::optional<double> costAmount,
                                         const std::optional<QString>& costCurrency,
                                         const std::optional<QString>& account)
{
    QStringList lines;
    if (model) lines.append(QStringLiteral("Model: ") + *model);
    // The positive size check keeps the ratio from dividing by zero. Without both counts there is
    // no Context line.
    if (usedTokens && sizeTokens && *sizeTokens > 0) {
        const double ratio = double(*usedTokens) / double(*sizeTokens) * 100.0;
        const double truncated = std::trunc(ratio);
        // The percent is truncated, not rounded, and capped. 150000 of 200000 gives 75, and 1999
        // of 2000 gives 99; anything at or past the size gives 100.
        const qint64 percent = truncated >= 100.0 ? 100 : qint64(truncated);
        lines.append(QStringLiteral("Context: ") + UsageFormat::tokens(*usedTokens) + QStringLiteral(" / ")
                     + UsageFormat::tokens(*sizeTokens) + QStringLiteral(" (") + QString::number(percent)
                     + QStringLiteral("%)"));
    }
    if (costAmount)
        lines.append(QStringLiteral("Cost: ") + UsageFormat::cost(*costAmount, costCurrency.value_or(QStringLiteral("USD"))));
    if (account) lines.append(QStringLiteral("Account: ") + *account);
    if (lines.isEmpty()) return std::nullopt;
    // Lines are joined with newlines in a fixed order: model, context, cost, account.
    return lines.join(u'\n');
}

// Checks run in order, so "1m" wins over every later substring. An id that matches none gives
// 200000.
qint64 mappedContextWindow(const QString& modelId)
{
    const QString id = modelId.toLower();
    if (id.contains(u"1m")) return 1000000;
    if (id.contains(u"haiku")) return 200000;
    if (id.contains(u"opus") || id.contains(u"sonnet")) return 1000000;
    if (id.contains(u"fable")) return 1000000;
    return 200000;
}
