/*
 * Tests how AppState restores open sessions at launch from stored defaults and snapshot backups.
 * AppStateFixture supplies temporary folders, a defaults store and a backup directory, and
 * FakeRuntimeHooks captures the chat runtimes AppState creates. Most tests first store a list or
 * damaged bytes, then call f.make() to build an AppState, then inspect the sessions, the
 * selection, what was written back and how many snapshots exist. Later tests cover
 * restoreFromBackup merging, git monitors shared per canonical folder and optionally held until
 * startGitMonitors, and a relaunch that must not rewrite an unchanged defaults file.
 */
#include "model/AppState.h"
#include "model/GitStatusMonitor.h"
#include "platform/Paths.h"

#include "AppStateFixture.h"
#include "FakeChatRuntime.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace TestSupport;

class TestLaunchRestore : public QObject {
    Q_OBJECT
private slots:
    void deletedFolderDropped_data();
    void deletedFolderDropped();
    void nothingStoredNoBackup();
    void damagedListWithBackup();
    void damagedListWithoutBackupLeftAlone();
    void damagedListBackupWithGoneFoldersWritesEmpty();
    void emptyListIgnoresBackups();
    void missingListUsesBackup();
    void restoredFields();
    void chatSessionsResume();
    void snapshotOfSession();
    void restoreFromBackup();
    void restoreFromBackupKeepsSelection();
    void gitMonitorsPerCanonicalFolder();
    void heldGitMonitorsStartWhenAsked();
    void restartAfterChangesRoundTrips();
};

void TestLaunchRestore::deletedFolderDropped_data()
{
    // -1 means no stored index at all; -5 checks that other negative values also fall back to the
    // first session.
    QTest::addColumn<int>("storedIndex"); // -1: none
    QTest::addColumn<QString>("selected");
    // The index applies to the surviving list [a, c]. Index 1 picks c, and index 2 is past its
    // end, so the first session, a, is selected.
    QTest::newRow("index 1 selects the third stored") << 1 << "c";
    QTest::newRow("index 2 out of range: first") << 2 << "a";
    QTest::newRow("no index: first") << -1 << "a";
    QTest::newRow("negative: first") << -5 << "a";
}

void TestLaunchRestore::deletedFolderDropped()
{
    QFETCH(int, storedIndex);
    QFETCH(QString, selected);
    AppStateFixture f;
    const QString a = f.folder("a"), b = f.folder("b"), c = f.folder("c");
    f.storeOpen({f.record(a), f.record(b), f.record(c)}, storedIndex == -1 ? std::nullopt : std::optional(storedIndex));
    // b is removed after its record is stored, so the launch finds a stored folder that no longer
    // exists.
    QVERIFY(QDir(b).removeRecursively());
    AppState& s = f.make();
    QCOMPARE(f.sessionFolders(), (QStringList{a, c}));
    QCOMPARE(Paths::lastPathComponent(s.selectedSession()->workingDirectory()), selected);
    // Written back at once: the dropped one is gone from the stored list too.
    QCOMPARE(f.storedOpen(), (QList<PersistedSession>{f.record(a), f.record(c)}));
    // The stored index is rewritten to the position in the surviving list.
    QCOMPARE(f.storedIndex(), std::optional(f.selectedIndex()));
    QVERIFY(s.recentlyClosed().isEmpty()); // dropped silently
}

void TestLaunchRestore::nothingStoredNoBackup()
{
    AppStateFixture f;
    AppState& s = f.make();
    QVERIFY(s.sessions().isEmpty());
    QVERIFY(!s.selectedSessionID());
    // Even with nothing to restore, the launch writes an empty JSON list and leaves the index key
    // unset.
    QCOMPARE(f.defaults->data("openSessions"), std::optional<QByteArray>("[]"));
    QVERIFY(!f.defaults->contains("selectedSessionIndex"));
    QCOMPARE(f.backupFileCount(), 1); // the empty list is recorded too
}

