// module_probe PICTURE: what the application's browser and picture loading
// make of the modules beside this program, which is built like the
// application (none of the tests' own settings). Prints one line each:
//   engine: loaded | engine: <the browser's failure text>
//   picture: <width>x<height> | picture: none
#include "browser/WebEngineSetup.h"
#include "browser/WebView.h"
#include "browser/WebViewController.h"
#include "composer/MediaPicture.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: module_probe PICTURE\n");
        return 2;
    }
    WebEngineSetup::prepareProcess();
    QApplication app(argc, argv);

    const auto picture = loadMediaPicture(QString::fromLocal8Bit(argv[1]));
    if (picture) std::printf("picture: %dx%d\n", picture->width(), picture->height());
    else std::printf("picture: none\n");
    std::fflush(stdout);

    WebViewController controller;
    WebView view(&controller);
    view.resize(320, 240);
    view.show();
    QString outcome;
    QEventLoop loop;
    QObject::connect(&view, &WebView::loadStateReported, &loop, [&](const WebViewLoadState& state) {
        if (state.kind == WebViewLoadState::Kind::loading) return;
        outcome = state.isFailed() ? state.error : QStringLiteral("loaded");
        loop.quit();
    });
    // Reported at once when there is no engine, else when the page is in.
    QTimer::singleShot(0, &view, [&view] {
        view.setAddress(QUrl(QStringLiteral("data:text/html;charset=utf-8,%3Cp%3Ehello%3C%2Fp%3E")));
    });
    loop.exec();
    std::printf("engine: %s\n", qPrintable(outcome));
    return 0;
}
