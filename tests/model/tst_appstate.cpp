/*
 * Exercises AppState's session model through an AppStateFixture that builds a state over temporary
 * folders and its own defaults store, then checks both the in-memory sessions and what was saved:
 * the open list, the selected index, recent folders, recently closed entries and backup snapshots.
 * Most tests create sessions with createSession, change the selection or close sessions with
 * removeSession or clearSelectedSession, then compare signals counted by QSignalSpy, values read
 * back through the fixture, and files on disk. A FakeRuntimeHooks made at the start of a test sees
 * the runtimes AppState creates and the bridges it removes. The free helpers reorderedGroupOrder
 * and splicedOrder are checked against data tables, and the last test covers the per-session
 * browser URL, its token and the config file's placement and permissions.
 */
#include "model/AppState.h"
#include "model/BrowserMCPRegistration.h"
#include "model/RuntimeHooks.h"
#include "model/SessionTokenTable.h"
#include "platform/Paths.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include "AppStateFixture.h"
#include "FakeChatRuntime.h"

#include <QSignalSpy>
#include <QtTest>

using namespace TestSupport;

// Each private slot is one Qt Test case; a slot ending in _data fills rows for the slot of the
// same name without the suffix, which reads them with QFETCH.
class TestAppState : public QObject {
    Q_OBJECT
private slots:
    void createSession();
    void createSessionStyles();
    void createSessionDefaultStyleFromAppearance();
    void closeSelection_data();
    void closeSelection();
    void closeOnlySessionClearsIndex();
    void recentlyClosedRules();
    void closeWithWorktreeRemoval_data();
    void closeWithWorktreeRemoval();
    void closeDropsPreviewsAndBrowserState_data();
    void closeDropsPreviewsAndBrowserState();
    void closeRemovesPreviewLinkOnly();
    void reopenLastClosed();
    void clearSelectedSession();
    void selectingSavesEveryTime();
    void moveProjectGroup_data();
    void moveProjectGroup();
    void reorderedGroupOrder_data();
    void reorderedGroupOrder();
    void splicedOrderTable();
    void recentDirectories();
    void recentDirectoriesIgnoresNonStringList();
    void browserStandIn();
};

void TestAppState::createSession()
{
    AppStateFixture f;
    AppState& s = f.make();
    const QString a = f.folder("a");
    const QString b = f.folder("b");
    s.createSession(AgentKind::claude, std::nullopt, a);
    // The spy is attached after the first creation, so its single emission shows that the second
    // creation selects the new session.
    QSignalSpy selected(&s, &AppState::selectedSessionIDChanged);
    auto second = s.createSession(AgentKind::claude, std::nullopt, b, QStringLiteral("ignored"));
    QCOMPARE(selected.count(), 1);
    QCOMPARE(s.selectedSessionID(), std::optional(second->id()));
    // With no name given, the name comes from the folder's last path component.
    QCOMPARE(second->name(), QStringLiteral("b"));
    QCOMPARE(second->style(), ChatStyle::terminal);
    // Under the default terminal style, the resume id passed as fourth argument has no visible
    // effect: no ACP runtime and no continued conversation.
    QVERIFY(!second->acp());
    QVERIFY(!second->continueConversation());
    QCOMPARE(f.storedOpen().size(), 2);
    // The new session is selected and sits second, so index 1 is saved.
    QCOMPARE(f.storedIndex(), std::optional<int>(1));
    // Recent folders are newest first, so b, added last, leads.
    QCOMPARE(s.recents()->directories(), (QStringList{b, a}));
    QCOMPARE(f.defaults->stringList("recentDirectories"), std::optional(QStringList{b, a}));
    // Two saves per creation, one snapshot each (the second list is unchanged).
    QCOMPARE(f.backupFileCount(), 3); // launch [], [a], [a, b]

    // The folder need not exist; a given name is used as it stands.
    auto named = s.createSession(AgentKind::claude, QStringLiteral("Named"), QStringLiteral("/no/such/place"));
    QCOMPARE(named->name(), QStringLiteral("Named"));
    QCOMPARE(named->displayName(), QStringLiteral("Named"));
}

