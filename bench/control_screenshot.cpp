// One "screenshot" tool call of the control MCP server end to end: the X
// capture, the PNG, Base64, the JSON reply over loopback HTTP. The screen is
// an Xvfb of 1920 by 1080 showing a window of text and colour; the baseline
// is ImageMagick's `import -window root png:-` of the same screen in the same
// run (a program of its own, as an agent's helper would be).
// Needs Xvfb and ImageMagick. Prints the medians and the ratio.
#include "assistant/control/MacControlMCPServer.h"
#include "platform/X11ScreenInput.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Used for both the tool calls and the ImageMagick runs, and divides the server's CPU time to give
// a per-call figure.
constexpr int calls = 30;

// A desktop-like picture: panels, gradients and many lines of coloured text.
class Content : public QWidget {
protected:
    // Lays out a dark editor panel from x = 60 to width − 400 and a light panel from width − 380
    // to width − 60. At 1,920 pixels that is 60–1519 and 1540–1859, over a vertical gradient.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QLinearGradient sky(0, 0, 0, height());
        sky.setColorAt(0, QColor(0x1d, 0x3b, 0x5a));
        sky.setColorAt(1, QColor(0x6c, 0x9a, 0xc4));
        p.fillRect(rect(), sky);
        const QRect editor(60, 50, width() - 460, height() - 100);
        p.fillRect(editor, QColor(0x1e, 0x1e, 0x1e));
        p.fillRect(QRect(width() - 380, 50, 320, height() - 100), QColor(0xf4, 0xf4, 0xf4));
        QFont mono(QStringLiteral("DejaVu Sans Mono"));
        mono.setPixelSize(15);
        p.setFont(mono);
        const QColor colours[] = {QColor(0x9c, 0xdc, 0xfe), QColor(0xce, 0x91, 0x78), QColor(0x6a, 0x99, 0x55),
                                  QColor(0xdc, 0xdc, 0xaa), QColor(0xd4, 0xd4, 0xd4)};
        int line = 0;
        // Text lines are 19 pixels apart. Each is indented by (line % 7) × 12 and holds 6 to 14
        // words in five cycling colours. A word's advance is estimated at 12 pixels per character
        // plus 10, not measured.
        for (int y = editor.top() + 20; y < editor.bottom(); y += 19, ++line) {
            int x = editor.left() + 16 + (line % 7) * 12;
            for (int word = 0; word < 6 + line % 9; ++word) {
                p.setPen(colours[(line + word) % 5]);
                const QString w = QStringLiteral("token%1_%2").arg(line * 31 % 97).arg(word);
                p.drawText(x, y, w);
                x += 12 * int(w.size()) + 10;
            }
        }
        p.setPen(Qt::black);
        // Settings labels on the light panel, one every 26 pixels.
        for (int y = 90; y < height() - 80; y += 26)
            p.drawText(width() - 360, y, QStringLiteral("Settings item %1 — value").arg(y));
    }
};

// Runs in the child process started with --content. It shows a frameless window covering the whole
// primary screen, and prints "ready" 500 ms after show, which the parent waits for on stdout.
// exec() returns only when the process ends.
int content(int argc, char** argv)
{
    QApplication app(argc, argv);
    Content window;
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    QTimer::singleShot(500, [] {
        std::puts("ready");
        std::fflush(stdout);
    });
    return app.exec();
}

