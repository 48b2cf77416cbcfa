/*
 * Tests AgentSession together with its free helpers for token, cost, context-window and hover
 * text, using Qt Test and a FakeChatRuntime that each test drives directly. Sessions come in two
 * styles: terminal sessions report their own terminal fields, while acp sessions take status,
 * usage, title, models and modes from the runtime handed over in Init. Each data-driven test pairs
 * a _data table with a body that fetches every column and checks one call. The shared account
 * reader is reset before every test, so hover text only gains an Account line where a test sets
 * one.
 */
#include "model/AgentSession.h"
#include "model/ClaudeAccountReader.h"
#include "model/UsageFormat.h"

#include "FakeChatRuntime.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Builds a terminal-style session with no runtime; the caller owns the result, which tests wrap in
// unique_ptr. The default folder makes the name "app".
AgentSession* terminalSession(const QString& dir = QStringLiteral("/w/app"), QObject* parent = nullptr)
{
    AgentSession::Init init;
    init.workingDirectory = dir;
    init.style = ChatStyle::terminal;
    return new AgentSession(init, parent);
}

// Builds an acp session around the given runtime. The terminate test shows the session becomes the
// runtime's parent, which is why tests never delete the runtime themselves.
AgentSession* chatSession(FakeChatRuntime* runtime, const QString& dir = QStringLiteral("/w/app"))
{
    AgentSession::Init init;
    init.workingDirectory = dir;
    init.style = ChatStyle::acp;
    init.acp = runtime;
    return new AgentSession(init);
}

// The hover text reads the account; keep it fixed per test.
void setAccount(std::optional<QString> email)
{
    // The date callback always returns nothing; the file callback returns account JSON only when
    // an email is given, so nullopt makes the account unreadable.
    ClaudeAccount::setShared(ClaudeAccountReader(
        QStringLiteral("/fake"), [](const QString&) { return std::optional<QDateTime>(); },
        [email](const QString&) -> std::optional<QByteArray> {
            if (!email) return std::nullopt;
            return QStringLiteral(R"({"oauthAccount":{"emailAddress":"%1"}})").arg(*email).toUtf8();
        }));
}

// Mode whose second field is the upper-cased id, with an empty optional and an empty list after
// it; only the id matters to cycling.
SessionModeInfo mode(const QString& id) { return SessionModeInfo{id, id.toUpper(), std::nullopt, {}}; }

} // namespace

class TestAgentSession : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function, so no test inherits an account set by an earlier one.
    void init() { setAccount(std::nullopt); }
    // Removes the shared reader after the last test so it does not outlive this case.
    void cleanupTestCase() { ClaudeAccount::setShared(std::nullopt); }

    void initialValues();
    void displayName_data();
    void displayName();
    void statusFollowsStyle();
    void settersNotifyOnlyOnChange();
    void derivedSignals();
    void tokensFormat_data();
    void tokensFormat();
    void costFormat_data();
    void costFormat();
    void contextWindow_data();
    void contextWindow();
    void hoverAssembly_data();
    void hoverAssembly();
    void hoverInfoTerminal();
    void hoverInfoChat();
    void currentModelName();
    void cycleModeForward_data();
    void cycleModeForward();
    void terminate();
};

void TestAgentSession::initialValues()
{
    // A trailing slash still yields the name "app", while workingDirectory keeps the text
    // unchanged.
    std::unique_ptr<AgentSession> s(terminalSession(QStringLiteral("/w/app/")));
    QVERIFY(!s->id().isNull());
    QCOMPARE(s->name(), QStringLiteral("app"));
    QCOMPARE(s->workingDirectory(), QStringLiteral("/w/app/")); // kept as given
    QCOMPARE(s->terminalStatus(), AgentStatus::idle);
    QVERIFY(!s->terminalUsage() && !s->customName() && !s->localhostURL() && !s->worktree());
    QVERIFY(!s->needsAttention() && !s->muteAttention() && !s->showBrowserPanel() && !s->showLocalhostPanel());
    QCOMPARE(s->viewDriver(), ViewDriver::mac());
    QVERIFY(!s->gitMonitor() && !s->acp() && !s->continueConversation());
    QVERIFY(s->createdAt().isValid());
    std::unique_ptr<AgentSession> other(terminalSession());
    // Every new session gets its own id.
    QVERIFY(other->id() != s->id());
}

