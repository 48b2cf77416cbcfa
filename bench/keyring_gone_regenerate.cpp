// A paired phone's round trips while "Regenerate" is clicked with no keyring
// running (its daemon killed): every click asks the keyring, on the main
// thread, which also answers the phone. The phone sends one listSessions
// every 10 ms after the last answer and times each; baseline, in the same
// run: the same round trips with the keyring running and nobody clicking.
// Goal: the slowest round trip during the clicks at most 500 ms.
// Then the silent cases: a keyring service that holds its name and answers
// nothing (its daemon stopped with SIGSTOP, as a hung one is; a stand-in
// that never answers), 20 clicks each, with the Email and Remote panes shown
// over a locked keyring. Goal: the slowest round trip at most 1.5 s (one
// short question of the keyring at most).
// Last, a stand-in that answers only the short questions, never a call of
// the keyring library ("answers only probes"), for 100 s at the product's
// intervals, nobody clicking. Goal: the slowest round trip after the first
// at most 1.5 s.
// Runs on a private session bus of its own with gnome-keyring on it.
// Usage: bench_keyring_gone_regenerate [round trips]   (needs node, `make
// npm-deps`, dbus-run-session and gnome-keyring)

#include "BenchPhone.h"
#include "assistant/mail/EmailCredentials.h"
#include "assistant/mail/EmailSettingsView.h"
#include "fakes/session-bus/PrivateSessionBus.h"
#include "fakes/session-bus/SilentSecretService.h"
#include "model/KeychainTokenStore.h"
#include "model/RemotePairing.h"
#include "platform/Keyring.h"
#include "platform/UserDefaults.h"
#include "remote/RemoteController.h"
#include "remote/RemoteSettingsView.h"
#include "widgets/KeyringUnlockRow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(double(v.size() - 1) * p)];
}

std::vector<double> roundTrips(BenchPhone& phone, int n, qsizetype& seen)
{
    phone.command({{"op", "rtt"}, {"c", "p"}, {"n", n}, {"gapMs", 10}});
    const auto e = phone.wait([](const QJsonObject& o) { return o["ev"].toString() == "rtt"; }, 300000, seen);
    seen = phone.events.size();
    std::vector<double> values;
    if (e)
        for (const QJsonValue v : (*e)["values"].toArray()) values.push_back(v.toDouble());
    return values;
}

double slowest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void pause(int ms)
{
    QEventLoop settle;
    QTimer::singleShot(ms, &settle, &QEventLoop::quit);
    settle.exec();
}

void print(const char* what, const std::vector<double>& v)
{
    std::printf("%-28s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu)\n", what, percentile(v, 0.5),
                percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()), v.size());
}

} // namespace

