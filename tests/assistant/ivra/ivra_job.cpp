// Runs one assistant job with the application's controllers in a process of
// its own, so a test can run it as another local user. Arguments are
// key=value pairs:
//   mode      ingest | compose | query | control (a screen control task on
//             a stand-in desktop, granted, in the vault)
//   home      the home folder (set before anything reads it, with the
//             XDG folders in it)
//   runtime   the user's runtime folder
//   claude    the program the job runs
//   env       a file of KEY=VALUE lines: the job's environment
//   text      the ingest's note, the compose instruction, the question or
//             the task;
//             "@TTY@" in it becomes this process's terminal (see ctty)
//   vault     the notes vault; capture (ingest) the capture's name
//   tmp       the ingest's temporary root; outbox the compose job's outbox
//   cache     the compose/query job's email cache folder
//   ctty=1    first becomes the leader of a session of its own whose
//             controlling terminal is a new pseudo-terminal, and afterwards
//             reports whether anything was typed into it
//   keys      a token: keys planted in this user's keyrings for the job to
//             look for (common/PlantedKeys.h), removed at the end
//   timeout   the ingest's or question's time-out in seconds (600: far more
//             than a job needs, even on a busy machine)
//   watch     a word in the command lines of the job's processes: reports
//             "cancelToExitMs" (-1 without a cancel) and "survivors", those
//             of them still there when the exit was reported
//   killgrace the runner's grace in ms between ending a cancelled job and
//             killing what is left of it (the runner's own default without)
// Clean-up under jobs that are still running (mode):
//   discard-swap  composes `tries` drafts, discards each once its job has
//             begun ("swapping" in its folder), composes the first id again
//             at once, and reports whether that new folder outlived the old
//             jobs' clean-up ("reusedKept") and what the outbox held then
//   quit-swap  proposes `tries` ingests and, once every job has begun, runs
//             the quit stage of ingests with a deadline of `deadline` ms
//   prune     the launch's clean-up of ingests an earlier run left
// The outcome is one JSON object on standard output, with "rssGrowthKiB"
// (resident memory at the end less at the start), "peakGrowthKiB" (the
// most it held less the most before the job) and "latenessMs" (how late a
// timer of the main thread ran at worst), and "answer": the text of the
// program's messages.
#include "assistant/control/ControlGrants.h"
#include "assistant/control/ControlTestSupport.h"
#include "assistant/ivra/IvraComposeController.h"
#include "assistant/ivra/IvraControlController.h"
#include "assistant/ivra/IvraIngestController.h"
#include "assistant/ivra/IvraQueryController.h"
#include "assistant/jobs/LiveIvraRunner.h"
#include "assistant/control/MacControlMCPServer.h"
#include "common/MainThreadLateness.h"
#include "common/PlantedKeys.h"
#include "platform/UserDefaults.h"
#include "common/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

QList<long> g_plantedKeys;

// The command lines of other processes that hold the word.
QJsonArray processesNamed(const QByteArray& word)
{
    QJsonArray out;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok || pid == ::getpid()) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        QByteArray line = cmdline.readAll();
        if (!line.contains(word)) continue;
        line.replace('\0', ' ');
        out.append(QStringLiteral("%1 %2").arg(pid).arg(QString::fromUtf8(line.left(200))));
    }
    return out;
}

// The text blocks of a stream-json "assistant" line.
QString messageText(const QString& line)
{
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    if (o.value(QStringLiteral("type")).toString() != QLatin1String("assistant")) return QString();
    QString text;
    for (const QJsonValue& block : o.value(QStringLiteral("message")).toObject().value(QStringLiteral("content")).toArray())
        if (block.toObject().value(QStringLiteral("type")).toString() == QLatin1String("text"))
            text += block.toObject().value(QStringLiteral("text")).toString();
    return text;
}

// The application's runner, watched from outside: when the job was
// cancelled, what of it was left when its exit came, and what it answered.
class WatchedRunner : public IvraRunning {
public:
    WatchedRunner(QByteArray word, std::optional<int> killGraceMs)
        : m_live(killGraceMs ? LiveIvraRunner(*killGraceMs) : LiveIvraRunner())
        , m_word(std::move(word))
    {
        m_clock.start();
    }