void TestAgentSession::displayName_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("customName"); // "<none>" for absent
    QTest::addColumn<QString>("title");      // "<none>" for absent
    QTest::addColumn<QString>("expected");
    // The sentinel lets a QString column express absence, since an empty custom name is a separate
    // case.
    const QString none = QStringLiteral("<none>");
    // The table expects a custom name to win when it is non-empty, and the default "New session"
    // text when nothing else differs from the folder name.
    QTest::newRow("fresh") << "/w/app" << "app" << none << none << "New session";
    QTest::newRow("agent title") << "/w/app" << "app" << none << "Fix login" << "Fix login";
    // A custom name wins even when it equals the folder name, although a title equal to the folder
    // name does not.
    QTest::newRow("custom equal to folder") << "/w/app" << "app" << "app" << "Fix login" << "app";
    QTest::newRow("empty custom counts as none") << "/w/app" << "app" << "" << none << "New session";
    // With no title, a name that differs from the folder name is shown.
    QTest::newRow("name from terminal title") << "/w/app" << "Add a form" << none << none << "Add a form";
    // Here the name "x" differs from the folder name, yet the result is the default, so a present
    // title equal to the folder name is not replaced by the name.
    QTest::newRow("title equal to folder") << "/w/app" << "x" << none << "app" << "New session";
    // The comparison is case-sensitive: "App" is not "app", so it is shown.
    QTest::newRow("exact comparison") << "/w/app" << "App" << none << none << "App";
}

void TestAgentSession::displayName()
{
    QFETCH(QString, dir);
    QFETCH(QString, name);
    QFETCH(QString, customName);
    QFETCH(QString, title);
    QFETCH(QString, expected);
    auto* runtime = new FakeChatRuntime(dir);
    // The title is only set for rows that have one, leaving the runtime's title unset otherwise.
    if (title != u"<none>") runtime->setTitle(title);
    std::unique_ptr<AgentSession> s(chatSession(runtime, dir));
    s->setName(name);
    if (customName != u"<none>") s->setCustomName(customName);
    QCOMPARE(s->displayName(), expected);
}

void TestAgentSession::statusFollowsStyle()
{
    auto* runtime = new FakeChatRuntime;
    std::unique_ptr<AgentSession> chat(chatSession(runtime));
    // For acp sessions the terminal status is ignored; status() reports the runtime's busy.
    chat->setTerminalStatus(AgentStatus::errored);
    runtime->setStatus(AgentStatus::busy);
    QCOMPARE(chat->status(), AgentStatus::busy);

    std::unique_ptr<AgentSession> term(terminalSession());
    term->setTerminalStatus(AgentStatus::exited);
    QCOMPARE(term->status(), AgentStatus::exited);

    AgentSession::Init init;
    init.workingDirectory = QStringLiteral("/w/x");
    init.style = ChatStyle::acp; // no runtime installed
    // An acp session without a runtime still answers status(), with idle.
    AgentSession bare(init);
    QCOMPARE(bare.status(), AgentStatus::idle);
}

void TestAgentSession::settersNotifyOnlyOnChange()
{
    std::unique_ptr<AgentSession> s(terminalSession());
    QSignalSpy usage(s.get(), &AgentSession::terminalUsageChanged);
    QSignalSpy worktree(s.get(), &AgentSession::worktreeChanged);
    QSignalSpy driver(s.get(), &AgentSession::viewDriverChanged);
    QSignalSpy custom(s.get(), &AgentSession::customNameChanged);
    QSignalSpy monitor(s.get(), &AgentSession::gitMonitorChanged);

    // Setting the same usage twice emits once; changing the count from 5 to 6 emits again, giving
    // 2.
    s->setTerminalUsage(TerminalUsage{QStringLiteral("m"), 5});
    s->setTerminalUsage(TerminalUsage{QStringLiteral("m"), 5});
    s->setTerminalUsage(TerminalUsage{QStringLiteral("m"), 6});
    QCOMPARE(usage.count(), 2);

    const WorktreeInfo wt{QStringLiteral("b"), QStringLiteral("/p"), true, QStringLiteral("/base")};
    s->setWorktree(wt);
    s->setWorktree(wt);
    auto other = wt;
    // Dropping the base makes the value differ, so this third write emits.
    other.base.reset();
    s->setWorktree(other);
    QCOMPARE(worktree.count(), 2);

    const QUuid phone = QUuid::createUuid();
    s->setViewDriver(ViewDriver::remote(phone));
    s->setViewDriver(ViewDriver::remote(phone));
    s->setViewDriver(ViewDriver::mac());
    QCOMPARE(driver.count(), 2);

    // Going from absent to empty emits, repeating empty does not, and going back to absent emits,
    // giving 2.
    s->setCustomName(QString());
    s->setCustomName(QString());
    s->setCustomName(std::nullopt); // absent differs from empty
    QCOMPARE(custom.count(), 2);

    // The monitor is announced on every write, also of the same value.
    s->setGitMonitor(nullptr);
    s->setGitMonitor(nullptr);
    QCOMPARE(monitor.count(), 2);
}

