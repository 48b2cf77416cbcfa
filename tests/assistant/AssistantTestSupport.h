#pragma once

#include "common/TestSupport.h"
#include "assistant/jobs/IvraRunning.h"
#include "assistant/jobs/LiveIvraRunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QTest>

#include <csignal>
#include <initializer_list>
#include <optional>
#include <utility>
#include <unistd.h>

// Shared by the assistant suites: the fake claude program in print mode, and
// the job relay the jobs run under.
namespace AssistantTestSupport {

// Every file below a folder, hidden ones too, by path relative to it.
inline QMap<QString, QByteArray> snapshot(const QString& dir)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(dir).relativeFilePath(path), TestSupport::readFile(path));
    }
    return out;
}

inline QString fakeClaude() { return TestSupport::fakesDir() + QStringLiteral("/claude"); }

inline QString stream(const QString& name)
{
    return TestSupport::fakesDir() + QStringLiteral("/claude-streams/") + name;
}

// Confined jobs rebuild their environment and see only what they need: the
// fake's variables go in, with the test files they name read-only. What the
// fake writes (its dump, log, pids) reaches the test only below the real
// ~/.claude, where the suites put it; a path elsewhere stays out of reach.
// Installed in every suite that includes this header, before its first test.
inline IvraTestPassage fakePassage(const IvraEnvironment& env)
{
    IvraTestPassage passage;
    const QString state = QDir::homePath() + QStringLiteral("/.claude/");
    for (auto it = env.cbegin(); it != env.cend(); ++it) {
        const QString& key = it.key();
        if (!key.startsWith(QLatin1String("FAKE_"))) continue;
        passage.variables.insert(key, it.value());
        const QString& value = it.value();
        if (!value.startsWith(u'/')) continue;
        const bool written = key == QLatin1String("FAKE_CLAUDE_DUMP") || key == QLatin1String("FAKE_CLAUDE_LOG")
            || key == QLatin1String("FAKE_CLAUDE_PIDS") || key == QLatin1String("FAKE_CLAUDE_MCP_OUT");
        if (!written) {
            if (QFileInfo::exists(value)) passage.readable << value;
        } else if (value.startsWith(state)) {
            if (key == QLatin1String("FAKE_CLAUDE_DUMP")) {
                QDir().mkpath(value);
            } else {
                QDir().mkpath(QFileInfo(value).absolutePath());
                QFile file(value);
                if (file.open(QIODevice::Append)) file.close();
            }
            passage.writable << value;
        }
    }
    return passage;
}
using TestSupport::jobRelay;
inline const bool fakePassageInstalled = [] {
    LiveIvraRunner::setTestPassage(fakePassage);
    LiveIvraRunner::setTestRelay(jobRelay());
    return true;
}();

// The smallest environment the fake needs, plus the given variables.
inline IvraEnvironment jobEnv(const IvraEnvironment& extra = {})
{
    IvraEnvironment env{{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                        {QStringLiteral("HOME"), QDir::homePath()}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) env.insert(it.key(), it.value());
    return env;
}

// A fresh folder for the fake's dump. Jobs with file tools are confined, and
// the program's own state folder is one of the few places they can write.
inline QString dumpDir()
{
    static int n = 0;
    return QDir::homePath() + QStringLiteral("/.claude/dump-%1-%2").arg(::getpid()).arg(++n);
}

// Settings with a Stop hook that fails, as one that cannot reach what it
// serves from inside a job does: the program takes its status 2 for "go on"
// and asks the model again. The model key shows whether the rest was read.
inline QByteArray failingStopHookSettings()
{
    return R"({"model":"claude-sonnet-4-5","hooks":{"Stop":[{"hooks":[{"type":"command",)"
           R"("command":"echo cannot write its log >&2; exit 2"}]}]}})";
}

// A stream file with the vault path put in for "VAULT".
inline QString streamFor(const QString& name, const QString& vault, const QString& dir)
{
    QByteArray data = TestSupport::readFile(stream(name));
    data.replace("VAULT", vault.toUtf8());
    const QString path = dir + u'/' + name;
    TestSupport::writeFile(path, data);
    return path;
}

// Entries of a NUL-separated dump of the fake.
inline QStringList nulList(const QByteArray& data)
{
    QStringList out;
    for (const QByteArray& part : data.split('\0'))
        if (!part.isEmpty()) out << QString::fromUtf8(part);
    return out;
}

// A live process (not a zombie) with this pid.
inline bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray s = stat.readAll();
    const qsizetype close = s.lastIndexOf(')');
    return close >= 0 && close + 2 < s.size() && s.at(close + 2) != 'Z' && s.at(close + 2) != 'X';
}

// Ends every run at once as the live runner ends a faulty one: the fault,
// then the exit with the status, both from within run.
class FaultRunner : public IvraRunning {
public:
    FaultRunner(IvraFault fault, int status)
        : m_fault(std::move(fault))
        , m_status(status)
    {
    }
    std::shared_ptr<IvraProcessHandle> run(const QString&, const QStringList&, const QString&, const IvraEnvironment&,
                                           std::function<void(const QString&)>, std::function<void(int)> onExit,
                                           const IvraRunOptions& options) override
    {
        ++runs;
        if (options.onFault) options.onFault(m_fault);
        if (onExit) onExit(m_status);
        return std::make_shared<IvraProcessHandle>();
    }
    int runs = 0;

private:
    IvraFault m_fault;
    int m_status;
};

// The faults a job can end with, each with the status its exit then has and
// the error text the suite's controller gives for it ("%1": the reason).
inline void addFaultRows(const QString& setupText, const QString& outputText)
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected");
    const QString folder =
        QStringLiteral("no private folder for the job: /run/user/1000/corvanta-jobs cannot be made or is not this user's own");
    const auto text = [](const QString& pattern, const QString& reason) {
        return pattern.contains(QLatin1String("%1")) ? pattern.arg(reason) : pattern;
    };
    QTest::newRow("its sandbox could not be set up")
        << int(IvraFault::Kind::setup) << folder << 127 << text(setupText, folder);
    const IvraFault missing = IvraFault::notStarted(QStringLiteral("not found on the search path"));
    QTest::newRow("its program could not start")
        << int(missing.kind) << missing.reason << 127 << text(setupText, missing.reason);
    const IvraFault line = IvraFault::longLine();
    QTest::newRow("a line over the bound") << int(line.kind) << line.reason << 143 << text(outputText, line.reason);
}
inline IvraFault faultOf(int kind, const QString& reason) { return IvraFault{IvraFault::Kind(kind), reason}; }

// Processes whose command line mentions the marker.
inline QList<qint64> processesMentioning(const QByteArray& marker)
{
    QList<qint64> out;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok || pid == ::getpid()) continue;
        QFile env(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!env.open(QIODevice::ReadOnly)) continue;
        if (env.readAll().contains(marker) && processAlive(pid)) out << pid;
    }
    return out;
}

// Environment variables set for a test's span, as they were afterwards.
class EnvironmentFor {
public:
    EnvironmentFor(std::initializer_list<std::pair<const char*, QByteArray>> values)
    {
        for (const auto& [name, value] : values) {
            m_saved.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
            qputenv(name, value);
        }
    }
    ~EnvironmentFor()
    {
        for (const auto& [name, value] : m_saved) {
            if (value) qputenv(name, *value);
            else qunsetenv(name);
        }
    }

private:
    QList<std::pair<const char*, std::optional<QByteArray>>> m_saved;
};

} // namespace AssistantTestSupport