void TestLaunchRestore::damagedListWithBackup()
{
    AppStateFixture f;
    const QString a = f.folder("a"), b = f.folder("b");
    {
        // The backup is scoped so it is destroyed before make(). Its two records are written in
        // order, so the empty one is the newest.
        SessionBackup backup(f.backupDir);
        backup.record({f.record(a), f.record(b)});
        backup.record({}); // newer, but empty: not a good one
    }
    // The truncated JSON makes the stored list unreadable. Launch skips the newer empty snapshot
    // and restores a and b from the older one, keeping index 1.
    f.defaults->set("openSessions", QByteArray("[{\"workingDirectory\":"));
    f.defaults->set("selectedSessionIndex", qint64(1));
    f.make();
    QCOMPARE(f.sessionFolders(), (QStringList{a, b}));
    QCOMPARE(f.selectedIndex(), 1);
    QCOMPARE(f.storedOpen(), (QList<PersistedSession>{f.record(a), f.record(b)}));
    // After the restore, the store loads as a valid list again.
    QCOMPARE(SessionStore(f.defaults.get()).loadOpenOutcome().kind, OpenLoad::Kind::list);
    QCOMPARE(f.storedIndex(), std::optional<int>(1));
}

void TestLaunchRestore::damagedListWithoutBackupLeftAlone()
{
    AppStateFixture f;
    QVERIFY(QDir().mkpath(f.backupDir));
    // The only snapshot is an empty list, so no backup can replace the damaged entry.
    QVERIFY(writeFile(f.backupDir + "/snapshot-20240101T000000000-000000.json", "[]"));
    // This JSON parses, but styleRaw given as a number makes the record count as damaged.
    const QByteArray damaged("[{\"workingDirectory\":\"/x\",\"styleRaw\":5}]");
    f.defaults->set("openSessions", damaged);
    f.defaults->set("selectedSessionIndex", qint64(0));
    // Flushing first lets the file bytes be captured before launch, for the byte-for-byte
    // comparison after it.
    QVERIFY(f.defaults->sync());
    const QByteArray fileBefore = readFile(f.defaults->filePath());
    AppState& s = f.make();
    QVERIFY(s.sessions().isEmpty());
    QVERIFY(!s.selectedSessionID());
    QCOMPARE(f.defaults->data("openSessions"), std::optional(damaged));
    QCOMPARE(f.storedIndex(), std::optional<int>(0));
    QVERIFY(f.defaults->sync());
    QCOMPARE(readFile(f.defaults->filePath()), fileBefore);
    QCOMPARE(f.backupFileCount(), 1);
}

// The backup names a folder that was never created. It still supplies a list, so the empty result
// is written over "garbage".
void TestLaunchRestore::damagedListBackupWithGoneFoldersWritesEmpty()
{
    AppStateFixture f;
    {
        SessionBackup backup(f.backupDir);
        backup.record({f.record(f.root + "/never-there")});
    }
    f.defaults->set("openSessions", QByteArray("garbage"));
    AppState& s = f.make();
    QVERIFY(s.sessions().isEmpty());
    // A backup supplied a list, so the result is written, though empty.
    QCOMPARE(f.defaults->data("openSessions"), std::optional<QByteArray>("[]"));
}

void TestLaunchRestore::emptyListIgnoresBackups()
{
    AppStateFixture f;
    {
        SessionBackup backup(f.backupDir);
        backup.record({f.record(f.folder("a"))});
    }
    // A stored empty list is a valid state, so the non-empty backup is not consulted.
    f.storeOpen({});
    AppState& s = f.make();
    QVERIFY(s.sessions().isEmpty());
}

void TestLaunchRestore::missingListUsesBackup()
{
    AppStateFixture f;
    const QString a = f.folder("a");
    {
        SessionBackup backup(f.backupDir);
        backup.record({f.record(a)});
    }
    // Launch restores a from the backup and selects index 0.
    f.defaults->set("openSessions", QStringLiteral("text, not data")); // reads as missing
    f.make();
    QCOMPARE(f.sessionFolders(), QStringList{a});
    QCOMPARE(f.selectedIndex(), 0);
    // The same list as the newest snapshot: no new snapshot.
    QCOMPARE(f.backupFileCount(), 1);
}