void TestAgentSession::derivedSignals()
{
    auto* runtime = new FakeChatRuntime;
    std::unique_ptr<AgentSession> chat(chatSession(runtime));
    QSignalSpy display(chat.get(), &AgentSession::displayNameChanged);
    QSignalSpy status(chat.get(), &AgentSession::statusChanged);
    QSignalSpy hover(chat.get(), &AgentSession::hoverInfoChanged);
    // The title and the custom name each change the display name, giving 2. Only the runtime's
    // status counts for status, and only the runtime's usage counts for hover.
    runtime->setTitle(QStringLiteral("T"));
    chat->setCustomName(QStringLiteral("c"));
    runtime->setStatus(AgentStatus::busy);
    chat->setTerminalStatus(AgentStatus::errored); // not this style's status
    runtime->setUsage(UsageReport{1, 2, std::nullopt, {}});
    QCOMPARE(display.count(), 2);
    QCOMPARE(status.count(), 1);
    QCOMPARE(hover.count(), 1);

    std::unique_ptr<AgentSession> term(terminalSession());
    QSignalSpy termStatus(term.get(), &AgentSession::statusChanged);
    QSignalSpy termHover(term.get(), &AgentSession::hoverInfoChanged);
    // For a terminal session the terminal status and terminal usage drive statusChanged and
    // hoverInfoChanged.
    term->setTerminalStatus(AgentStatus::busy);
    term->setTerminalUsage(TerminalUsage{QStringLiteral("m"), 1});
    QCOMPARE(termStatus.count(), 1);
    QCOMPARE(termHover.count(), 1);
}

void TestAgentSession::tokensFormat_data()
{
    QTest::addColumn<qint64>("n");
    QTest::addColumn<QString>("text");
    // Negative counts are printed as plain numbers without a suffix.
    QTest::newRow("negative") << qint64(-5000) << "-5000";
    QTest::newRow("999") << qint64(999) << "999";
    QTest::newRow("1000") << qint64(1000) << "1.0k";
    QTest::newRow("1500") << qint64(1500) << "1.5k";
    // The k/M choice uses the raw value, so 999999 is divided by 1000 and rounded to one decimal,
    // giving 1000.0k instead of 1.0M.
    QTest::newRow("999999") << qint64(999999) << "1000.0k";
    QTest::newRow("1000000") << qint64(1000000) << "1.0M";
    QTest::newRow("2500000") << qint64(2500000) << "2.5M";
}

void TestAgentSession::tokensFormat()
{
    QFETCH(qint64, n);
    QFETCH(QString, text);
    QCOMPARE(UsageFormat::tokens(n), text);
}

void TestAgentSession::costFormat_data()
{
    QTest::addColumn<double>("amount");
    QTest::addColumn<QString>("currency");
    QTest::addColumn<QString>("text");
    // USD gets a dollar sign. Amounts below a cent get four decimals (0.004 gives $0.0040); other
    // codes are printed as given before the amount.
    QTest::newRow("usd") << 1.5 << "USD" << "$1.50";
    QTest::newRow("small usd") << 0.004 << "USD" << "$0.0040";
    QTest::newRow("eur") << 2.0 << "EUR" << "EUR 2.00";
    // Only the exact code "USD" earns the dollar sign.
    QTest::newRow("lower-case usd is a code") << 1.0 << "usd" << "usd 1.00";
    // Exactly one cent stays at two decimals, so the four-decimal case applies only below 0.01.
    QTest::newRow("exactly a cent") << 0.01 << "USD" << "$0.01";
}

void TestAgentSession::costFormat()
{
    QFETCH(double, amount);
    QFETCH(QString, currency);
    QFETCH(QString, text);
    QCOMPARE(UsageFormat::cost(amount, currency), text);
}

