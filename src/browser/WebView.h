#pragma once

#include "browser/WebViewLoadState.h"

#include <QImage>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <optional>

class EnginePage;
class WebViewController;

// The preview's web view: it loads the address it is given when that
// differs from the page it shows, and reports its load state and, after
// each finished load, its history flags. The engine's view fills it, in a
// window of its own (see WebViewHost).
class WebView : public QWidget {
    Q_OBJECT
public:
    using LoadState = WebViewLoadState;

    // Points the controller at this view for as long as it lives.
    explicit WebView(WebViewController* controller, QWidget* parent = nullptr);
    ~WebView() override;

    // Loads the address unless the view already shows it (a trailing "/"
    // the engine adds does not count as a difference). None loads nothing.
    void setAddress(const std::optional<QUrl>& url);
    QUrl url() const;

    void back();
    void forward();
    void reload();
    // The visible page; null without one.
    QImage snapshot() const;

    // A load that has not finished by then is stopped and reported failed.
    static constexpr int defaultLoadTimeoutMs = 60000;
    void setLoadTimeoutMs(int ms) { m_loadTimer.setInterval(ms); }

signals:
    void loadStateReported(const WebViewLoadState& state);
    void historyReported(bool canGoBack, bool canGoForward);

private:
    std::unique_ptr<EnginePage> m_page;
    QTimer m_loadTimer;
};
