#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>

#include <optional>

class WebView;

// The preview model's handle on its web view: back, forward, reload and a
// picture of the page. It only points at the view, which the panel owns and
// may let go; with no view every call does nothing.
class WebViewController : public QObject {
    Q_OBJECT
public:
    explicit WebViewController(QObject* parent = nullptr);
    ~WebViewController() override;

    WebView* webView() const;
    void setWebView(WebView* view);

    void goBack();
    void goForward();
    void reload();
    // The view's visible area; none without a view.
    std::optional<QImage> snapshot() const;

private:
    QPointer<WebView> m_webView;
};