void TestAgentSession::contextWindow_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<qint64>("window");
    // The 1M marker in the name takes precedence over the haiku family.
    QTest::newRow("1m wins over haiku") << "claude-haiku-[1M]" << qint64(1000000);
    QTest::newRow("haiku") << "claude-haiku-4-5" << qint64(200000);
    // Family matching ignores case: "Claude-Opus-4" maps like opus.
    QTest::newRow("opus") << "Claude-Opus-4" << qint64(1000000);
    QTest::newRow("sonnet") << "claude-sonnet-4-5" << qint64(1000000);
    QTest::newRow("fable") << "fable-2" << qint64(1000000);
    // Unrecognised models get the 200000 window.
    QTest::newRow("other") << "gpt-x" << qint64(200000);
}

void TestAgentSession::contextWindow()
{
    QFETCH(QString, model);
    QFETCH(qint64, window);
    QCOMPARE(mappedContextWindow(model), window);
}

void TestAgentSession::hoverAssembly_data()
{
    using OS = std::optional<QString>;
    using OI = std::optional<qint64>;
    using OD = std::optional<double>;
    QTest::addColumn<OS>("model");
    QTest::addColumn<OI>("used");
    QTest::addColumn<OI>("size");
    QTest::addColumn<OD>("cost");
    QTest::addColumn<OS>("currency");
    QTest::addColumn<OS>("account");
    QTest::addColumn<OS>("expected");
    // All inputs absent gives no text at all. Otherwise lines appear in the order Model, Context,
    // Cost, Account, each only when its input is present, joined by newlines.
    QTest::newRow("nothing") << OS() << OI() << OI() << OD() << OS() << OS() << OS();
    QTest::newRow("account only") << OS() << OI() << OI() << OD() << OS() << OS("a@b.c") << OS("Account: a@b.c");
    // 50000 of 200000 is 25%, and both counts use the token format.
    QTest::newRow("all")
        << OS("opus") << OI(50000) << OI(200000) << OD(1.5) << OS("EUR") << OS("a@b.c")
        << OS("Model: opus\nContext: 50.0k / 200.0k (25%)\nCost: EUR 1.50\nAccount: a@b.c");
    // 300000 of 200000 would be 150%; the percentage is capped at 100.
    QTest::newRow("over full capped") << OS() << OI(300000) << OI(200000) << OD() << OS() << OS()
                                      << OS("Context: 300.0k / 200.0k (100%)");
    // A zero size drops the Context line instead of dividing by zero.
    QTest::newRow("size zero no line") << OS("m") << OI(5) << OI(0) << OD() << OS() << OS() << OS("Model: m");
    // 1999 of 1000000 is 0.1999%, truncated to 0, while 1999 still formats as 2.0k.
    QTest::newRow("truncated percentage") << OS() << OI(1999) << OI(1000000) << OD() << OS() << OS()
                                          << OS("Context: 2.0k / 1.0M (0%)");
    // A cost with no currency is formatted as USD.
    QTest::newRow("cost without currency") << OS() << OI() << OI() << OD(0.004) << OS() << OS() << OS("Cost: $0.0040");
    // Negative usage is not clamped: -10 of 100 gives -10%.
    QTest::newRow("negative used") << OS() << OI(-10) << OI(100) << OD() << OS() << OS() << OS("Context: -10 / 100 (-10%)");
}

void TestAgentSession::hoverAssembly()
{
    using OS = std::optional<QString>;
    using OI = std::optional<qint64>;
    using OD = std::optional<double>;
    QFETCH(OS, model);
    QFETCH(OI, used);
    QFETCH(OI, size);
    QFETCH(OD, cost);
    QFETCH(OS, currency);
    QFETCH(OS, account);
    QFETCH(OS, expected);
    QCOMPARE(assembleHoverInfo(model, used, size, cost, currency, account), expected);
}

void TestAgentSession::hoverInfoTerminal()
{
    std::unique_ptr<AgentSession> s(terminalSession());
    QVERIFY(!s->hoverInfo());
    // The haiku window (200k) is smaller than the used tokens: 1M instead.
    s->setTerminalUsage(TerminalUsage{QStringLiteral("claude-haiku-x"), 250000});
    QCOMPARE(s->hoverInfo(), std::optional<QString>("Model: claude-haiku-x\nContext: 250.0k / 1.0M (25%)"));
    setAccount(QStringLiteral("me@x.org"));
    // 1000 of 200000 is 0.5%, truncated to 0; the account set just before now adds its line.
    s->setTerminalUsage(TerminalUsage{QStringLiteral("gpt"), 1000});
    QCOMPARE(s->hoverInfo(), std::optional<QString>("Model: gpt\nContext: 1.0k / 200.0k (0%)\nAccount: me@x.org"));
}

