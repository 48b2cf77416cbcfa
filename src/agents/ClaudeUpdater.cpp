/*
 * Checks and updates the claude program through asynchronous command runs chained with
 * whenFinished, each callback bound to this object. check reads the installed version, then npm's
 * latest, and hands both to decide, which raises at most one alert. The alert that offers a newer
 * version carries a closure that calls runUpdate. m_isBusy keeps check and runUpdate from
 * overlapping. runUpdate ends by reading the version again.
 */
#include "agents/ClaudeUpdater.h"

#include "platform/WhenFinished.h"

#include <QPromise>
#include <memory>

#include <QPointer>

namespace {

bool isNpmInstall(const ClaudeCLI& cli)
{
    // Decided from the link's target: an npm global install resolves into the package's folder
    // under node_modules.
    return cli.realPath().contains(QStringLiteral("/node_modules/@anthropic-ai/claude-code/"));
}

} // namespace

// The factory is called on every refresh, check and so on, so each one works with a freshly built
// ClaudeCLI.
ClaudeUpdater::ClaudeUpdater(QObject* parent) : ClaudeUpdater([] { return ClaudeCLI::live(); }, parent) {}

ClaudeUpdater::ClaudeUpdater(CLIFactory cliFactory, QObject* parent)
    : QObject(parent), m_cliFactory(std::move(cliFactory))
{
}

void ClaudeUpdater::setAlert(const std::optional<UpdateAlert>& alert)
{
    // No equality test here: assigning the same alert again still notifies, unlike the other
    // setters.
    m_alert = alert;
    emit alertChanged();
}

void ClaudeUpdater::setCurrentVersion(const std::optional<ClaudeVersion>& v)
{
    if (m_currentVersion == v) return;
    m_currentVersion = v;
    emit currentVersionChanged();
}

void ClaudeUpdater::setBusy(bool busy)
{
    if (m_isBusy == busy) return;
    m_isBusy = busy;
    emit isBusyChanged();
}

void ClaudeUpdater::raise(const QString& title, const QString& message, std::function<void()> update)
{
    // A new id every time, so two alerts with the same text can still be told apart.
    setAlert(UpdateAlert{QUuid::createUuid(), title, message, std::move(update)});
}

QFuture<void> ClaudeUpdater::refreshVersion()
{
    const ClaudeCLI cli = m_cliFactory();
    // The promise is dropped (and its future cancelled) if the updater goes first.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    whenFinished(cli.run({cli.path(), QStringLiteral("--version")}), this, [this, promise](const FutureOutcome<CommandResult>& r) {
        // A failed or cancelled run reads as no version and clears the known one.
        setCurrentVersion(r ? ClaudeVersion::parse(r->stdout_) : std::nullopt);
        promise->finish();
    });
    return done;
}

void ClaudeUpdater::check(bool announceUpToDate)
{
    if (m_isBusy) return;
    const ClaudeCLI cli = m_cliFactory();
    // Without a slash, the path is the bare fallback name, which means no executable was found. An
    // automatic check stays silent in that case.
    if (!cli.path().contains(u'/')) {
        if (announceUpToDate)
            raise(QStringLiteral("Claude Code not found"), QStringLiteral("Couldn't find the claude CLI on this computer."));
        return;
    }
    setBusy(true);
    whenFinished(cli.run({cli.path(), QStringLiteral("--version")}), this, [this, cli, announceUpToDate](const FutureOutcome<CommandResult>& v) {
        const auto installed = v ? ClaudeVersion::parse(v->stdout_) : std::nullopt;
        // Starts only after the version read has finished, so the two commands never overlap. A
        // nonzero npm exit counts as no latest version.
        whenFinished(cli.run({QStringLiteral("npm"), QStringLiteral("view"), QString::fromLatin1(kPackage), QStringLiteral("version")}),
            this, [this, cli, announceUpToDate, installed](const FutureOutcome<CommandResult>& npm) {
                const auto latest = npm && npm->code == 0 ? ClaudeVersion::parse(npm->stdout_) : std::nullopt;
                setCurrentVersion(installed);
                // Busy is cleared before decide, so an offered update can start runUpdate at once.
                setBusy(false);
                decide(cli, announceUpToDate, installed, latest);
            });
    });
}

void ClaudeUpdater::decide(const ClaudeCLI& cli, bool announce, const std::optional<ClaudeVersion>& installed,
                           const std::optional<ClaudeVersion>& latest)
{
    if (!latest) {
        if (announce) raise(QStringLiteral("Couldn't check for updates"), QStringLiteral("Network or npm unavailable."));
        return;
    }
    // An update is offered only when both versions are known and the installed one is strictly
    // older. The comparison goes number by number, so 1.2.3 is older than 1.10.0. The offer is
    // raised even when the check was automatic.
    if (installed && *installed < *latest) {
        // The alert's closure may run after this updater is gone; the QPointer then makes it do
        // nothing.
        QPointer<ClaudeUpdater> self(this);
        raise(QStringLiteral("Claude Code ") + latest->description() + QStringLiteral(" is available"),
              QStringLiteral("You have ") + installed->description() + QStringLiteral(". Update now?"),
              [self, cli] {
                  if (self) self->runUpdate(cli);
              });
        return;
    }
    if (!announce) return;
    if (!installed) {
        // npm answered but the installed program did not say its version.
        raise(QStringLiteral("Couldn't check for updates"),
              QStringLiteral("Couldn't read the installed Claude Code version."));
        return;
    }
    raise(QStringLiteral("You're up to date"), QStringLiteral("Claude Code ") + installed->description() + u'.');
}

void ClaudeUpdater::runUpdate(const ClaudeCLI& cli)
{
    if (m_isBusy) return;
    setBusy(true);
    // The version the check that offered this update read.
    const std::optional<ClaudeVersion> before = m_currentVersion;
    whenFinished(cli.update(), this, [this, cli, before](const FutureOutcome<ClaudeCLI::UpdateResult>& outcome) {
        // A future that ends without a value becomes a failure with a fixed message.
        ClaudeCLI::UpdateResult result =
            outcome.value_or(std::unexpected(UpdateError{QStringLiteral("The update did not finish.")}));
        // A command that exits 0 without installing anything is no update.
        if (result && before && result->version && *result->version == *before) {
            QString message = QStringLiteral("The update did not change Claude Code (still %1).").arg(before->description());
            const QString output = result->errorOutput.trimmed();
            if (!output.isEmpty())
                message += QStringLiteral("\n\n") + output;
            result = std::unexpected(UpdateError{message});
        }
        // The version is read once more for the displayed current version, whatever the outcome.
        whenFinished(cli.run({cli.path(), QStringLiteral("--version")}), this, [this, cli, result](const FutureOutcome<CommandResult>& v) {
            setCurrentVersion(v ? ClaudeVersion::parse(v->stdout_) : std::nullopt);
            setBusy(false);
            if (result) {
                const QString version = result->version ? result->version->description() : QStringLiteral("up to date");
                raise(QStringLiteral("Updated"), QStringLiteral("Claude Code is now ") + version + u'.');
                return;
            }
            // The suggested manual command follows the same npm-or-not test that update() uses.
            const QString manual = isNpmInstall(cli) ? QStringLiteral("npm install -g @anthropic-ai/claude-code")
                                                     : QStringLiteral("claude update");
            raise(QStringLiteral("Update failed"),
                  result.error().message + QStringLiteral("\n\nRun manually in a terminal:\n") + manual);
        });
    });
}
