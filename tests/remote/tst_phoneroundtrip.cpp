// A phone typing into a terminal session: each line's answer comes back in
// output frames without waiting on the phone's delayed acknowledgements
// (Nagle's algorithm on the server's socket would hold it about 40 ms). The
// socket's option is checked, not a time: a busy machine's delays would blur
// the two (bench_phone_roundtrip measures the figure).

#include "FakeTerminalAgent.h"
#include "PhoneClients.h"
#include "TerminalPhoneServer.h"
#include "../model/AppStateFixture.h"

#include "agents/TerminalSessionView.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr bool kSanitized = TerminalPhoneServer::sanitized;

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

// TCP_NODELAY of every connected socket of this process whose local port is
// `port`: the server's side of each phone's connection.
QList<int> noDelayOfAccepted(quint16 port)
{
    QList<int> out;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& name : fds) {
        const int fd = name.toInt();
        sockaddr_storage local{}, peer{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        quint16 localPort = 0;
        if (local.ss_family == AF_INET) localPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        else if (local.ss_family == AF_INET6) localPort = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        else continue;
        len = sizeof peer;
        // The listening socket has no peer.
        if (localPort != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        int on = -1;
        len = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) continue;
        out << on;
    }
    return out;
}

} // namespace

class TestPhoneRoundTrip : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The session's program answers each line in two writes 1 ms apart,
        // as an interactive program does; each goes out as its own small
        // output frame after the terminal's echo, and without TCP_NODELAY
        // the later ones would wait for the phone's delayed acknowledgement.
        const QString bin = QDir::homePath() + QStringLiteral("/.local/bin");
        QVERIFY(QDir().mkpath(bin));
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        QVERIFY(TestSupport::writeFile(
            bin + QStringLiteral("/claude"),
            "#!/bin/sh\nexec '" + node.toUtf8()
                + "' -e \"let b = ''; process.stdin.on('data', (d) => { b += d; let i;"
                  " while ((i = b.indexOf('\\\\n')) >= 0) { const l = b.slice(0, i).replace('\\\\r', '');"
                  " b = b.slice(i + 1); process.stdout.write('you said: ');"
                  " setTimeout(() => process.stdout.write(l + '\\\\r\\\\n'), 1); } });\"\n"));
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/claude"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                           | QFileDevice::ExeOwner));
        QVERIFY(useFakeTerminalAgent());
    }

    // The phone's connection has Nagle's algorithm off on the server's side,
    // and 500 typed lines, each 4 ms after the answer to the one before, are
    // each answered.
    void typedLinesAnswerPromptly()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        TerminalPhoneServer phoneServer;
        AppState& state = phoneServer.state;
        RemoteServer& server = phoneServer.server;
        const QString& token = phoneServer.token;
        QVERIFY(!token.isEmpty());
        QVERIFY(phoneServer.started);
        AgentSessionPtr session =
            state.createSession(AgentKind::claude, std::nullopt, phoneServer.fx.folder(QStringLiteral("s")));
        const auto cleanup = qScopeGuard([&] {
            server.stop();
            state.removeSession(session.data());
            PhoneClients::waitFor(10000, [] { return TerminalSessionView::bridges().isEmpty(); });
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        });

        PhoneClients phones;
        phones.open(QStringLiteral("p"), server.listeningPort());
        QVERIFY(phones.opened(QStringLiteral("p")));
        phones.send(QStringLiteral("p"), "{\"t\":\"pair\",\"token\":\"" + token.toUtf8() + "\"}");
        QCOMPARE(phones.waitMessages(QStringLiteral("p"), 2).size(), 2);
        const QString id = idText(session->id());
        phones.send(QStringLiteral("p"), "{\"t\":\"claimView\",\"id\":\"" + id.toUtf8() + "\"}");
        QVERIFY(PhoneClients::waitFor(10000, [&] {
            const auto msgs = phones.messages(QStringLiteral("p"));
            return std::any_of(msgs.cbegin(), msgs.cend(), [](const QByteArray& m) { return m.startsWith("{\"t\":\"attached\""); });
        }));
        const QList<int> noDelay = noDelayOfAccepted(server.listeningPort());
        QCOMPARE(noDelay.size(), 1);
        QVERIFY(noDelay.first() != 0);

        const int lines = kSanitized ? 150 : 500;
        phones.command({{"op", "typeRtt"}, {"c", "p"}, {"id", id}, {"n", lines}, {"gapMs", 4}, {"prefix", "k"},
                        {"reply", "you said: "}});
        const auto done = phones.event(QStringLiteral("p"), QStringLiteral("typeRtt"), 120000);
        QVERIFY(done);
        QList<double> values;
        for (const QJsonValue v : (*done)["values"].toArray()) values << v.toDouble();
        QCOMPARE(values.size(), lines);
        // The first answers include the program's start.
        values = values.mid(5);
        qInfo("typed-line round trip p50 %.2f ms over %lld lines", median(values), qlonglong(values.size()));
    }
};

QTEST_MAIN(TestPhoneRoundTrip)
#include "tst_phoneroundtrip.moc"