void TestAgentSession::hoverInfoChat()
{
    auto* runtime = new FakeChatRuntime;
    std::unique_ptr<AgentSession> s(chatSession(runtime));
    // An acp session ignores terminal usage, so the hover stays empty.
    s->setTerminalUsage(TerminalUsage{QStringLiteral("ignored"), 1}); // not this style's usage
    QVERIFY(!s->hoverInfo());
    runtime->setModels({ModelInfoEntry{QStringLiteral("opus-id"), QStringLiteral("Opus"), std::nullopt, {}}},
                       QStringLiteral("opus-id"));
    // The report's own size is used: 300000 of 200000 is capped at 100%. The Model line shows the
    // display name "Opus", not the id, and 0.5 USD gives $0.50.
    runtime->setUsage(UsageReport{300000, 200000, UsageCost{0.5, QStringLiteral("USD")}, {}});
    QCOMPARE(s->hoverInfo(), std::optional<QString>("Model: Opus\nContext: 300.0k / 200.0k (100%)\nCost: $0.50"));
}

void TestAgentSession::currentModelName()
{
    auto* runtime = new FakeChatRuntime;
    std::unique_ptr<AgentSession> s(chatSession(runtime));
    QVERIFY(!s->currentModelName());
    const QList<ModelInfoEntry> models{{QStringLiteral("a"), QStringLiteral("Alpha"), std::nullopt, {}},
                                       {QStringLiteral("b"), QStringLiteral("Beta"), std::nullopt, {}}};
    runtime->setModels(models, QStringLiteral("b"));
    QCOMPARE(s->currentModelName(), std::optional<QString>("Beta"));
    // A current id missing from the list is shown as the id itself.
    runtime->setModels(models, QStringLiteral("zeta"));
    QCOMPARE(s->currentModelName(), std::optional<QString>("zeta"));
    std::unique_ptr<AgentSession> term(terminalSession());
    // Terminal sessions never have a model name.
    QVERIFY(!term->currentModelName());
}

void TestAgentSession::cycleModeForward_data()
{
    QTest::addColumn<QStringList>("modes");
    QTest::addColumn<QString>("current"); // empty: absent
    QTest::addColumn<QString>("selected"); // empty: nothing selected
    const QStringList abc{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
    // Cycling goes to the next mode and wraps from the last to the first; an absent or unknown
    // current mode selects the first, and an empty list selects nothing.
    QTest::newRow("wraps") << abc << "C" << "A";
    QTest::newRow("next") << abc << "A" << "B";
    QTest::newRow("absent") << abc << "" << "A";
    QTest::newRow("unknown") << abc << "Q" << "A";
    QTest::newRow("no modes") << QStringList() << "A" << "";
}

void TestAgentSession::cycleModeForward()
{
    QFETCH(QStringList, modes);
    QFETCH(QString, current);
    QFETCH(QString, selected);
    auto* runtime = new FakeChatRuntime;
    std::unique_ptr<AgentSession> s(chatSession(runtime));
    QList<SessionModeInfo> list;
    for (const auto& m : modes) list.append(mode(m));
    runtime->setModes(list, current.isEmpty() ? std::nullopt : std::optional<QString>(current));
    s->cycleModeForward();
    // The runtime records each selection request, so at most one entry is expected.
    QCOMPARE(runtime->selectedModes, selected.isEmpty() ? QStringList() : QStringList{selected});
}

void TestAgentSession::terminate()
{
    // The hooks record removed bridge ids; they are created before the sessions so the terminate
    // calls are captured.
    FakeRuntimeHooks hooks;
    std::unique_ptr<AgentSession> term(terminalSession());
    term->setTerminalStatus(AgentStatus::busy);
    term->terminate();
    // Terminating a terminal session removes the bridge keyed by the session id.
    QCOMPARE(hooks.removedBridges, QList<QUuid>{term->id()});
    QCOMPARE(term->terminalStatus(), AgentStatus::busy); // fields keep their last values

    auto* runtime = new FakeChatRuntime;
    std::unique_ptr<AgentSession> chat(chatSession(runtime));
    chat->terminate();
    QCOMPARE(runtime->terminateCount, 1);
    // Terminating a chat session calls the runtime's terminate once and removes no bridge.
    QCOMPARE(hooks.removedBridges.size(), 1); // a chat session has no bridge
    QCOMPARE(runtime->parent(), chat.get());  // the session owns its runtime
}

QTEST_GUILESS_MAIN(TestAgentSession)
#include "tst_agentsession.moc"