int main(int argc, char** argv)
{
    PrivateSessionBus::ensure(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int n = argc > 1 ? std::max(10, atoi(argv[1])) : 300;
    QTemporaryDir dir;
    // The bench's keyring lives here, never in the user's own.
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
    if (!PrivateSessionBus::active() || !PrivateSessionBus::startKeyring()) {
        std::fprintf(stderr, "needs dbus-run-session and gnome-keyring\n");
        return 1;
    }
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    UserDefaults::setStandard(&defaults);
    quint16 port = 0;
    {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost)) port = probe.serverPort();
    }
    RemoteController::Options o;
    o.port = port;
    o.tailscale = TailscaleServe::Options::onlyAt({dir.filePath(QStringLiteral("no-tailscale"))});
    o.defaults = &defaults;
    o.makePairing = [] {
        return std::make_unique<RemotePairing>(
            std::make_shared<KeychainTokenStore>(QStringLiteral("corvanta.bench"), QStringLiteral("pairing")), nullptr,
            QString());
    };
    o.machineInfoPath = QString();
    o.hostName = [] { return QStringLiteral("bench"); };
    RemoteController remote(nullptr, o);
    remote.setEnabled(true);
    BenchPhone phone;
    {
        QEventLoop settle;
        QTimer::singleShot(500, &settle, &QEventLoop::quit);
        settle.exec();
    }
    const auto code = remote.pairingCode();
    if (!code || !remote.server() || !remote.server()->isListening()) {
        std::fprintf(stderr, "the phone server did not start\n");
        return 1;
    }
    phone.command({{"op", "open"}, {"c", "p"}, {"url", QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)}});
    if (!phone.wait([](const QJsonObject& e) { return e["ev"].toString() == "open"; })) {
        std::fprintf(stderr, "the phone could not connect\n");
        return 1;
    }
    phone.command({{"op", "send"}, {"c", "p"}, {"text", QStringLiteral("{\"t\":\"pair\",\"token\":\"%1\"}").arg(*code)}});
    if (!phone.wait([](const QJsonObject& e) { return e["ev"].toString() == "msg"; })) {
        std::fprintf(stderr, "the phone did not pair\n");
        return 1;
    }
    qsizetype seen = phone.events.size();

    const std::vector<double> calm = roundTrips(phone, n, seen);
    (void)PrivateSessionBus::killKeyring();
    int clicks = 0;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        remote.rotatePairingCode();
        ++clicks;
    });
    clicker.start(50);
    const std::vector<double> clicked = roundTrips(phone, n, seen);
    clicker.stop();

    std::printf("keyring gone, Regenerate clicked %d times\n", clicks);
    std::printf("reason shown: %s\n", qPrintable(remote.rotationError().value_or(QStringLiteral("(none)"))));
    print("calm (keyring running)", calm);
    print("clicking (no keyring)", clicked);
    const double calmMax = calm.empty() ? 0 : *std::max_element(calm.begin(), calm.end());
    const double clickedMax = clicked.empty() ? 0 : *std::max_element(clicked.begin(), clicked.end());
    std::printf("ratio: %.2f (slowest while clicking / slowest calm)\n", calmMax > 0 ? clickedMax / calmMax : 0.0);
    std::printf("ratio: %.3f (slowest while clicking / 500 ms goal), goal at most 1\n", clickedMax / 500.0);

    // 20 clicks, 100 ms apart, while the phone keeps asking.
    const auto clickTwenty = [&](const char* label) {
        int made = 0;
        QTimer twenty;
        QObject::connect(&twenty, &QTimer::timeout, [&] {
            if (made == 20) return twenty.stop();
            remote.rotatePairingCode();
            ++made;
        });
        twenty.start(100);
        const std::vector<double> v = roundTrips(phone, n, seen);
        twenty.stop();
        std::printf("%s: Regenerate clicked %d times\n", label, made);
        std::printf("reason shown: %s\n", qPrintable(remote.rotationError().value_or(QStringLiteral("(none)"))));
        print(label, v);
        std::printf("ratio: %.3f (slowest while clicking, %s / 1.5 s goal), goal at most 1\n", slowest(v) / 1500.0,
                    label);
    };

    if (!PrivateSessionBus::startKeyring()) {
        std::fprintf(stderr, "the keyring did not start again\n");
        return 1;
    }
    pause(1000);
    // Both panes shown with the keyring locked, as a user would see them:
    // each Unlock… row asks the keyring too (the Remote one only where the
    // code was unread, which a paired phone rules out here).
    (void)Keyring::write(QStringLiteral("corvanta.email"), QStringLiteral("emailAppPassword"),
                         QStringLiteral("bench password"));
    (void)PrivateSessionBus::lockKeyring();
    QWidget panes;
    auto* layout = new QVBoxLayout(&panes);
    auto* remotePane = new RemoteSettingsView(&remote, &panes);
    layout->addWidget(remotePane);
    auto* emailPane =
        new EmailSettingsView(std::make_unique<EmailCredentials>(), dir.filePath(QStringLiteral("mail")), &panes);
    layout->addWidget(emailPane);
    panes.show();
    pause(1000);
    std::printf("Unlock… rows shown: email %s, remote %s\n", emailPane->keyringRow()->isHidden() ? "no" : "yes",
                remotePane->keyringRow()->isHidden() ? "no" : "yes");
    const uint stopped = PrivateSessionBus::pauseKeyring();
    clickTwenty("silent (daemon stopped)");
    PrivateSessionBus::resumeKeyring(stopped);
    (void)PrivateSessionBus::killKeyring();
    pause(500);

    SilentSecretService stand;
    if (!stand.start()) {
        std::fprintf(stderr, "the stand-in could not take the name\n");
        return 1;
    }
    pause(500);
    clickTwenty("silent (stand-in never answers)");
    stand.stop();
    pause(500);

    // A stand-in that answers the short questions but never a call of the
    // keyring library, at the product's intervals (1 s question, 10 s call,
    // 30 s before asking again), the panes shown and nobody clicking. Once
    // a library call found it silent (off the main thread, as it came), the
    // phone's round trips are timed for 100 s.
    SilentSecretService questionsOnly(true);
    if (!questionsOnly.start()) {
        std::fprintf(stderr, "the stand-in could not take the name\n");
        return 1;
    }
    {
        QElapsedTimer marked;
        marked.start();
        while (!Keyring::isSilent() && marked.elapsed() < 60000) pause(100);
        std::printf("answers only probes: found silent after %lld ms\n", qlonglong(marked.elapsed()));
    }
    const auto questionsAsked = [&questionsOnly] {
        return questionsOnly.calls().count(QStringLiteral("org.freedesktop.Secret.Service.ReadAlias"));
    };
    const qsizetype asked = questionsAsked();
    std::vector<double> quiet;
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 100000) {
        const std::vector<double> more = roundTrips(phone, 300, seen);
        if (more.empty()) break;
        quiet.insert(quiet.end(), more.begin(), more.end());
    }
    const char* label = "answers only probes (100 s)";
    std::printf("%s: asked again %lld times, still silent: %s\n", label, qlonglong(questionsAsked() - asked),
                Keyring::isSilent() ? "yes" : "no");
    std::printf("panes say: \"%s\" / \"%s\"\n", qPrintable(emailPane->passwordErrorLabel()->text()),
                qPrintable(remotePane->codeLabel()->text()));
    print(label, quiet);
    const std::vector<double> afterFirst(quiet.size() > 1 ? quiet.begin() + 1 : quiet.end(), quiet.end());
    std::printf("ratio: %.3f (slowest round trip after the first, %s / 1.5 s goal), goal at most 1\n",
                slowest(afterFirst) / 1500.0, label);
    questionsOnly.stop();
    remote.setEnabled(false);
    return 0;
}