void TestLaunchRestore::restoredFields()
{
    AppStateFixture f;
    const QString a = f.folder("a");
    // "ACP" in upper case is not a recognised style, so this record restores as a terminal
    // session. Its stored acpSessionId is dropped.
    PersistedSession upper = f.record(a, "ACP");
    upper.customName = QStringLiteral("Named");
    upper.localhostURL = QStringLiteral("http://localhost:5173");
    upper.acpSessionId = QStringLiteral("ignored for a terminal");
    upper.kindRaw = QStringLiteral("codex");
    // A worktree branch without a worktree path gives no worktree info at all.
    PersistedSession halfWorktree = f.record(f.folder("b"));
    halfWorktree.worktreeBranch = QStringLiteral("corvanta/b-2");
    PersistedSession worktree = f.record(f.folder("c"));
    worktree.worktreeBranch = QStringLiteral("corvanta/c-2");
    worktree.worktreePath = f.folder("c");
    f.storeOpen({upper, halfWorktree, worktree}, 0);

    AppState& s = f.make();
    QCOMPARE(s.sessions().size(), 3);
    // The stored kind "codex" comes back as claude, and the name is taken from the folder while
    // customName holds "Named".
    const auto first = s.sessions()[0];
    QCOMPARE(first->style(), ChatStyle::terminal);
    QVERIFY(first->continueConversation());
    QVERIFY(!first->acp());
    QCOMPARE(first->kind(), AgentKind::claude);
    QCOMPARE(first->name(), QStringLiteral("a"));
    QCOMPARE(first->customName(), std::optional<QString>("Named"));
    QCOMPARE(first->localhostURL(), std::optional<QString>("http://localhost:5173"));
    QVERIFY(!s.sessions()[1]->worktree());
    // With both branch and path stored, the worktree is restored with the created flag false and
    // no base.
    QCOMPARE(s.sessions()[2]->worktree(),
             std::optional(WorktreeInfo{"corvanta/c-2", f.folder("c"), false, std::nullopt}));
    // Stored back as the record of a terminal session of kind "claude".
    QCOMPARE(f.storedOpen()[0].styleRaw, QStringLiteral("terminal"));
    QCOMPARE(f.storedOpen()[0].kindRaw, QStringLiteral("claude"));
    QCOMPARE(f.storedOpen()[0].acpSessionId, std::nullopt);
}

void TestLaunchRestore::chatSessionsResume()
{
    // Declared before the fixture so it records the runtimes made during f.make().
    FakeRuntimeHooks hooks;
    AppStateFixture f;
    PersistedSession chat = f.record(f.folder("a"), "acp");
    chat.acpSessionId = QStringLiteral("sess-42");
    PersistedSession fresh = f.record(f.folder("b"), "acp");
    f.storeOpen({chat, fresh}, 0);
    AppState& s = f.make();
    // One runtime is made per chat record, and the stored id is passed as existingSessionId (none
    // for the fresh one).
    QCOMPARE(hooks.made.size(), 2);
    QCOMPARE(hooks.made[0]->existingSessionId, std::optional<QString>("sess-42"));
    QCOMPARE(hooks.made[1]->existingSessionId, std::nullopt);
    // Chat sessions resume through the runtime, not through continueConversation.
    QVERIFY(!s.sessions()[0]->continueConversation());
    QCOMPARE(s.sessions()[0]->acp(), hooks.made[0].data());
    // Saved at launch while the runtimes are still starting: the stored id stays.
    QVERIFY(!hooks.made[0]->sessionId());
    QCOMPARE(f.storedOpen()[0].acpSessionId, std::optional<QString>("sess-42"));
    QCOMPARE(f.storedOpen()[1].acpSessionId, std::nullopt);

    // Each id the agent gives is saved once, at once.
    QSignalSpy saves(f.defaults.get(), &UserDefaults::changed);
    // Counts changed signals whose key argument is "openSessions", ignoring saves of other keys.
    auto openSaves = [&] {
        int n = 0;
        for (const auto& args : saves) n += args[0].toString() == u"openSessions";
        return n;
    };
    hooks.made[1]->setSessionId(QStringLiteral("new-id"));
    QCOMPARE(openSaves(), 1);
    QCOMPARE(f.storedOpen()[1].acpSessionId, std::optional<QString>("new-id"));
    // Loaded: the stored list already holds that id, so nothing is rewritten.
    hooks.made[0]->setSessionId(QStringLiteral("sess-42"));
    QCOMPARE(openSaves(), 1);
    QCOMPARE(f.storedOpen()[0].acpSessionId, std::optional<QString>("sess-42"));
    // A conversation the agent no longer had, replaced by a new one.
    hooks.made[0]->setSessionId(QStringLiteral("sess-43"));
    QCOMPARE(openSaves(), 2);
    QCOMPARE(f.storedOpen()[0].acpSessionId, std::optional<QString>("sess-43"));

    // A closed session no longer saves the open list.
    QPointer<FakeChatRuntime> closed = hooks.made[1];
    s.removeSession(s.sessions()[1].data());
    // The closed record keeps the id the agent gave after launch.
    QCOMPARE(s.recentlyClosed()[0].acpSessionId, std::optional<QString>("new-id"));
    const int before = openSaves();
    if (closed) closed->setSessionId(QStringLiteral("late"));
    QCOMPARE(openSaves(), before);
}

