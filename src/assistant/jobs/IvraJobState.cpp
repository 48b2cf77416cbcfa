#include "assistant/jobs/IvraJobState.h"

#include "platform/JsonNumbers.h"
#include "platform/OpenBeneath.h"
#include "platform/Paths.h"
#include "platform/RemoveTree.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Larger files are no settings or credentials the job needs.
constexpr qint64 kMaxCopied = 64 << 20;
constexpr qint64 kMaxCredentials = 1 << 20;

// The user's own file, links followed: none when it is no regular file or
// holds more than `limit` bytes.
std::optional<QByteArray> readPlain(const QString& path, qint64 limit)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto out = OpenBeneath::readDescriptor(fd, limit);
    ::close(fd);
    return out;
}

bool makeFolder(const QString& path) { return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0; }

bool sameShape(const QJsonValue& a, const QJsonValue& b)
{
    if (a.type() != b.type()) return false;
    if (a.isObject()) {
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        if (x.keys() != y.keys()) return false;
        for (auto it = x.begin(); it != x.end(); ++it)
            if (!sameShape(it.value(), y.value(it.key()))) return false;
        return true;
    }
    if (a.isArray()) {
        // Scopes and the like: a list of plain values.
        const QJsonArray y = b.toArray();
        return std::all_of(y.begin(), y.end(), [](const QJsonValue& v) { return !v.isObject() && !v.isArray(); });
    }
    return true;
}

// The user's settings with every hook off. Inside the sandbox a hook cannot
// reach what it serves, and a failing Stop hook makes the program go on,
// turn after turn. The key also turns off the hooks of the working folder's
// own settings (a vault's), unless those set it back. A file that is no JSON
// object (the program ignores it too) gives a copy with only the key.
QByteArray settingsWithoutHooks(const std::optional<QByteArray>& settings)
{
    QJsonObject object;
    if (settings) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(*settings, &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) object = document.object();
    }
    object.insert(QStringLiteral("disableAllHooks"), true);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<qint64> expiry(const QJsonObject& credentials)
{
    return JsonNumbers::integer(credentials.value(QStringLiteral("claudeAiOauth")).toObject().value(QStringLiteral("expiresAt")));
}

} // namespace

std::optional<QString> IvraJobState::jobsFolder() { return Paths::privateRuntimeFolder(QStringLiteral("corvanta-jobs")); }

std::expected<std::unique_ptr<IvraJobState>, QString> IvraJobState::make(const IvraEnvironment& env)
{
    const auto jobs = jobsFolder();
    if (!jobs)
        return std::unexpected(QStringLiteral("no private folder for the job: %1 cannot be made or is not this user's own")
                                   .arg(Paths::runtimeFolderPath(QStringLiteral("corvanta-jobs"))));
    std::unique_ptr<IvraJobState> state(new IvraJobState);
    for (int attempt = 0;; ++attempt) {
        const QString name = QStringLiteral("job-%1-%2")
                                 .arg(::getpid())
                                 .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
        if (makeFolder(*jobs + u'/' + name)) {
            state->m_folder = *jobs + u'/' + name;
            break;
        }
        if (errno != EEXIST || attempt > 8) return std::unexpected(QStringLiteral("cannot make the job's folder"));
    }
    state->m_finished = false;
    if (!makeFolder(state->home()) || !makeFolder(state->home() + QStringLiteral("/.claude"))
        || !makeFolder(state->proxyFolder()))
        return std::unexpected(QStringLiteral("cannot make the job's folder"));

    const QString home = env.value(QStringLiteral("HOME"), QDir::homePath());
    const QString configured = env.value(QStringLiteral("CLAUDE_CONFIG_DIR"));
    const QString config = configured.isEmpty() ? home + QStringLiteral("/.claude") : configured;
    const QString copyConfig = state->home() + QStringLiteral("/.claude");
    // With its own configuration folder the program keeps .claude.json there.
    const QString global = configured.isEmpty() ? home + QStringLiteral("/.claude.json") : config + QStringLiteral("/.claude.json");
    const QString copyGlobal = configured.isEmpty() ? state->home() + QStringLiteral("/.claude.json")
                                                    : copyConfig + QStringLiteral("/.claude.json");
    state->m_realCredentials = config + QStringLiteral("/.credentials.json");
    // Written even when the user has none.
    if (!Paths::writeAtomically(copyConfig + QStringLiteral("/settings.json"),
                                settingsWithoutHooks(readPlain(config + QStringLiteral("/settings.json"), kMaxCopied)),
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return std::unexpected(QStringLiteral("cannot copy ") + config + QStringLiteral("/settings.json"));
    const std::pair<QString, QString> copies[] = {
        {state->m_realCredentials, copyConfig + QStringLiteral("/.credentials.json")},
        {global, copyGlobal},
    };
    for (const auto& [from, to] : copies) {
        // The user's own files, links included.
        const auto data = readPlain(from, kMaxCopied);
        if (!data) continue;
        if (!Paths::writeAtomically(to, *data, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return std::unexpected(QStringLiteral("cannot copy ") + from);
        if (from == state->m_realCredentials) state->m_credentialsAtStart = *data;
    }
    return state;
}

IvraJobState::~IvraJobState() { finish(); }

bool IvraJobState::isRefreshOf(const QByteArray& copy, const QByteArray& real)
{
    if (copy == real) return false;
    QJsonParseError e1, e2;
    const QJsonDocument c = QJsonDocument::fromJson(copy, &e1);
    const QJsonDocument r = QJsonDocument::fromJson(real, &e2);
    if (e1.error != QJsonParseError::NoError || e2.error != QJsonParseError::NoError || !c.isObject() || !r.isObject())
        return false;
    if (!sameShape(r.object(), c.object())) return false;
    const auto later = expiry(c.object());
    const auto now = expiry(r.object());
    return later && now && *later > *now;
}

void IvraJobState::finish()
{
    if (m_finished || m_folder.isEmpty()) return;
    m_finished = true;
    if (!m_credentialsAtStart.isEmpty()) {
        // The job's copy: links, pipes and the like there are not followed.
        const auto copy = OpenBeneath::readFile(home(), ".claude/.credentials.json", kMaxCredentials);
        if (copy && *copy != m_credentialsAtStart) {
            // One job at a time: two jobs ending together would both compare
            // with the same real file, and the older renewal could land last.
            static std::mutex takeBack;
            const std::lock_guard lock(takeBack);
            const auto real = readPlain(m_realCredentials, kMaxCredentials);
            if (real && isRefreshOf(*copy, *real))
                (void)Paths::writeAtomically(Paths::canonical(m_realCredentials), *copy,
                                             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
    }
    removeTree(m_folder);
}

void IvraJobState::removeTree(const QString& path) { RemoveTree::remove(path); }

QFuture<void> IvraJobState::removeLeftovers()
{
    return QtConcurrent::run([] {
        const auto jobs = jobsFolder();
        if (!jobs) return;
        const QStringList names =
            QDir(*jobs).entryList({QStringLiteral("job-*")}, QDir::AllEntries | QDir::Hidden | QDir::System);
        for (const QString& name : names) {
            bool ok = false;
            const qint64 pid = name.section(u'-', 1, 1).toLongLong(&ok);
            if (!ok || pid <= 0 || pid == ::getpid()) continue;
            // The process that made it is gone, and with it every process of its jobs.
            if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) removeTree(*jobs + u'/' + name);
        }
    });
}
