// Runs one assistant job with the application's controllers in a process of
// its own, so a test can run it as another local user. Arguments are
// key=value pairs:
//   mode      ingest | compose | query
//   home      the home folder (set before anything reads it, with the
//             XDG folders in it)
//   runtime   the user's runtime folder
//   claude    the program the job runs
//   env       a file of KEY=VALUE lines: the job's environment
//   text      the ingest's note, the compose instruction or the question;
//             "@TTY@" in it becomes this process's terminal (see ctty)
//   vault     the notes vault; capture (ingest) the capture's name
//   tmp       the ingest's temporary root; outbox the compose job's outbox
//   cache     the compose/query job's email cache folder
//   ctty=1    first becomes the leader of a session of its own whose
//             controlling terminal is a new pseudo-terminal, and afterwards
//             reports whether anything was typed into it
// The outcome is one JSON object on standard output.
#include "assistant/IvraComposeController.h"
#include "assistant/IvraIngestController.h"
#include "assistant/IvraQueryController.h"
#include "assistant/LiveIvraRunner.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void finish(QJsonObject out, int ttyFd)
{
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
    auto runner = std::make_shared<LiveIvraRunner>();
    auto resolve = [claude] { return claude; };
    // Far more than a job needs, even on a busy machine.
    const std::chrono::seconds timeout(600);

    std::unique_ptr<QObject> controller;
    if (mode == QLatin1String("ingest")) {
        auto c = std::make_unique<IvraIngestController>(runner, resolve, env, GitRunner::live(), timeout);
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
                       finish({{"ok", r.has_value()}, {"text", r.value_or(QString())}, {"folder", folder},
                               {"error", r ? QString() : IvraComposeController::errorName(r.error())}},
                              ttyFd);
                   });
        controller = std::move(c);
    } else if (mode == QLatin1String("query")) {
        auto c = std::make_unique<IvraQueryController>(runner, resolve, env, timeout);
        c->query(text, vault, std::nullopt, std::nullopt, [](const QString&) {},
                 [ttyFd](bool ok, const QStringList&, const std::optional<QString>& error, const std::optional<QString>&) {
                     finish({{"ok", ok}, {"error", error.value_or(QString())}}, ttyFd);
                 });
        controller = std::move(c);
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    return app.exec();
}