void TestLaunchRestore::snapshotOfSession()
{
    FakeRuntimeHooks hooks;
    AgentSession::Init init;
    // The trailing slash is kept in the snapshot exactly as given.
    init.workingDirectory = QStringLiteral("/w/app/");
    init.style = ChatStyle::acp;
    // The fake runtime reports "s1" as its session id, and the snapshot takes acpSessionId from
    // it.
    init.acp = new FakeChatRuntime(init.workingDirectory, QStringLiteral("s1"));
    AgentSession session(init);
    session.setCustomName(QStringLiteral("c"));
    session.setWorktree(WorktreeInfo{"br", "/p", true, std::nullopt});
    // snapshot is static and needs no AppState. Fields never set, such as localhostURL and
    // worktreeBase, come out absent.
    const PersistedSession p = AppState::snapshot(session);
    QCOMPARE(p.workingDirectory, QStringLiteral("/w/app/"));
    QCOMPARE(p.styleRaw, QStringLiteral("acp"));
    QCOMPARE(p.acpSessionId, std::optional<QString>("s1"));
    QCOMPARE(p.worktreeBranch, std::optional<QString>("br"));
    QCOMPARE(p.worktreePath, std::optional<QString>("/p"));
    QCOMPARE(p.worktreeCreatedByCorvanta, std::optional(true));
    QCOMPARE(p.worktreeBase, std::nullopt);
    QCOMPARE(p.localhostURL, std::nullopt);
}

void TestLaunchRestore::restoreFromBackup()
{
    AppStateFixture f;
    const QString app = f.folder("app");
    const QString link = f.root + "/link-to-app";
    QVERIFY(QFile::link(app, link));
    const QString other = f.folder("other");
    AppState& s = f.make();
    s.createSession(AgentKind::claude, std::nullopt, app);
    s.setSelectedSessionID(std::nullopt);
    PersistedSession codex = f.record(app);
    codex.kindRaw = QStringLiteral("codex"); // another kind is another key
    // The link, "app/" and "app/./" all resolve to app, which already has a claude session, so
    // they are skipped. The gone folder is dropped. Both "other" records are added, since only
    // already-open sessions are matched, and codex app is added because its kind differs.
    s.restoreFromBackup({f.record(link), f.record(app + "/"), f.record(app + "/./"), f.record(f.root + "/gone"),
                         f.record(other), f.record(other), codex});
    QCOMPARE(f.sessionFolders(), (QStringList{app, other, other, app}));
    // The result is four sessions: app, other, other and the codex app.
    QCOMPARE(f.selectedIndex(), 3); // nothing was selected: the last one
    QCOMPARE(f.storedOpen().size(), 4);
}

void TestLaunchRestore::restoreFromBackupKeepsSelection()
{
    AppStateFixture f;
    AppState& s = f.make();
    s.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
    const QUuid stale = QUuid::createUuid();
    // A stale selection is still a selection, so restoring does not move it to a new session.
    s.setSelectedSessionID(stale); // names no session, but is present
    s.restoreFromBackup({f.record(f.folder("b"))});
    QCOMPARE(s.selectedSessionID(), std::optional(stale));
    s.restoreFromBackup({f.record(f.folder("a"))}); // all open already
    QCOMPARE(s.sessions().size(), 2);

    // A second AppState from the same fixture. Once all its sessions are removed, restoring an
    // empty list leaves the selection empty.
    AppState& empty = f.make();
    while (!empty.sessions().isEmpty()) empty.removeSession(empty.sessions().first().data());
    empty.restoreFromBackup({});
    QVERIFY(!empty.selectedSessionID());
}

void TestLaunchRestore::gitMonitorsPerCanonicalFolder()
{
    AppStateFixture f;
    const QString app = f.folder("app");
    const QString link = f.root + "/app-link";
    QVERIFY(QFile::link(app, link));
    f.storeOpen({f.record(app), f.record(link + "/"), f.record(f.folder("b"))});
    AppState& s = f.make();
    // app and "app-link/" canonicalise to one folder and share a monitor, while b gets its own, so
    // there are two monitors.
    QCOMPARE(s.gitMonitorCount(), 2);
    QPointer<GitStatusMonitor> shared = s.sessions()[0]->gitMonitor();
    QVERIFY(shared);
    QCOMPARE(s.sessions()[1]->gitMonitor(), shared.data());
    QCOMPARE(shared->directory(), Paths::canonical(app));
    QVERIFY(shared->isRunning());
    QVERIFY(s.sessions()[2]->gitMonitor() != shared.data());
    QVERIFY(f.gitLog->count() >= 2); // each started with a poll

    // Removing session 0 leaves the link session still using the shared monitor, so it keeps
    // running. The spy shows the survivor was assigned its monitor again.
    QSignalSpy reassigned(s.sessions()[1].data(), &AgentSession::gitMonitorChanged);
    s.removeSession(s.sessions()[0].data());
    QVERIFY(shared && shared->isRunning());
    QCOMPARE(reassigned.count(), 1); // every reconciliation re-assigns
    // The link session is now at index 0. Removing it leaves the shared monitor unused, and QTRY
    // waits until the monitor is deleted.
    s.removeSession(s.sessions()[0].data());
    QTRY_VERIFY(!shared); // stopped and gone
    QCOMPARE(s.gitMonitorCount(), 1);
    QVERIFY(!s.gitMonitor(app));
}

