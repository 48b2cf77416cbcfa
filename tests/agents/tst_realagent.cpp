// A chat-style session against the real agent package that the application
// starts through npx (tests/peers/claude-agent-acp, run by the fake npx in its
// place), with no account and no network. Labelled "realagent", so it can be
// left out with `ctest -LE realagent` where that package cannot be installed.
//
// Without an account the agent gets only so far: run as root, its
// "session/new" refuses to bypass permissions; as any other user the session
// starts and the first prompt asks for authentication. Either way the session
// must say so, end errored and leave no process of the agent behind.
#include "common/TestSupport.h"

#include "agents/ACPSession.h"
#include "platform/ShellEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace TestSupport;

namespace {

QString agentEntry()
{
    return peersDir() + QStringLiteral("/claude-agent-acp/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js");
}

// Every process that belongs to the agent while it runs: its process group
// and anything below its first process, whatever group that put itself in.
class ProcessWatch : public QObject {
public:
    explicit ProcessWatch(std::function<qint64()> leader)
        : m_leader(std::move(leader))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { look(); });
        m_timer.start(20);
    }

    void look()
    {
        const qint64 leader = m_leader();
        if (leader <= 0) return;
        m_leaderSeen = leader;
        const QList<ProcessStat> all = allProcesses();
        QSet<qint64> ours{leader};
        for (bool grew = true; grew;) {
            grew = false;
            for (const ProcessStat& p : all) {
                if (p.state == 'Z' || ours.contains(p.pid)) continue;
                if (p.pgrp == leader || ours.contains(p.ppid)) {
                    ours.insert(p.pid);
                    grew = true;
                }
            }
        }
        for (const ProcessStat& p : all)
            if (ours.contains(p.pid) && p.state != 'Z') m_seen.insert(key(p), p);
    }

    void stop() { m_timer.stop(); }
    qint64 leader() const { return m_leaderSeen; }
    QStringList names() const
    {
        QStringList out;
        for (const ProcessStat& p : m_seen) out.append(QString::fromUtf8(p.comm));
        out.removeDuplicates();
        out.sort();
        return out;
    }
    // The processes seen earlier that still run (the same process, not a
    // reused id).
    QStringList survivors() const
    {
        QStringList out;
        for (const ProcessStat& p : m_seen) {
            const auto now = processStat(p.pid);
            if (now && now->state != 'Z' && now->startTime == p.startTime)
                out.append(QStringLiteral("%1 (%2)").arg(QString::fromUtf8(p.comm)).arg(p.pid));
        }
        return out;
    }

private:
    static QString key(const ProcessStat& p) { return QStringLiteral("%1/%2").arg(p.pid).arg(p.startTime); }

    std::function<qint64()> m_leader;
    QTimer m_timer;
    qint64 m_leaderSeen = 0;
    QHash<QString, ProcessStat> m_seen;
};

} // namespace

class TestRealAgent : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo::exists(agentEntry()),
                 "the real agent package is missing: run `make npm-deps` (tests/peers/claude-agent-acp), "
                 "or leave this suite out with `ctest -LE realagent`");
    }

    void startsWithoutAnAccount()
    {
        const QString root = makeTempDir("real");
        const QString dir = root + "/project";
        QDir().mkpath(dir);
        const QString record = root + "/npx.json";
        QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
        base.insert("PATH", fakesDir() + u':' + base.value("PATH"));
        base.insert("ACP_NPX_AGENT", agentEntry());
        base.insert("ACP_NPX_RECORD", record);
        const QProcessEnvironment env = ShellEnvironment::enriched(base);

        // The application's own grace period; the real package's start on a
        // loaded machine takes longer than the application's 30 s to answer
        // "initialize".
        ACPSessionOptions o;
        o.initializeTimeoutMs = 180000;
        o.environment = [env] { return env; };
        o.mcpServers = [] { return QList<acp::McpServerStdio>{}; };
        auto session = std::make_unique<ACPSession>(AgentKind::claude, dir, std::nullopt, o);
        ProcessWatch watch([&] {
            const QByteArray r = readFile(record);
            return r.isEmpty() ? qint64(0) : QJsonDocument::fromJson(r).object().value("pid").toInteger();
        });

        const bool asRoot = ::geteuid() == 0;
        QTRY_VERIFY_WITH_TIMEOUT(session->status() != AgentStatus::busy, 240000);
        if (asRoot) {
            QCOMPARE(session->status(), AgentStatus::errored);
            const QString expected = QStringLiteral("Failed to start Claude: Internal error: --dangerously-skip-permissions "
                                                    "cannot be used with root/sudo privileges");
            QVERIFY2(session->errorText().value_or(QString()).startsWith(expected), qPrintable(session->errorText().value_or("(none)")));
            QVERIFY(!session->sessionId());
        } else {
            QVERIFY2(session->status() == AgentStatus::idle, qPrintable(session->errorText().value_or("?")));
            QVERIFY(session->sessionId());
            session->send("hello");
            QTRY_VERIFY_WITH_TIMEOUT(session->inFlight(), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!session->inFlight(), 90000);
            QCOMPARE(session->status(), AgentStatus::errored);
            QVERIFY2(session->errorText().value_or(QString()).contains("Authentication required"),
                     qPrintable(session->errorText().value_or("(none)")));
            // Closing the session ends the agent.
            session->terminate();
            QTRY_COMPARE(session->status(), AgentStatus::exited);
        }
        watch.look();
        watch.stop();
        const qint64 leader = watch.leader();
        QVERIFY(leader > 0);
        qInfo() << "agent processes seen:" << watch.names();

        // Nothing of the agent is left a little later.
        QTest::qWait(2000);
        QVERIFY2(processGroupMembers(leader).isEmpty(), "the agent's process group is still there");
        QVERIFY2(watch.survivors().isEmpty(), qPrintable(watch.survivors().join(", ")));
        QCOMPARE(session->agentProcessId(), 0);
    }
};

QTEST_GUILESS_MAIN(TestRealAgent)
#include "tst_realagent.moc"
