// Launch cost of the application state: restoring 50 stored terminal-style
// sessions with 81 backup snapshots in the folder, against an empty launch.
// Git polling runs off the main thread in the application; here git answers
// at once so that only the main thread's own work is timed.

#include "model/AppState.h"
#include "model/SessionBackup.h"
#include "model/SessionStore.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtConcurrent>

#include <algorithm>

namespace {

// Everything one launch needs: the folder, the defaults holding the stored sessions, and the
// options passed to each AppState. The defaults are owned through a unique_ptr because the options
// keep a raw pointer to them.
struct World {
    QString root;
    std::unique_ptr<UserDefaults> defaults;
    AppState::Options options;
};

World makeWorld(const QString& root, int sessions, int snapshots)
{
    World w;
    w.root = root;
    QDir().mkpath(root);
    w.defaults = std::make_unique<UserDefaults>(root + "/defaults.json");
    QList<PersistedSession> list;
    for (int i = 0; i < sessions; ++i) {
        PersistedSession p;
        p.workingDirectory = root + "/projects/p" + QString::number(i);
        p.styleRaw = QStringLiteral("terminal");
        p.customName = QStringLiteral("Session %1").arg(i);
        QDir().mkpath(p.workingDirectory);
        list.append(p);
    }
    // The open list is saved with index 0 selected when there are sessions, and with no selection
    // when the list is empty.
    SessionStore(w.defaults.get()).saveOpen(list, sessions ? std::optional<int>(0) : std::nullopt);
    const QString backups = root + "/backups";
    QDir().mkpath(backups);
    const QDateTime start(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    for (int i = 0; i < snapshots; ++i) {
        // The newest one holds the stored list, as after a normal session.
        const QList<PersistedSession> content = i == snapshots - 1 ? list : list.mid(0, i % std::max(1, sessions));
        // Each name comes from a time one hour further from the fixed start per snapshot and from
        // its index.
        QFile f(backups + "/" + SessionBackup::fileName(start.addSecs(qint64(i) * 3600), quint64(i)));
        f.open(QIODevice::WriteOnly);
        f.write(PersistedSession::encodeList(content));
    }
    w.options.defaults = w.defaults.get();
    w.options.backupDirectory = backups;
    w.options.home = root + "/home";
    // Git fails with status 1 at once, so a launch never waits on a git process.
    w.options.gitRunner = GitRunner{[](const QStringList&, const QString&) {
        return QtFuture::makeReadyFuture(GitCommandResult{1, {}, {}});
    }};
    w.options.defaultChatStyle = [] { return ChatStyle::terminal; };
    return w;
}

// Median milliseconds of creating the state, over several launches.
double timeLaunch(const World& w, int runs, int* restored)
{
    QList<double> times;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        auto state = std::make_unique<AppState>(w.options);
        // Only construction is timed. Counting sessions, destroying the state and flushing
        // deferred deletions all happen after the reading.
        const double ms = double(t.nsecsElapsed()) / 1e6;
        *restored = int(state->sessions().size());
        state.reset();
        // Runs the deferred deletions posted during this run before the next launch starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        times.append(ms);
    }
    std::sort(times.begin(), times.end());
    // Upper median: with 15 runs this is index 7, the 8th fastest.
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    const World empty = makeWorld(tmp.path() + "/empty", 0, 0);
    const World full = makeWorld(tmp.path() + "/full", 50, 81);
    int restoredEmpty = 0, restoredFull = 0;
    // Two discarded runs of each world come first, so the measured ones start warm.
    timeLaunch(empty, 2, &restoredEmpty); // warm-up
    timeLaunch(full, 2, &restoredFull);
    const double baseline = timeLaunch(empty, 15, &restoredEmpty);
    const double ours = timeLaunch(full, 15, &restoredFull);
    QTextStream out(stdout);
    out << "launch, no sessions, no snapshots (ms): " << QString::number(baseline, 'f', 2) << "\n";
    out << "launch, " << restoredFull << " sessions, 81 snapshots (ms): " << QString::number(ours, 'f', 2) << "\n";
    out << "added (ms): " << QString::number(ours - baseline, 'f', 2) << " (goal: under 30)\n";
    out << "snapshots left: " << QDir(full.options.backupDirectory.value()).entryList(QDir::Files).size() << "\n";
    out << "ratio: " << QString::number(ours / baseline, 'f', 2) << " (ours / baseline)\n";
    // Exit status 1 when the last full launch did not restore all 50 stored sessions.
    return restoredFull == 50 ? 0 : 1;
}
