#include "browser/WebViewController.h"

#include <QQuickWidget>
#include <QWebEngineView>

WebViewController::WebViewController(QObject* parent) : QObject(parent) {}
WebViewController::~WebViewController() = default;

QWebEngineView* WebViewController::webView() const { return m_webView.data(); }
void WebViewController::setWebView(QWebEngineView* view) { m_webView = view; }

void WebViewController::goBack()
{
    if (m_webView)
        m_webView->back();
}

void WebViewController::goForward()
{
    if (m_webView)
        m_webView->forward();
}

void WebViewController::reload()
{
    if (m_webView)
        m_webView->reload();
}

std::optional<QImage> WebViewController::snapshot() const
{
    if (!m_webView || !m_webView->isVisible())
        return std::nullopt;
    // The page is drawn by a quick widget: reading its frame back is many
    // times cheaper than grab(), which renders the whole view again.
    QImage image;
    if (auto* frame = qobject_cast<QQuickWidget*>(m_webView->focusProxy()))
        image = frame->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    if (image.isNull())
        image = m_webView->grab().toImage();
    if (image.isNull())
        return std::nullopt;
    return image;
}
