#pragma once

#include "browser/WebViewLoadState.h"

#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <optional>

class WebViewController;

// The preview's web view: it loads the address it is given when that
// differs from the page it shows, and reports its load state and, after
// each finished load, its history flags.
class WebView : public QWebEngineView {
    Q_OBJECT
public:
    using LoadState = WebViewLoadState;

    // Points the controller at this view for as long as it lives.
    explicit WebView(WebViewController* controller, QWidget* parent = nullptr);
    ~WebView() override;

    // Loads the address unless the view already shows it (a trailing "/"
    // the engine adds does not count as a difference). None loads nothing.
    void setAddress(const std::optional<QUrl>& url);

    // A load that has not finished by then is stopped and reported failed.
    static constexpr int defaultLoadTimeoutMs = 60000;
    void setLoadTimeoutMs(int ms) { m_loadTimer.setInterval(ms); }

signals:
    void loadStateReported(const WebViewLoadState& state);
    void historyReported(bool canGoBack, bool canGoForward);

private:
    QTimer m_loadTimer;
};