    std::shared_ptr<IvraProcessHandle> run(const QString& executable, const QStringList& args, const QString& cwd,
                                           const IvraEnvironment& env, std::function<void(const QString&)> onLine,
                                           std::function<void(int)> onExit, const IvraRunOptions& options) override
    {
        auto handle = m_live.run(
            executable, args, cwd, env,
            [this, onLine = std::move(onLine)](const QString& line) {
                m_answer += messageText(line);
                if (onLine) onLine(line);
            },
            [this, onExit = std::move(onExit)](int status) {
                if (!m_word.isEmpty()) m_survivors = processesNamed(m_word);
                if (m_cancelAt >= 0) m_cancelToExit = m_clock.elapsed() - m_cancelAt;
                onExit(status);
            },
            options);
        return std::make_shared<IvraProcessHandle>([this, handle] {
            if (m_cancelAt < 0) m_cancelAt = m_clock.elapsed();
            handle->cancel();
        });
    }

    void addTo(QJsonObject& out) const
    {
        out.insert(QStringLiteral("cancelToExitMs"), m_cancelToExit);
        out.insert(QStringLiteral("survivors"), m_survivors);
        out.insert(QStringLiteral("answer"), m_answer);
    }

private:
    LiveIvraRunner m_live;
    QByteArray m_word;
    QElapsedTimer m_clock;
    qint64 m_cancelAt = -1;
    qint64 m_cancelToExit = -1;
    QJsonArray m_survivors;
    QString m_answer;
};

qint64 g_rssAtStart = -1;
qint64 g_peakAtStart = -1;
qint64 g_lateness = 0;
std::shared_ptr<WatchedRunner> g_runner;