// Held at launch: the monitors exist (rows can watch them) but no git runs,
// for restored folders nor for ones opened before the start; then all poll.
void TestLaunchRestore::heldGitMonitorsStartWhenAsked()
{
    AppStateFixture f;
    f.storeOpen({f.record(f.folder("a")), f.record(f.folder("b"))});
    AppState::Options o = f.options();
    o.holdGitMonitors = true;
    // Built directly rather than through f.make() so the options can carry holdGitMonitors.
    AppState s(o);
    QCOMPARE(s.gitMonitorCount(), 2);
    s.createSession(AgentKind::claude, std::nullopt, f.folder("c"), std::nullopt, ChatStyle::terminal);
    QCOMPARE(s.gitMonitorCount(), 3);
    // Processing events lets any queued poll run, so a count of zero shows no git ran at all.
    QCoreApplication::processEvents();
    QCOMPARE(f.gitLog->count(), 0);
    for (const auto& session : s.sessions()) QVERIFY(!session->gitMonitor()->isRunning());
    s.startGitMonitors();
    for (const auto& session : s.sessions()) QVERIFY(session->gitMonitor()->isRunning());
    // Polls finish asynchronously. Three runs mean a, b and c each polled once after the start.
    QTRY_COMPARE(f.gitLog->count(), 3);
    // Folders opened later poll at once.
    s.createSession(AgentKind::claude, std::nullopt, f.folder("d"), std::nullopt, ChatStyle::terminal);
    QTRY_COMPARE(f.gitLog->count(), 4);
}

void TestLaunchRestore::restartAfterChangesRoundTrips()
{
    AppStateFixture f;
    {
        AppState& s = f.make();
        s.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
        auto b = s.createSession(AgentKind::claude, std::nullopt, f.folder("b"));
        b->setCustomName(QStringLiteral("Bee"));
        s.persistOpenSessions();
        // The selection changes after the explicit save, yet index 0 is restored, so selecting
        // saves by itself.
        s.setSelectedSessionID(s.sessions()[0]->id());
    }
    const int files = f.backupFileCount();
    // The launch does not rewrite a list it just read unchanged.
    const QString defaultsFile = f.root + QStringLiteral("/defaults.json");
    QVERIFY(f.defaults->sync()); // settings reach the file on a writer thread
    const QByteArray before = TestSupport::readFile(defaultsFile);
    // The metadata change time shows whether the file was rewritten even with identical bytes. The
    // 20 ms wait gives any rewrite a different timestamp.
    const auto inodeBefore = QFileInfo(defaultsFile).fileTime(QFileDevice::FileMetadataChangeTime);
    QTest::qWait(20);
    AppState& again = f.make();
    QVERIFY(f.defaults->sync());
    QCOMPARE(TestSupport::readFile(defaultsFile), before);
    QCOMPARE(QFileInfo(defaultsFile).fileTime(QFileDevice::FileMetadataChangeTime), inodeBefore);
    QCOMPARE(f.sessionFolders(), (QStringList{f.folder("a"), f.folder("b")}));
    QCOMPARE(again.sessions()[1]->displayName(), QStringLiteral("Bee"));
    QCOMPARE(f.selectedIndex(), 0);
    QCOMPARE(f.backupFileCount(), files); // unchanged list: no new snapshot
    // A real change is still saved at once.
    again.setSelectedSessionID(again.sessions()[1]->id());
    QCOMPARE(f.selectedIndex(), 1);
}

// Runs under a QCoreApplication, so signals, timers and QTRY waits work without a GUI.
QTEST_GUILESS_MAIN(TestLaunchRestore)
#include "tst_launchrestore.moc"