// For an even count it takes the upper middle: 30 values give index 15, the 16th smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One keep-alive connection, one request after the other; the time of each
// from the first byte sent to the last byte of the answer.
std::vector<double> client(quint16 port, const QByteArray& path, qint64* bodyBytes)
{
    std::vector<double> times;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns an empty list, and main then reports the calls as failed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return times;
    const QByteArray body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"screenshot"}})";
    // Built once and resent on the same keep-alive connection for every call.
    const QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    std::vector<char> buffer(1 << 20);
    for (int i = 0; i < calls; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (::send(fd, request.constData(), size_t(request.size()), 0) != request.size()) break;
        QByteArray answer;
        qint64 expected = -1;
        qsizetype headEnd = -1;
        // Reads until the headers have ended and Content-Length bytes follow them. With headEnd
        // 100 and a length of 3,000,000, the loop needs 3,000,104 bytes. A closed or failed socket
        // returns the times taken so far.
        while (expected < 0 || answer.size() < headEnd + 4 + expected) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return times;
            answer.append(buffer.data(), n);
            if (expected < 0 && (headEnd = answer.indexOf("\r\n\r\n")) >= 0) {
                // The headers are lowercased for the search, so the header's case does not matter.
                // 15 is the length of "content-length:".
                const qsizetype at = answer.toLower().indexOf("content-length:");
                expected = answer.mid(at + 15, answer.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
            }
        }
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        // An answer without a PNG image stops the loop, so main sees fewer than `calls` times and
        // fails.
        if (!answer.contains("\"image/png\"")) {
            std::fprintf(stderr, "no image in the answer: %s\n", answer.left(300).constData());
            break;
        }
        *bodyBytes = expected;
    }
    ::close(fd);
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    // The same executable doubles as the content window, started below on the Xvfb display.
    if (argc > 1 && QByteArray(argv[1]) == "--content") return content(argc, argv);
    QCoreApplication app(argc, argv);

    QProcess xvfb;
    xvfb.setStandardErrorFile(QProcess::nullDevice());
    // With -displayfd 1, Xvfb picks a free display and writes its number and a newline to stdout.
    // The loop polls for up to 200 × 50 ms, which is 10 s.
    xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    QByteArray number;
    for (int i = 0; i < 200 && !number.contains('\n'); ++i) {
        xvfb.waitForReadyRead(50);
        number += xvfb.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const QByteArray display = ':' + number.trimmed();

    QProcess window;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    window.setProcessEnvironment(env);
    // Re-runs this program with --content on the new display through the xcb platform. Its "ready"
    // line on stdout signals the window is up.
    window.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--content")});
    if (!window.waitForReadyRead(20000)) {
        std::fprintf(stderr, "the content window did not appear\n");
        return 1;
    }

    // Where the time goes: the capture, the PNG, Base64 (thread CPU time, so
    // that other work on the machine does not count).
    {
        X11ScreenInput input(display);
        std::vector<double> capture, png, base64;
        // Thread CPU time in milliseconds, from CLOCK_THREAD_CPUTIME_ID.
        const auto cpu = [] {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
        };
        for (int i = 0; i < 10; ++i) {
            double t = cpu();
            const auto picture = input.capture();
            capture.push_back(cpu() - t);
            t = cpu();
            // Timed apart from the capture, and Base64 is timed apart again. This splits one
            // call's work into its three stages.
            const auto bytes = MacControl::encodePNG(*picture);
            png.push_back(cpu() - t);
            t = cpu();
            const QByteArray text = bytes->toBase64();
            base64.push_back(cpu() - t);
        }
        std::printf("capture %.1f ms, PNG %.1f ms, Base64 %.1f ms (median thread CPU time of 10)\n", median(capture),
                    median(png), median(base64));
    }

    auto server = std::make_unique<MacControlMCPServer>(
        MacControl(ControlPermissions::granted, std::make_shared<X11ScreenInput>(display)));
    bool listening = false;
    server->start(0, [&](auto started) { listening = started.has_value(); });
    const QString url = server->url(QUuid::createUuid());
    const QByteArray path = url.mid(url.indexOf(u'/', 7)).toLatin1();
    qint64 bodyBytes = 0;
    std::vector<double> ours;
    // The client blocks on its socket, so it runs on its own thread. The main thread stays in
    // loop.exec() below, serving the requests through its event loop.
    QThread* thread = QThread::create([&] { ours = client(server->port(), path, &bodyBytes); });
    QEventLoop loop;
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    thread->start();
    loop.exec();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    // Main-thread CPU time spent while the client ran, divided over the calls.
    const double serverCpu = (double(cpu1.tv_sec - cpu0.tv_sec) * 1e3 + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6) / calls;
    delete thread;
    if (!listening || ours.size() != size_t(calls)) {
        std::fprintf(stderr, "the tool calls failed\n");
        return 1;
    }

    std::vector<double> baseline;
    qint64 importBytes = 0;
    // Each call starts a new import process, so its start-up is part of every sample.
    for (int i = 0; i < calls; ++i) {
        QProcess import;
        QElapsedTimer clock;
        clock.start();
        import.start(QStringLiteral("import"), {"-display", QString::fromLatin1(display), "-window", "root", "png:-"});
        if (!import.waitForFinished(60000) || import.exitCode() != 0) {
            std::fprintf(stderr, "import failed: %s\n", import.readAllStandardError().constData());
            return 1;
        }
        importBytes = import.readAllStandardOutput().size();
        baseline.push_back(double(clock.nsecsElapsed()) / 1e6);
    }

    server.reset(); // its X connection ends before the X server does
    // The content window and Xvfb stop only after the server has gone.
    window.kill();
    window.waitForFinished();
    xvfb.terminate();
    xvfb.waitForFinished();

    const double a = median(ours), b = median(baseline);
    std::printf("screenshot tool call, 1920x1080, median of %d: %.1f ms (goal: under 150 ms)\n", calls, a);
    // The list is not empty here, since main has already checked that it holds `calls` times.
    std::printf("screenshot tool call, slowest: %.1f ms\n", *std::max_element(ours.begin(), ours.end()));
    std::printf("screenshot tool call, main-thread CPU time per call: %.1f ms\n", serverCpu);
    std::printf("JSON answer: %lld bytes\n", (long long)bodyBytes);
    std::printf("import -window root png:-, median of %d: %.1f ms, %lld bytes of PNG\n", calls, b, (long long)importBytes);
    std::printf("ratio: %.2f (ours / baseline)\n", a / b);
    return 0;
}
