#include "model/AppState.h"
#include "model/SessionBackup.h"
#include "model/SessionStore.h"
#include "platform/UserDefaults.h"

#include "common/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QtConcurrent>
#include <QtTest>

using namespace TestSupport;

namespace {

const QString kSaverFlag = QStringLiteral("--saver");

// The child: an application state that changes and saves its open list as
// fast as it can, until it is killed.
int runSaver(const QString& dir)
{
    UserDefaults defaults(dir + QStringLiteral("/defaults.json"));
    AppState::Options o;
    o.defaults = &defaults;
    o.backupDirectory = dir + QStringLiteral("/backups");
    o.home = dir + QStringLiteral("/home");
    o.gitRunner = GitRunner{[](const QStringList&, const QString&) {
        return QtFuture::makeReadyFuture(GitCommandResult{1, {}, {}});
    }};
    o.defaultChatStyle = [] { return ChatStyle::terminal; };
    AppState state(o);
    QTextStream(stdout) << "ready " << state.sessions().size() << Qt::endl;
    for (quint64 i = 0;; ++i) {
        if (state.sessions().size() >= 12) {
            state.removeSession(state.sessions().first().data());
        } else {
            const QString folder = dir + QStringLiteral("/p/") + QString::number(i);
            QDir().mkpath(folder);
            auto s = state.createSession(AgentKind::claude, std::nullopt, folder);
            // A long name, so each save writes tens of kilobytes.
            s->setCustomName(QString(2000, QChar(u'a' + int(i % 26))));
            state.persistOpenSessions();
        }
        QCoreApplication::processEvents();
    }
}

// A record written by the saver: no name yet (saved right after creation),
// or its name, one letter repeated.
bool wellFormed(const PersistedSession& p)
{
    if (p.styleRaw != u"terminal") return false;
    if (!p.customName) return true;
    if (p.customName->size() != 2000) return false;
    return p.customName->count(p.customName->at(0)) == 2000;
}

} // namespace

class TestCrashSafety : public QObject {
    Q_OBJECT
private slots:
    void killedSaverNeverLeavesDamage();
};

void TestCrashSafety::killedSaverNeverLeavesDamage()
{
    const QString dir = makeTempDir(QStringLiteral("crash"));
    QRandomGenerator random(20240305); // fixed seed: the same moments every run
    int sawSessions = 0;
    for (int round = 0; round < 50; ++round) {
        QProcess saver;
        saver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        saver.start(QCoreApplication::applicationFilePath(), {kSaverFlag, dir});
        QVERIFY(saver.waitForStarted(EventWaits::minimumMs));
        QVERIFY2(saver.waitForReadyRead(EventWaits::minimumMs), "the saver did not start");
        const QByteArray hello = saver.readLine();
        QVERIFY2(hello.startsWith("ready"), hello.constData());
        QThread::msleep(random.bounded(5, 60));
        saver.kill(); // SIGKILL, wherever it is
        QVERIFY(saver.waitForFinished(EventWaits::minimumMs));
        // A kill between creating the settings lock file and writing its
        // owner into it leaves an empty lock, which the next start waits out
        // for half a minute before taking it over. That stall is the settings
        // store's affair, not the lists'; clear it so every round restarts.
        const QFileInfo lock(dir + "/defaults.json.lock");
        if (lock.exists() && lock.size() == 0) QFile::remove(lock.filePath());

        // The settings are written on a writer thread: a saver killed
        // before its first write left no file, or the empty one the store
        // makes at its start (read as fresh settings), which is no damage.
        if (QFileInfo(dir + "/defaults.json").size() == 0) continue;
        // The whole defaults file parses, and the stored list is a complete
        // one: never damaged.
        const QByteArray raw = readFile(dir + "/defaults.json");
        QJsonParseError err{};
        QJsonDocument::fromJson(raw, &err);
        QVERIFY2(err.error == QJsonParseError::NoError, qPrintable(QStringLiteral("round %1: %2").arg(round).arg(err.errorString())));
        UserDefaults defaults(dir + "/defaults.json");
        const OpenLoad load = SessionStore(&defaults).loadOpenOutcome();
        QVERIFY2(load.kind == OpenLoad::Kind::list, qPrintable(QStringLiteral("round %1").arg(round)));
        QVERIFY(load.sessions.size() <= 12);
        for (const auto& p : load.sessions) QVERIFY(wellFormed(p));
        sawSessions = std::max(sawSessions, int(load.sessions.size()));

        // Every snapshot file is whole as well.
        const QStringList files = QDir(dir + "/backups").entryList({"snapshot-*.json"}, QDir::Files);
        SessionBackup backup(dir + "/backups");
        QCOMPARE(backup.snapshots().size(), files.size());
    }
    QVERIFY(sawSessions > 0); // the saver got somewhere
}

int main(int argc, char** argv)
{
    if (argc >= 3 && QString::fromLocal8Bit(argv[1]) == kSaverFlag) {
        QCoreApplication app(argc, argv);
        return runSaver(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestCrashSafety test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_crashsafety.moc"