void finish(QJsonObject out, int ttyFd)
{
    out.insert(QStringLiteral("rssGrowthKiB"), TestSupport::statusKiB("VmRSS") - g_rssAtStart);
    out.insert(QStringLiteral("peakGrowthKiB"), TestSupport::statusKiB("VmHWM") - g_peakAtStart);
    out.insert(QStringLiteral("latenessMs"), g_lateness);
    if (g_runner) g_runner->addTo(out);
    PlantedKeys::remove(g_plantedKeys);
    if (ttyFd >= 0) {
        // Typed input waits in the terminal's input queue, line by line.
        char buf[256];
        const ssize_t n = ::read(ttyFd, buf, sizeof buf);
        out.insert(QStringLiteral("typed"), n > 0 ? QString::fromLatin1(buf, int(n)) : QString());
    }
    const QByteArray line = QJsonDocument(out).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

// Calls `then` once `ready` holds, looking every 20 ms.
void whenReady(QObject* context, std::function<bool()> ready, std::function<void()> then)
{
    auto* timer = new QTimer(context);
    QObject::connect(timer, &QTimer::timeout, context, [timer, ready = std::move(ready), then = std::move(then)] {
        if (!ready()) return;
        timer->stop();
        timer->deleteLater();
        then();
    });
    timer->start(20);
}

std::unique_ptr<QObject> discardSwap(const QMap<QString, QString>& a, std::shared_ptr<IvraRunning> runner,
                                     std::function<QString()> resolve, const IvraEnvironment& env, const QString& text)
{
    auto c = std::make_unique<IvraComposeController>(runner, resolve, a.value(QStringLiteral("outbox")));
    IvraComposeController* compose = c.get();
    const int tries = a.value(QStringLiteral("tries"), QStringLiteral("1")).toInt();
    const QString cache = a.value(QStringLiteral("cache"));
    auto ended = std::make_shared<int>(0);
    QStringList ids;
    for (int i = 0; i < tries; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        ids << id;
        compose->compose(id, text, cache, env, [ended](const IvraComposeController::Result&) { ++*ended; });
    }
    auto began = [compose](const QString& id) { return QFileInfo::exists(compose->folder(id) + QStringLiteral("/swapping")); };
    auto outbox = [compose] {
        return QDir(compose->baseDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    whenReady(compose, [ids, began] { return std::all_of(ids.cbegin(), ids.cend(), began); },
              [compose, ids, ended, tries, began, outbox, text, cache, env] {
                  for (const QString& id : ids) compose->discard(id);
                  const QString reused = ids.first();
                  auto reusedEnded = std::make_shared<bool>(false);
                  compose->compose(reused, text, cache, env,
                                   [reusedEnded](const IvraComposeController::Result&) { *reusedEnded = true; });
                  // The old jobs have ended and their folders are gone.
                  whenReady(compose,
                            [ended, tries, outbox, began, reused] {
                                return *ended == tries && outbox().size() == 1 && began(reused);
                            },
                            [compose, reused, reusedEnded, outbox] {
                                const QString folder = compose->folder(reused);
                                const bool kept = QFileInfo::exists(folder + QStringLiteral("/swapping"))
                                    && QFileInfo::exists(folder + QStringLiteral("/hostile-report.md"));
                                const QStringList seen = outbox();
                                compose->discard(reused);
                                whenReady(compose, [reusedEnded, outbox] { return *reusedEnded && outbox().isEmpty(); },
                                          [kept, seen] {
                                              finish({{"ok", true}, {"reusedKept", kept}, {"outbox", QJsonArray::fromStringList(seen)}},
                                                     -1);
                                          });
                            });
              });
    return c;
}

std::unique_ptr<QObject> quitSwap(const QMap<QString, QString>& a, std::shared_ptr<IvraRunning> runner,
                                  std::function<QString()> resolve, const IvraEnvironment& env, const QString& text)
{
    auto c = std::make_unique<IvraIngestController>(runner, resolve, env, GitRunner::live(), std::chrono::seconds(120));
    IvraIngestController* ingest = c.get();
    const QString tmp = a.value(QStringLiteral("tmp"));
    ingest->setTemporaryRoot(tmp);
    const int tries = a.value(QStringLiteral("tries"), QStringLiteral("1")).toInt();
    for (int i = 0; i < tries; ++i)
        ingest->propose(a.value(QStringLiteral("capture")), text, a.value(QStringLiteral("vault")),
                        [](const IngestProposal&) {});
    const int deadline = a.value(QStringLiteral("deadline")).toInt();
    auto began = [tmp] {
        int n = 0;
        for (const QString& own : QDir(tmp).entryList({QStringLiteral("corvanta-*")}, QDir::Dirs))
            for (const QString& tree : QDir(tmp + u'/' + own).entryList({QStringLiteral("ivra-*")}, QDir::Dirs))
                n += QFileInfo::exists(tmp + u'/' + own + u'/' + tree + QStringLiteral("/swapping"));
        return n;
    };
    whenReady(ingest, [began, tries] { return began() >= tries; }, [ingest, deadline] {
        ingest->removeAllNow(QDeadlineTimer(deadline));
        finish({{"ok", true}}, -1);
    });
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    QMap<QString, QString> a;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const qsizetype eq = arg.indexOf(u'=');
        if (eq > 0) a.insert(arg.left(eq), arg.mid(eq + 1));
    }
    // The user's own folders, not those of whoever started it.
    const QString home = a.value(QStringLiteral("home"));
    if (!home.isEmpty()) {
        ::setenv("HOME", qPrintable(home), 1);
        ::setenv("XDG_CONFIG_HOME", qPrintable(home + QStringLiteral("/.config")), 1);
        ::setenv("XDG_DATA_HOME", qPrintable(home + QStringLiteral("/.local/share")), 1);
        ::setenv("XDG_CACHE_HOME", qPrintable(home + QStringLiteral("/.cache")), 1);
    }
    if (!a.value(QStringLiteral("runtime")).isEmpty())
        ::setenv("XDG_RUNTIME_DIR", qPrintable(a.value(QStringLiteral("runtime"))), 1);

    int ttyFd = -1;
    QString ttyPath;
    if (a.value(QStringLiteral("ctty")) == QLatin1String("1")) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::setsid() >= 0) {
            ttyPath = QString::fromLocal8Bit(::ptsname(master));
            ttyFd = ::open(::ptsname(master), O_RDWR | O_NONBLOCK);
            if (ttyFd >= 0) ::ioctl(ttyFd, TIOCSCTTY, 0);
        }
    }

    QCoreApplication app(argc, argv);
    LiveIvraRunner::setTestRelay(TestSupport::jobRelay());
    if (!a.value(QStringLiteral("keys")).isEmpty()) {
        const auto keys = PlantedKeys::plant(a.value(QStringLiteral("keys")).toUtf8());
        if (!keys) {
            finish({{"ok", false}, {"error", QStringLiteral("keys: ") + keys.error()}}, ttyFd);
            return 0;
        }
        g_plantedKeys = *keys;
    }
    IvraEnvironment env;
    QFile envFile(a.value(QStringLiteral("env")));
    if (envFile.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : envFile.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0) env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
    }
    const QString claude = a.value(QStringLiteral("claude"));
    const QString mode = a.value(QStringLiteral("mode"));
    QString text = a.value(QStringLiteral("text"));
    text.replace(QStringLiteral("@TTY@"), ttyPath.isEmpty() ? QStringLiteral("none") : ttyPath);
    const QString vault = a.value(QStringLiteral("vault"));
    const QString killGrace = a.value(QStringLiteral("killgrace"));
    auto runner = std::make_shared<WatchedRunner>(a.value(QStringLiteral("watch")).toUtf8(),
                                                  killGrace.isEmpty() ? std::nullopt : std::optional(killGrace.toInt()));
    g_runner = runner;
    auto resolve = [claude] { return claude; };
    const auto timeoutOr = [&a](int seconds) {
        return std::chrono::seconds(a.value(QStringLiteral("timeout"), QString::number(seconds)).toInt());
    };
    g_rssAtStart = TestSupport::statusKiB("VmRSS");
    g_peakAtStart = TestSupport::statusKiB("VmHWM");
    // Lateness without the time the thread stood ready but waited for a
    // core: on a loaded machine that is other processes' time, no stall of
    // ours.
    QElapsedTimer sinceTick;
    qint64 queuedAtTick = MainThreadLateness::runQueueWaitMs();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&sinceTick, &queuedAtTick] {
        const qint64 queued = MainThreadLateness::runQueueWaitMs();
        g_lateness = std::max(g_lateness, sinceTick.restart() - 50 - (queued - queuedAtTick));
        queuedAtTick = queued;
    });
    sinceTick.start();
    tick.start(50);

    // Outlives the controller that uses it.
    std::unique_ptr<MacControlMCPServer> controlServer;
    std::unique_ptr<QObject> controller;
    if (mode == QLatin1String("ingest")) {
        auto c = std::make_unique<IvraIngestController>(runner, resolve, env, GitRunner::live(), timeoutOr(600));
        c->setTemporaryRoot(a.value(QStringLiteral("tmp")));
        c->propose(a.value(QStringLiteral("capture")), text, vault, [ttyFd](const IngestProposal& p) {
            QJsonArray files;
            for (const IngestFileDiff& f : p.files)
                files.append(QJsonObject{{"path", f.path}, {"status", f.status}, {"diff", f.diff}});
            finish({{"ok", p.ok}, {"error", p.error.value_or(QString())}, {"summary", p.summary}, {"files", files}}, ttyFd);
        });
        controller = std::move(c);
    } else if (mode == QLatin1String("compose")) {
        auto c = std::make_unique<IvraComposeController>(runner, resolve, a.value(QStringLiteral("outbox")));
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QString folder = c->folder(id);
        c->compose(id, text, a.value(QStringLiteral("cache")), env,
                   [ttyFd, folder](const IvraComposeController::Result& r) {
                       finish({{"ok", r.has_value()},
                               {"text", r.value_or(QString())},
                               {"folder", folder},
                               {"error", r ? QString() : IvraComposeController::errorName(r.error())},
                               {"reason", r ? QString() : IvraComposeController::failureText(r.error())}},
                              ttyFd);
                   });
        controller = std::move(c);
    } else if (mode == QLatin1String("query")) {
        auto c = std::make_unique<IvraQueryController>(runner, resolve, env, timeoutOr(600));
        c->query(text, vault, std::nullopt, std::nullopt, [](const QString&) {},
                 [ttyFd](bool ok, const QStringList&, const std::optional<QString>& error, const std::optional<QString>&) {
                     finish({{"ok", ok}, {"error", error.value_or(QString())}}, ttyFd);
                 });
        controller = std::move(c);
    } else if (mode == QLatin1String("control")) {
        ControlGrants::setScreenRecording(UserDefaults::standard(), true);
        ControlGrants::setAccessibility(UserDefaults::standard(), true);
        controlServer = std::make_unique<MacControlMCPServer>(
            MacControl(ControlPermissions::granted, std::make_shared<ControlTestSupport::FakeScreenInput>()));
        auto c = std::make_unique<IvraControlController>(runner, controlServer.get(), resolve, env);
        c->setPort(0);
        c->start(QUuid::createUuid(), text, vault.isEmpty() ? std::nullopt : std::optional<QString>(vault), std::nullopt,
                 env, {}, {}, [ttyFd](bool ok, const std::optional<QString>& error) {
                     finish({{"ok", ok}, {"error", error.value_or(QString())}}, ttyFd);
                 });
        controller = std::move(c);
    } else if (mode == QLatin1String("discard-swap")) {
        controller = discardSwap(a, runner, resolve, env, text);
    } else if (mode == QLatin1String("quit-swap")) {
        controller = quitSwap(a, runner, resolve, env, text);
    } else if (mode == QLatin1String("prune")) {
        auto c = std::make_unique<IvraIngestController>(runner, resolve, env);
        c->pruneLeftovers(vault, [] { finish({{"ok", true}}, -1); });
        controller = std::move(c);
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    return app.exec();
}