void TestAppState::createSessionStyles()
{
    FakeRuntimeHooks hooks;
    AppStateFixture f;
    // Setting the fixture's chat style to acp makes ACP the default for sessions created without
    // an explicit style.
    f.chatStyle = ChatStyle::acp;
    AppState& s = f.make();
    auto chat = s.createSession(AgentKind::claude, std::nullopt, f.folder("c"), QStringLiteral("resume-1"));
    QCOMPARE(chat->style(), ChatStyle::acp);
    QVERIFY(chat->acp());
    // The runtime the hooks made last is the one the session holds, built with the resume id and
    // the session's folder.
    QCOMPARE(hooks.last(), chat->acp());
    QCOMPARE(hooks.last()->existingSessionId, std::optional<QString>("resume-1"));
    QCOMPARE(hooks.last()->workingDirectory, f.folder("c"));
    auto term = s.createSession(AgentKind::claude, std::nullopt, f.folder("d"), QStringLiteral("x"), ChatStyle::terminal);
    QVERIFY(!term->acp());
    // The explicit terminal style overrides the acp default, so no second runtime is made.
    QCOMPARE(hooks.made.size(), 1);
}

void TestAppState::createSessionDefaultStyleFromAppearance()
{
    AppStateFixture f;
    auto options = f.options();
    options.defaultChatStyle = nullptr; // the shared appearance settings
    // Writing acp to the shared store is what gives the terminal result below its meaning.
    UserDefaults::standard().set(QStringLiteral("chatStyle"), QStringLiteral("acp"));
    AppState s(options);
    auto session = s.createSession(AgentKind::claude, std::nullopt, f.folder("x"));
    QCOMPARE(session->style(), ChatStyle::terminal); // the setting always loads as terminal
    QVERIFY(!session->acp());
}

void TestAppState::closeSelection_data()
{
    // Each row gives the selected and closed positions among three sessions a, b and c.
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("closed");
    QTest::addColumn<int>("expectedSelected"); // index in the remaining list
    QTest::newRow("middle selected closed") << 1 << 1 << 1;
    QTest::newRow("last selected closed") << 2 << 2 << 1;
    // Closing c while a is selected leaves a at position 0.
    QTest::newRow("other closed keeps selection") << 0 << 2 << 0;
    QTest::newRow("first selected closed") << 0 << 0 << 1;
}

void TestAppState::closeSelection()
{
    QFETCH(int, selected);
    QFETCH(int, closed);
    QFETCH(int, expectedSelected);
    AppStateFixture f;
    AppState& s = f.make();
    for (const char* n : {"a", "b", "c"}) s.createSession(AgentKind::claude, std::nullopt, f.folder(n));
    s.setSelectedSessionID(s.sessions()[selected]->id());
    s.removeSession(s.sessions()[closed].data());
    QCOMPARE(s.sessions().size(), 2);
    // The selection is checked both in memory and in the saved index, so a removal must save after
    // the new selection is picked.
    QCOMPARE(f.selectedIndex(), expectedSelected);
    QCOMPARE(f.storedIndex(), std::optional<int>(expectedSelected));
}

void TestAppState::closeOnlySessionClearsIndex()
{
    AppStateFixture f;
    AppState& s = f.make();
    auto only = s.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
    s.removeSession(only.data());
    QVERIFY(s.sessions().isEmpty());
    QVERIFY(!s.selectedSessionID());
    // With no sessions left the open list is saved as an empty JSON array, and the selected index
    // key is removed rather than written.
    QCOMPARE(f.defaults->data("openSessions"), std::optional<QByteArray>("[]"));
    QVERIFY(!f.defaults->contains("selectedSessionIndex"));
    // Closing the only session still records it as recently closed.
    QCOMPARE(s.recentlyClosed().size(), 1);
}

