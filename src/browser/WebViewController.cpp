/*
 * Forwards navigation and snapshot requests to a WebView held through a QPointer. The pointer
 * turns null once the view is destroyed, so each call checks it first.
 */
#include "browser/WebViewController.h"

#include "browser/WebView.h"

WebViewController::WebViewController(QObject* parent) : QObject(parent) {}
WebViewController::~WebViewController() = default;

WebView* WebViewController::webView() const { return m_webView.data(); }
void WebViewController::setWebView(WebView* view) { m_webView = view; }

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
    // A hidden view gives none, as does a null image from the view.
    if (!m_webView || !m_webView->isVisible())
        return std::nullopt;
    const QImage image = m_webView->snapshot();
    if (image.isNull())
        return std::nullopt;
    return image;
}
