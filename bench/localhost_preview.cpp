// Localhost preview costs, each line from one run:
// - detection with no server on any of the eleven common ports, on both
//   loopback addresses, against a plain loop of blocking connect() calls to
//   the same closed ports (goal: ratio at most 2, under 5 ms in all);
// - the screenshot hand-off of a 1024 x 768 page (snapshot, PNG, write,
//   prune of 20, paste into a terminal) against encoding the same image to
//   PNG alone (goal: ratio at most 2, under 150 ms).
//
// Usage: bench_localhost_preview [rounds]   (default 50)

#include "browser/LocalhostPortDetector.h"
#include "browser/WebEngineSetup.h"
#include "platform/RuntimeModule.h"
#include "browser/WebView.h"
#include "browser/WebViewController.h"
#include "model/PreviewCapture.h"
#include "platform/terminal/TerminalEmulatorView.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Sorts its own copy and takes the element at index size/2, so an even count gives the upper of
// the two middle values: timings 1, 2, 3, 9 give 3. Callers pass at least 5 timings.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One blocking connect per port and address, as a plain program would.
int plainConnects(const QList<int>& ports)
{
    int open = 0;
    for (int port : ports) {
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(quint16(port));
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The comparison gives 0 or 1. The socket is closed straight after, so no descriptor
            // outlives a pass.
            open += ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
            ::close(fd);
        }
        {
            const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(quint16(port));
            in6.sin6_addr = in6addr_loopback;
            open += ::connect(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
            ::close(fd);
        }
    }
    return open;
}

} // namespace

int main(int argc, char** argv)
{
    WebEngineSetup::prepareProcess();
    QApplication app(argc, argv);
    // A bench has no web engine beside it: the one beside the application.
    RuntimeModule::setTestFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/../src"));
    // A non-numeric argument reads as 0 and is raised to the floor of 5.
    const int rounds = argc > 1 ? std::max(5, atoi(argv[1])) : 50;

    // Detection.
    const QList<int>& ports = LocalhostPortDetector::commonPorts();
    // Only the all-refused case is timed. If any pair accepts, the detection lines are skipped, so
    // a printed ratio always compares closed ports with closed ports.
    if (plainConnects(ports) > 0) {
        std::printf("detection: skipped, a server listens on one of the common ports\n");
    } else {
        std::vector<double> ours, plain;
        // Takes four times the rounds, 200 at the default. Each pass times one detect() and one
        // plain loop back to back, so both medians see the same load on the machine.
        for (int i = 0; i < rounds * 4; ++i) {
            QElapsedTimer t;
            t.start();
            const auto found = LocalhostPortDetector::detect();
            ours.push_back(t.nsecsElapsed() / 1e6);
            // A port found here means a server started after the check above. Its sample is still
            // kept.
            if (found)
                std::printf("detection: a server came up on %d during the run\n", *found);
            t.restart();
            plainConnects(ports);
            plain.push_back(t.nsecsElapsed() / 1e6);
        }
        const double o = median(ours), p = median(plain);
        std::printf("detection, 11 ports x 2 addresses, none open: %.3f ms (goal < 5 ms)\n", o);
        std::printf("plain blocking connects, same ports: %.3f ms\n", p);
        std::printf("ratio: %.2f (ours / plain connects), goal <= 2\n", o / p);
    }

    // Hand-off.
    WebViewController controller;
    WebView view(&controller);
    view.resize(1024, 768);
    view.show();
    QEventLoop loop;
    // Any state other than loading, finished or failed, ends the wait. The 30 s single shot below
    // caps it if no such state comes.
    QObject::connect(&view, &WebView::loadStateReported, &loop, [&loop](const WebViewLoadState& state) {
        if (state.kind != WebViewLoadState::Kind::loading)
            loop.quit();
    });
    QString html = QStringLiteral("<html><body style='margin:0;font-family:sans-serif'>");
    // Forty rows with hues 0, 9, … 351 give the picture varied colours for the PNG encoder to work
    // on.
    for (int i = 0; i < 40; ++i)
        html += QStringLiteral("<div style='padding:6px;background:hsl(%1,60%,80%)'>Row %2 of the preview page</div>")
                    .arg(i * 9)
                    .arg(i);
    html += QStringLiteral("</body></html>");
    // The page is percent-encoded into a data URL so the quotes, '%' and ';' in its styles reach
    // the view unchanged.
    view.setAddress(QUrl(QStringLiteral("data:text/html;charset=utf-8,")
                         + QString::fromLatin1(QUrl::toPercentEncoding(html))));
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    QElapsedTimer settle;
    settle.start();
    // Gives the loaded page one more second of event processing, in 50 ms slices, before the first
    // snapshot.
    while (settle.elapsed() < 1000)
        app.processEvents(QEventLoop::AllEvents, 50);

    TerminalEmulatorView terminal;
    terminal.resize(600, 400);
    // The shell reads raw input and throws it away without echo. Pasted paths are taken in, and
    // the terminal has no text to draw.
    terminal.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("stty raw -echo; cat > /dev/null")},
                          {}, QDir::tempPath());

    QTemporaryDir base;
    const QUuid session = QUuid::createUuid();
    const auto firstShot = controller.snapshot();
    if (!firstShot) {
        std::printf("hand-off: no snapshot\n");
        return 1;
    }
    std::printf("page picture: %d x %d\n", firstShot->width(), firstShot->height());
    qint64 stamp = QDateTime::currentMSecsSinceEpoch();
    // Twenty saves before timing fill the session folder, so every timed save also prunes against
    // 20 files. stamp grows by one per save, so no two saves share a stamp.
    for (int i = 0; i < 20; ++i)
        PreviewCapture::save(*firstShot, session, base.path(), stamp++);
    std::vector<double> handOff, encode, snap, save;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        const auto image = controller.snapshot();
        snap.push_back(t.nsecsElapsed() / 1e6);
        const auto path = image ? PreviewCapture::save(*image, session, base.path(), stamp++) : std::nullopt;
        // The save time is the running total minus the snapshot part: 40 ms elapsed after a 12 ms
        // snapshot records 28 ms.
        save.push_back(t.nsecsElapsed() / 1e6 - snap.back());
        if (path)
            terminal.pasteText(*path);
        // The hand-off total includes the paste. The baseline below only encodes the first picture
        // into memory, with no file and no snapshot.
        handOff.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        firstShot->save(&buffer, "PNG");
        encode.push_back(t.nsecsElapsed() / 1e6);
        // Queued work from the view and the terminal runs here, between rounds, and not inside the
        // next round's timing.
        app.processEvents();
    }
    const double h = median(handOff), e = median(encode);
    std::printf("hand-off of a 1024 x 768 page (snapshot, PNG, write, prune of 20, paste): %.2f ms (goal < 150 ms)\n", h);
    std::printf("  of which snapshot %.2f ms, PNG + write + prune %.2f ms\n", median(snap), median(save));
    std::printf("PNG encode of the same picture: %.2f ms\n", e);
    std::printf("ratio: %.2f (hand-off / PNG encode), goal <= 2\n", h / e);
    // Counts the files left in the session folder after all the saves and prunes.
    std::printf("files kept: %lld\n", qlonglong(QDir(PreviewCapture::sessionDir(session, base.path())).entryList(QDir::Files).size()));
    terminal.terminateProcess();
    return 0;
}