void TestAppState::recentlyClosedRules()
{
    AppStateFixture f;
    AppState& s = f.make();
    // Same folder: the entry is replaced and moves to the front.
    auto a1 = s.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
    a1->setCustomName(QStringLiteral("first"));
    s.removeSession(a1.data());
    // A b session is closed right after creation, so it sits between the two a closes.
    s.removeSession(s.createSession(AgentKind::claude, std::nullopt, f.folder("b")).data());
    auto a2 = s.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
    a2->setCustomName(QStringLiteral("second"));
    s.removeSession(a2.data());
    // The second a close replaced the first, giving [a "second", b].
    QCOMPARE(s.recentlyClosed().size(), 2);
    QCOMPARE(s.recentlyClosed()[0].customName, std::optional<QString>("second"));
    QCOMPARE(s.recentlyClosed()[1].workingDirectory, f.folder("b"));

    // Eleven distinct folders: the oldest falls out.
    for (int i = 0; i < 10; ++i)
        s.removeSession(s.createSession(AgentKind::claude, std::nullopt, f.folder(QStringLiteral("f%1").arg(i))).data());
    // With a cap of ten, the a and b entries are pushed out, leaving f9 first down to f0.
    QCOMPARE(s.recentlyClosed().size(), 10);
    QCOMPARE(s.recentlyClosed().first().workingDirectory, f.folder("f9"));
    QCOMPARE(s.recentlyClosed().last().workingDirectory, f.folder("f0"));
    // A separate SessionStore over the same defaults decodes the saved list; it must equal the
    // in-memory one, so each close writes it through.
    SessionStore store(f.defaults.get());
    QCOMPARE(store.decode(store.closedKey), s.recentlyClosed());

    // The list survives a restart.
    AppState& again = f.make();
    QCOMPARE(again.recentlyClosed().size(), 10);
}

void TestAppState::closeWithWorktreeRemoval_data()
{
    // createdByUs marks a worktree the app made, removeWorktree is passed to removeSession,
    // recorded is whether an entry exists right after removeSession returns, and gitAsked is
    // whether git's worktree remove runs.
    QTest::addColumn<bool>("createdByUs");
    QTest::addColumn<bool>("removeWorktree");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<bool>("gitAsked");
    // Only an app-made worktree with removal requested runs git, and the entry is not recorded
    // until that run ends.
    QTest::newRow("ours, removal") << true << true << false << true;
    QTest::newRow("ours, kept") << true << false << true << false;
    QTest::newRow("not ours, removal asked") << false << true << true << false;
}

void TestAppState::closeWithWorktreeRemoval()
{
    QFETCH(bool, createdByUs);
    QFETCH(bool, removeWorktree);
    QFETCH(bool, recorded);
    QFETCH(bool, gitAsked);
    AppStateFixture f;
    AppState& s = f.make();
    const QString wt = f.folder("wt");
    auto session = s.createSession(AgentKind::claude, std::nullopt, wt);
    // The worktree info names a branch, the worktree path, whether the app made it, and the
    // repository folder.
    session->setWorktree(WorktreeInfo{QStringLiteral("corvanta/app-2"), wt, createdByUs, f.folder("app")});
    s.removeSession(session.data(), removeWorktree);
    QCOMPARE(s.recentlyClosed().size(), recorded ? 1 : 0);
    // QTRY_COMPARE polls because the git removal finishes after removeSession has returned.
    QTRY_COMPARE(bool(s.worktreeRemovalError()), gitAsked); // the fake git refuses
    bool asked = false;
    for (const auto& call : f.gitLog->all()) {
        // Each logged call starts with the folder git ran in, followed by its arguments, so
        // positions 1 and 2 hold the subcommand.
        if (call.mid(1, 2) == QStringList{"worktree", "remove"}) {
            asked = true;
            QCOMPARE(call, (QStringList{wt, "worktree", "remove", wt})); // run inside the worktree itself
        }
    }
    QCOMPARE(asked, gitAsked);
    if (gitAsked)
        QCOMPARE(*s.worktreeRemovalError(), QStringLiteral("Couldn't remove worktree: fatal: not a git repository"));
    // Closed either way; a worktree git refused to remove keeps the session reopenable.
    QCOMPARE(s.recentlyClosed().size(), 1);
    // In every row the single entry points at the worktree folder.
    QCOMPARE(s.recentlyClosed().first().workingDirectory, wt);
}

