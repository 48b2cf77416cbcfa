/*
 * Fills npx's cache for one package by running `npx -y --package=<spec> -- true` in a process
 * group of its own, and reports the outcome once through a callback. install() wires up the
 * process's stderr, start-failure and exit signals and a single-shot timer, all of which lead to
 * finish(). finish() detaches from the process, kills the whole group if anything still runs,
 * frees the timer and the process, and calls the stored callback at most once. Failure texts come
 * from the last 8 KiB of stderr, with npm's own error lines preferred. The static helpers work out
 * npx's folder for a package and check its installed manifest without running anything.
 */
#include "platform/NpxPackage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace {

// Only this many trailing stderr bytes are kept: enough for npm's closing error lines, without
// growing without limit.
constexpr qsizetype kErrTail = 8192;

// Whole minutes first, then whole seconds, else milliseconds: 120000 gives "2 minutes", 90000
// gives "90 seconds", 1500 gives "1500 ms".
QString durationText(int ms)
{
    if (ms % 60000 == 0) return ms == 60000 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(ms / 60000);
    if (ms % 1000 == 0) return ms == 1000 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

// npm's own error lines say what went wrong; its notices (a newer npm, the
// log file) do not.
QString failureDetail(const QByteArray& stderrTail)
{
    QStringList errors;
    QString last;
    for (const QString& raw : QString::fromUtf8(stderrTail).split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        if (line.startsWith(u"npm error ") || line.startsWith(u"npm ERR! ")) {
            // Searching from index 4 skips "npm " and finds the space after "error" or "ERR!", so
            // "npm error code E404" yields "code E404".
            const QString text = line.mid(line.indexOf(u' ', 4) + 1).trimmed();
            if (!text.isEmpty() && !text.startsWith(u"A complete log of this run")) errors.append(text);
        } else if (!line.startsWith(u"npm notice") && !line.startsWith(u"npm warn")) {
            // Only the last other line is kept. It is used when npm printed no error lines, for
            // example a shell reporting a missing command.
            last = line;
        }
    }
    QString detail = errors.isEmpty() ? last : errors.join(QStringLiteral("; "));
    // Cut to 400 characters plus an ellipsis, so the message stays readable.
    if (detail.size() > 400) detail = detail.left(400) + u'\u2026';
    return detail;
}

} // namespace

NpxPackage::NpxPackage(QString package, QObject* parent)
    : QObject(parent)
    , m_package(std::move(package))
{
}

NpxPackage::~NpxPackage()
{
    if (!m_process) return;
    // Disconnected first, so the exit handler neither runs against an object being destroyed nor
    // calls the callback.
    m_process->disconnect(this);
    killGroup();
    m_process->waitForFinished(5000);
}

QString NpxPackage::cacheFolder(const QString& package, const QProcessEnvironment& environment)
{
    // npm takes its settings from npm_config_* in any letter case.
    QString cache;
    // Keys are matched in any letter case, and a variable that is set but empty is skipped.
    for (const QString& key : environment.keys()) {
        if (key.compare(u"npm_config_cache", Qt::CaseInsensitive) == 0 && !environment.value(key).isEmpty()) {
            cache = environment.value(key);
            break;
        }
    }
    if (cache.isEmpty()) {
        // HOME comes from the given environment, the one the child will see; this process's home
        // is used only when it lacks HOME.
        const QString home = environment.value(QStringLiteral("HOME"), QDir::homePath());
        cache = home + QStringLiteral("/.npm");
    }
    // npx names the folder of a run after the packages it was asked for.
    const QByteArray key = QCryptographicHash::hash(package.toUtf8(), QCryptographicHash::Sha512).toHex().left(16);
    return cache + QStringLiteral("/_npx/") + QString::fromLatin1(key);
}

bool NpxPackage::isCached(const QString& package, const QProcessEnvironment& environment)
{
    const qsizetype at = package.lastIndexOf(u'@');
    if (at <= 0) return false;
    const QString name = package.left(at);
    const QString version = package.mid(at + 1);
    QFile manifest(cacheFolder(package, environment) + QStringLiteral("/node_modules/") + name + QStringLiteral("/package.json"));
    if (!manifest.open(QIODevice::ReadOnly)) return false;
    // Reads at most 1 MiB. An unreadable or non-object manifest gives empty strings, which never
    // match.
    const QJsonObject o = QJsonDocument::fromJson(manifest.read(1 << 20)).object();
    return o.value(u"name").toString() == name && o.value(u"version").toString() == version;
}