// Closing and Clear Conversation both end a session's id for good.
void TestAppState::closeDropsPreviewsAndBrowserState_data()
{
    QTest::addColumn<bool>("clear");
    QTest::newRow("close") << false;
    QTest::newRow("clear conversation") << true;
}

void TestAppState::closeDropsPreviewsAndBrowserState()
{
    // Both rows set up the same two sessions; the second one's files and token must survive either
    // way.
    QFETCH(bool, clear);
    FakeRuntimeHooks hooks;
    AppStateFixture f;
    AppState& s = f.make();
    auto session = s.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
    auto other = s.createSession(AgentKind::claude, std::nullopt, f.folder("b"));
    // Asking for a browser URL registers a token for that session in the shared SessionTokenTable,
    // which is checked below.
    const QString otherURL = RuntimeHooks::shared().browserURL(other->id());
    const auto otherConfig = BrowserMCPRegistration::writeTerminalConfig(otherURL, other->id());
    QVERIFY(otherConfig);
    // The preview folder is named after the session id in upper case without braces.
    const QString upper = session->id().toString(QUuid::WithoutBraces).toUpper();
    const QString previews = f.home + "/.corvanta/previews/" + upper;
    QVERIFY(writeFile(previews + "/shot-1.png", "png"));
    // A preview folder for some other name must outlive the close.
    const QString keep = f.home + "/.corvanta/previews/OTHER";
    QVERIFY(writeFile(keep + "/x.png", "png"));
    const QString url = RuntimeHooks::shared().browserURL(session->id());
    const auto config = BrowserMCPRegistration::writeTerminalConfig(url, session->id());
    QVERIFY(config && QFile::exists(*config));
    QVERIFY(SessionTokenTable::shared().contains(session->id()));

    if (clear) {
        s.setSelectedSessionID(session->id());
        // Clearing returns a new session with a new id; the old id's previews, config, token and
        // bridge all go, but nothing is recorded as recently closed.
        const auto fresh = s.clearSelectedSession();
        QVERIFY(fresh && fresh->id() != session->id());
        QVERIFY(!QDir(previews).exists());
        QVERIFY(!QFile::exists(*config));
        QVERIFY(!SessionTokenTable::shared().contains(session->id()));
        QCOMPARE(hooks.removedBridges, QList<QUuid>{session->id()});
        // The other session keeps all of its own.
        QVERIFY(QFile::exists(*otherConfig));
        QVERIFY(SessionTokenTable::shared().contains(other->id()));
        QVERIFY(QDir(keep).exists());
        QVERIFY(s.recentlyClosed().isEmpty());
        return;
    }
    s.removeSession(session.data());
    // Closing deletes this session's preview folder and browser config and drops its token, while
    // the other session's config stays.
    QVERIFY(!QDir(previews).exists());
    QVERIFY(QDir(keep).exists());
    QVERIFY(!QFile::exists(*config));
    QVERIFY(!SessionTokenTable::shared().contains(session->id()));
    QVERIFY(QFile::exists(*otherConfig));
    QCOMPARE(hooks.removedBridges, QList<QUuid>{session->id()}); // the terminal went too
    // Closing again, or a session never seen, is harmless.
    s.removeSession(session.data());
    QCOMPARE(s.recentlyClosed().size(), 1); // same folder: the entry is replaced
}

// A link planted at the preview path goes; what it points to stays whole.
void TestAppState::closeRemovesPreviewLinkOnly()
{
    AppStateFixture f;
    AppState& s = f.make();
    auto session = s.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
    const QString upper = session->id().toString(QUuid::WithoutBraces).toUpper();
    const QString target = f.root + "/precious";
    QVERIFY(writeFile(target + "/keep.txt", "data"));
    QVERIFY(writeFile(target + "/inner/deep.txt", "data"));
    QVERIFY(QDir().mkpath(f.home + "/.corvanta/previews"));
    const QString link = f.home + "/.corvanta/previews/" + upper;
    // On Unix QFile::link makes a symbolic link, so the preview path is a link to the precious
    // folder.
    QVERIFY(QFile::link(target, link));

    s.removeSession(session.data());
    // Both checks are needed: exists() follows links, so a dangling link would read as absent, and
    // isSymLink catches the link itself.
    QVERIFY(!QFileInfo(link).isSymLink() && !QFileInfo::exists(link));
    QVERIFY(QFile::exists(target + "/keep.txt"));
    QVERIFY(QFile::exists(target + "/inner/deep.txt"));
}

void TestAppState::reopenLastClosed()
{
    AppStateFixture f;
    AppState& s = f.make();
    s.reopenLastClosed(); // nothing closed: nothing happens
    QVERIFY(s.sessions().isEmpty());
    const QString gone = f.folder("gone");
    auto session = s.createSession(AgentKind::claude, std::nullopt, gone);
    session->setCustomName(QStringLiteral("Mine"));
    s.createSession(AgentKind::claude, std::nullopt, f.folder("other"));
    s.removeSession(session.data());
    // The folder is deleted and the recent folders emptied in both the store and memory, so
    // reopening is shown to work for a missing folder and to add nothing back.
    QVERIFY(QDir(gone).removeRecursively());
    f.defaults->set("recentDirectories", QStringList{});
    s.recents()->setDirectories({});

    s.reopenLastClosed();
    QCOMPARE(s.sessions().size(), 2);
    // The reopened session is appended after the one still open.
    auto reopened = s.sessions().last();
    QCOMPARE(reopened->workingDirectory(), gone);
    QCOMPARE(reopened->customName(), std::optional<QString>("Mine"));
    // Unlike a freshly created session, a reopened one is marked to continue its conversation.
    QVERIFY(reopened->continueConversation());
    QVERIFY(reopened->id() != session->id());
    QCOMPARE(s.selectedSessionID(), std::optional(reopened->id()));
    QVERIFY(s.recentlyClosed().isEmpty());
    // Reading the stored key directly shows the emptied list was saved, not only changed in
    // memory.
    QCOMPARE(SessionStore(f.defaults.get()).decode("recentlyClosedSessions").size(), 0);
    QVERIFY(s.recents()->directories().isEmpty()); // not added to the recent folders
}

void TestAppState::clearSelectedSession()
{
    FakeRuntimeHooks hooks;
    AppStateFixture f;
    AppState& s = f.make();
    // With nothing selected there is nothing to clear and no session is returned.
    QVERIFY(!s.clearSelectedSession());
    s.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
    auto target = s.createSession(AgentKind::claude, std::nullopt, f.folder("b"));
    s.createSession(AgentKind::claude, std::nullopt, f.folder("c"));
    target->setName(QStringLiteral("Title from terminal"));
    target->setCustomName(QStringLiteral("Custom"));
    target->setWorktree(WorktreeInfo{QStringLiteral("br"), f.folder("b"), true, std::nullopt});
    s.setSelectedSessionID(target->id());

    auto fresh = s.clearSelectedSession();
    QVERIFY(fresh);
    // The fresh session takes the place the cleared one held, position 1.
    QCOMPARE(s.sessions()[1], fresh);
    QVERIFY(fresh->id() != target->id());
    QCOMPARE(fresh->name(), QStringLiteral("Title from terminal"));
    QCOMPARE(fresh->workingDirectory(), f.folder("b"));
    // The name and folder carry over; the custom name, worktree and continue flag do not.
    QVERIFY(!fresh->customName() && !fresh->worktree() && !fresh->continueConversation());
    QCOMPARE(s.selectedSessionID(), std::optional(fresh->id()));
    // Only the cleared session's bridge is removed.
    QCOMPARE(hooks.removedBridges, QList<QUuid>{target->id()});
    QVERIFY(s.recentlyClosed().isEmpty());
    // The saved open list already holds the fresh session, so clearing saves at once.
    QCOMPARE(f.storedOpen().at(1).customName, std::nullopt);

    // A selection naming no open session clears nothing.
    s.setSelectedSessionID(QUuid::createUuid());
    QVERIFY(!s.clearSelectedSession());
}