qint64 NpxPackage::processId() const
{
    // The same value as the child's pid, because setpgid(0, 0) makes the child the leader of its
    // own group.
    return m_process ? m_pgid : 0;
}

void NpxPackage::install(const QString& workingDirectory, const QProcessEnvironment& environment, int timeoutMs,
                         std::function<void(std::expected<void, QString>)> done)
{
    // A second install while one runs is ignored, and its callback is never called.
    if (m_process) return;
    m_done = std::move(done);
    m_errTail.clear();
    m_process = new QProcess(this);
    // env looks npx up on the PATH of the environment set below.
    m_process->setProgram(QStringLiteral("/usr/bin/env"));
    // The command after "--" only runs once npx has the package in place.
    m_process->setArguments({QStringLiteral("npx"), QStringLiteral("-y"), QStringLiteral("--package=") + m_package,
                             QStringLiteral("--"), QStringLiteral("true")});
    if (!workingDirectory.isEmpty()) m_process->setWorkingDirectory(workingDirectory);
    m_process->setProcessEnvironment(environment);
    // No input, so npx cannot wait on a prompt; its output is thrown away and only stderr is read.
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child before exec, putting npx and everything it starts in a new group, so
    // killGroup can end them together.
    m_process->setChildProcessModifier([] { ::setpgid(0, 0); });
    connect(m_process, &QProcess::readyReadStandardError, this, [this] {
        m_errTail.append(m_process->readAllStandardError());
        if (m_errTail.size() > kErrTail) m_errTail = m_errTail.right(kErrTail);
    });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Crashes and ordinary exits also arrive through finished, which reports them.
        if (error != QProcess::FailedToStart) return;
        finish(std::unexpected(QStringLiteral("Installing %1 with npx failed: %2").arg(m_package, m_process->errorString())));
    });
    connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        m_errTail.append(m_process->readAllStandardError());
        // Whatever the run left behind goes with it.
        killGroup();
        if (status == QProcess::NormalExit && code == 0) {
            finish({});
            return;
        }
        QString detail = failureDetail(m_errTail);
        if (detail.isEmpty())
            detail = status == QProcess::CrashExit ? QStringLiteral("npx was killed") : QStringLiteral("npx exited with code %1").arg(code);
        finish(std::unexpected(QStringLiteral("Installing %1 with npx failed: %2").arg(m_package, detail)));
    });
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this, timeoutMs] {
        finish(std::unexpected(QStringLiteral("Installing %1 with npx did not finish within %2")
                                   .arg(m_package, durationText(timeoutMs))));
    });
    m_process->start();
    if (!m_process) return; // failed to start, already reported
    // Recorded only after a start. While it is 0, killGroup sends nothing, since kill with pid 0
    // would target this process's own group.
    m_pgid = m_process->processId();
    m_timer->start(timeoutMs);
}

void NpxPackage::cancel()
{
    if (!m_process) return;
    // Dropped before finish, so a cancelled install calls no one.
    m_done = nullptr;
    finish(std::unexpected(QStringLiteral("cancelled")));
}

void NpxPackage::killGroup()
{
    // A negative pid signals every process in the group.
    if (m_pgid > 0) ::kill(static_cast<pid_t>(-m_pgid), SIGKILL);
}

void NpxPackage::finish(std::expected<void, QString> result)
{
    if (!m_process) return;
    // Cleared first, so a signal handler reentering finish during the kill or the wait sees no
    // process and returns, and isRunning() turns false at once.
    QProcess* process = std::exchange(m_process, nullptr);
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        killGroup();
        // Killed outright, so reaping it takes no time worth a callback.
        process->waitForFinished(2000);
    }
    // deleteLater, not delete, because finish may be running inside one of the process's own
    // signal handlers.
    process->deleteLater();
    m_pgid = 0;
    delete std::exchange(m_timer, nullptr);
    // Taken out before the call, so a callback that starts a new install gets a fresh m_done.
    if (auto done = std::exchange(m_done, nullptr)) done(std::move(result));
}