void TestAppState::selectingSavesEveryTime()
{
    AppStateFixture f;
    AppState& s = f.make();
    auto a = s.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
    s.createSession(AgentKind::claude, std::nullopt, f.folder("b"));
    s.setSelectedSessionID(a->id());
    // needsAttention is set so the check below shows that selecting clears it.
    a->setNeedsAttention(true);
    a->setCustomName(QStringLiteral("renamed")); // a field change saves nothing by itself
    QCOMPARE(f.storedOpen().at(0).customName, std::nullopt);
    QSignalSpy changed(&s, &AppState::selectedSessionIDChanged);
    // Selecting the already selected id emits nothing, yet still clears needsAttention and saves,
    // which writes the pending rename.
    s.setSelectedSessionID(a->id()); // the same value
    QCOMPARE(changed.count(), 0);
    QVERIFY(!a->needsAttention());
    QCOMPARE(f.storedOpen().at(0).customName, std::optional<QString>("renamed"));
    // Clearing the selection emits once and removes the saved index.
    s.setSelectedSessionID(std::nullopt);
    QCOMPARE(changed.count(), 1);
    QVERIFY(!f.storedIndex());
}

void TestAppState::moveProjectGroup_data()
{
    // Sessions are created in the folders A, A, B, C; dir is the group moved, before the group it
    // goes in front of, and expected the folder order afterwards, where empty means no change.
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("before"); // empty: none
    QTest::addColumn<QString>("expected");
    // A A B C with A moved before C gives B A A C.
    QTest::newRow("A before C") << "A" << "C" << "B A A C";
    QTest::newRow("B to the end") << "B" << "" << "A A C B";
    QTest::newRow("C already last") << "C" << "" << "";
    QTest::newRow("A before A") << "A" << "A" << "";
    QTest::newRow("unknown group") << "Z" << "A" << "";
    // A target that names no group sends the moved group to the end.
    QTest::newRow("unknown target") << "A" << "Z" << "B C A A";
}

void TestAppState::moveProjectGroup()
{
    QFETCH(QString, dir);
    QFETCH(QString, before);
    QFETCH(QString, expected);
    AppStateFixture f;
    AppState& s = f.make();
    for (const char* n : {"A", "A", "B", "C"}) s.createSession(AgentKind::claude, std::nullopt, f.folder(n));
    const QList<AgentSessionPtr> old = s.sessions();
    QSignalSpy changed(&s, &AppState::sessionsChanged);
    // Counting UserDefaults changes shows a move that changes nothing also saves nothing.
    QSignalSpy saved(f.defaults.get(), &UserDefaults::changed);
    s.moveProjectGroup(ProjectGroupScope::all, f.folder(dir), before.isEmpty() ? std::nullopt : std::optional(f.folder(before)));
    QStringList got;
    // lastPathComponent reduces each session folder to its single letter for comparison.
    for (const auto& p : f.sessionFolders()) got.append(Paths::lastPathComponent(p));
    if (expected.isEmpty()) {
        QCOMPARE(s.sessions(), old);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(saved.count(), 0);
        return;
    }
    QCOMPARE(got.join(' '), expected);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(f.storedOpen().size(), 4);
    // The two A sessions keep their own order.
    if (dir == u"A") QVERIFY(s.sessions().indexOf(old[0]) < s.sessions().indexOf(old[1]));
}

void TestAppState::reorderedGroupOrder_data()
{
    // before empty means the moving entry goes to the end.
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QString>("moving");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QStringList>("expected");
    const QStringList abc{"a", "b", "c"};
    QTest::newRow("before first") << abc << "c" << "a" << QStringList{"c", "a", "b"};
    QTest::newRow("to end") << abc << "a" << "" << QStringList{"b", "c", "a"};
    QTest::newRow("self") << abc << "b" << "b" << abc;
    QTest::newRow("missing") << abc << "x" << "a" << abc;
    // Repeated entries collapse: moving a to the end of a, b, a gives b, a.
    QTest::newRow("duplicates removed") << QStringList{"a", "b", "a"} << "a" << "" << QStringList{"b", "a"};
}

void TestAppState::reorderedGroupOrder()
{
    QFETCH(QStringList, order);
    QFETCH(QString, moving);
    QFETCH(QString, before);
    QFETCH(QStringList, expected);
    // The :: qualifier calls the free function rather than this slot of the same name.
    QCOMPARE(::reorderedGroupOrder(order, moving, before.isEmpty() ? std::nullopt : std::optional(before)), expected);
}

void TestAppState::splicedOrderTable()
{
    // The first list flags positions and the second gives new contents for the flagged ones in
    // turn; with all flagged, the result is the second list.
    QCOMPARE(splicedOrder({true, true, true}, {2, 0, 1}), (QList<int>{2, 0, 1}));
    // Positions 1 and 3 are flagged, so they receive 3 and 1 in that order, while 0 and 2 stay: 0,
    // 3, 2, 1.
    QCOMPARE(splicedOrder({false, true, false, true}, {3, 1}), (QList<int>{0, 3, 2, 1}));
    QCOMPARE(splicedOrder({}, {}), QList<int>{});
}

void TestAppState::recentDirectories()
{
    AppStateFixture f;
    RecentDirectories r(f.defaults.get());
    QVERIFY(r.directories().isEmpty());
    for (const char* p : {"/a", "/b", "/c"}) r.add(p);
    r.add("/a");
    // Adding /a again moves it to the front rather than adding a duplicate.
    QCOMPARE(r.directories(), (QStringList{"/a", "/c", "/b"}));
    for (int i = 0; i < 12; ++i) r.add(QStringLiteral("/n%1").arg(i));
    // Twelve more additions leave only the ten newest, with /n11 first.
    QCOMPARE(r.directories().size(), 10);
    QCOMPARE(r.directories().first(), QStringLiteral("/n11"));
    QSignalSpy changed(&r, &RecentDirectories::directoriesChanged);
    r.setDirectories(r.directories());
    // Setting an equal list emits no change signal.
    QCOMPARE(changed.count(), 0);
    r.setDirectories({"/only"}); // stores nothing
    // The store still holds the ten entries written by add.
    QCOMPARE(f.defaults->stringList("recentDirectories")->size(), 10);
    // A stored list longer than 10 loads as it stands.
    QStringList many;
    for (int i = 0; i < 14; ++i) many.append(QStringLiteral("/m%1").arg(i));
    f.defaults->set("recentDirectories", many);
    // No cap is applied on load, so all fourteen come back.
    QCOMPARE(RecentDirectories(f.defaults.get()).directories(), many);
}

void TestAppState::recentDirectoriesIgnoresNonStringList()
{
    AppStateFixture f;
    // A list mixing a string and an integer is rejected whole, as is a single string below,
    // leaving an empty list.
    f.defaults->set("recentDirectories", QVariantList{QStringLiteral("/a"), qint64(3)});
    QVERIFY(RecentDirectories(f.defaults.get()).directories().isEmpty());
    f.defaults->set("recentDirectories", QStringLiteral("/a"));
    QVERIFY(RecentDirectories(f.defaults.get()).directories().isEmpty());
}

// Until the browser server exists, the model answers for it: port 0, a
// stable token per session, a private config file.
void TestAppState::browserStandIn()
{
    const QUuid id = QUuid::createUuid();
    auto& hooks = RuntimeHooks::shared();
    // The port is 0, so each URL carries port 0.
    QCOMPARE(hooks.currentBrowserPort(), quint16(0));
    const QString url = hooks.browserURL(id);
    // The same id yields the same URL on each call, so its token is stable.
    QCOMPARE(url, hooks.browserURL(id));
    QVERIFY(url.startsWith("http://127.0.0.1:0/mcp/"));
    // The token after the prefix is 32 characters long.
    QCOMPARE(url.size(), QString("http://127.0.0.1:0/mcp/").size() + 32);
    QVERIFY(url != hooks.browserURL(QUuid::createUuid()));
    // The URL's last path segment is the token, and the table maps it back to the session id.
    QCOMPARE(SessionTokenTable::shared().session(url.section('/', -1)), std::optional(id));

    const auto path = BrowserMCPRegistration::writeTerminalConfig(url, id);
    QVERIFY(path);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The config lives under the runtime folder, named after the id in upper case without braces.
    QCOMPARE(*path, runtime + "/corvanta-mcp/browser-" + id.toString(QUuid::WithoutBraces).toUpper() + ".json");
    // Masking out the owner bits must leave nothing, so neither the file nor its folder grants any
    // access to group or others.
    QCOMPARE(QFileInfo(*path).permissions() & 0x0077, QFileDevice::Permissions());
    QCOMPARE(QFileInfo(runtime + "/corvanta-mcp").permissions() & 0x0077, QFileDevice::Permissions());
    const QJsonObject o = QJsonDocument::fromJson(readFile(*path)).object();
    QCOMPARE(o.value("mcpServers").toObject().value("corvanta-browser").toObject(),
             (QJsonObject{{"type", "http"}, {"url", url}}));
    // A second write for the same id returns the same path.
    QCOMPARE(BrowserMCPRegistration::writeTerminalConfig(url, id), path); // replaced whole
    hooks.removeBrowserSession(id);
    // Removing the browser session deletes its config file.
    QVERIFY(!QFile::exists(*path));
    hooks.removeBrowserSession(id); // again: nothing happens

    // Without a runtime folder, a per-user folder under the temporary folder;
    // a folder planted there by someone else (here: a link) is refused.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    const auto dir = BrowserMCPRegistration::configDirectory();
    QVERIFY(dir);
    // The fallback folder's name ends with the user's id, so each user gets a folder of their own.
    QVERIFY(dir->endsWith("/corvanta-mcp-" + QString::number(::getuid())));
    QVERIFY(QFileInfo(*dir).isDir() && !QFileInfo(*dir).isSymLink());
    const QString planted = makeTempDir("planted");
    // TMPDIR is pointed at a fresh folder where a link is planted at the expected name, so the
    // fallback must reject it.
    qputenv("TMPDIR", QFile::encodeName(planted));
    QVERIFY(QFile::link(makeTempDir("elsewhere"), planted + "/corvanta-mcp-" + QString::number(::getuid())));
    // Once the folder is refused, no config can be written.
    QVERIFY(!BrowserMCPRegistration::configDirectory());
    QVERIFY(!BrowserMCPRegistration::writeTerminalConfig(url, id));
    // The environment is restored so later tests see the original runtime folder.
    qunsetenv("TMPDIR");
    qputenv("XDG_RUNTIME_DIR", saved);
}

QTEST_GUILESS_MAIN(TestAppState)
#include "tst_appstate.moc"
