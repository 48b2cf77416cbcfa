/*
 * Wraps one engine page in a widget and turns the page's load callback into load-state and history
 * signals. The constructor arms a single-shot load timer, then builds a host around the page's
 * view only when the setup yields a module. With no module m_page stays null, and every method
 * then does nothing or returns an empty value. The timer runs only while a load is in the started
 * state.
 */
#include "browser/WebView.h"

#include "browser/WebEngineModule.h"
#include "browser/WebEngineSetup.h"
#include "browser/WebViewController.h"
#include "browser/WebViewHost.h"

#include <QVBoxLayout>

WebView::WebView(WebViewController* controller, QWidget* parent) : QWidget(parent)
{
    // The controller is pointed here before the engine check, so it reaches this view even when no
    // page exists; its calls then stop at the null-page guards.
    if (controller)
        controller->setWebView(this);
    // The engine has no time-out of its own: a server that accepts and never
    // answers would leave the page loading for ever.
    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(defaultLoadTimeoutMs);
    // An interval set through setLoadTimeoutMs takes effect from the next start, since the timer
    // is single-shot and restarted per load.
    connect(&m_loadTimer, &QTimer::timeout, this, [this] {
        if (m_page)
            m_page->stop();
        emit loadStateReported(LoadState::failed(QStringLiteral("The request timed out.")));
    });
    WebEngineModule* engine = WebEngineSetup::module();
    // Without a module the widget stays empty: no layout, no host, and m_page stays null.
    if (!engine)
        return;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* host = new WebViewHost(this);
    layout->addWidget(host);
    // m_page owns the page, so it goes when this view is destroyed.
    m_page = engine->createPreviewPage(nullptr);
    host->setView(m_page->view());
    setFocusProxy(host);
    m_page->onLoadingChanged = [this](const EnginePage::LoadInfo& info) {
        // Any status other than started stops the timer, so a failed, finished or superseded load
        // can never be reported later as timed out.
        if (info.status == EnginePage::LoadStatus::started)
            m_loadTimer.start();
        else
            m_loadTimer.stop();
        switch (info.status) {
        case EnginePage::LoadStatus::started:
            emit loadStateReported(LoadState::loading());
            break;
        case EnginePage::LoadStatus::succeeded:
            emit loadStateReported(LoadState::loaded());
            emit historyReported(m_page->canGoBack(), m_page->canGoForward());
            break;
        case EnginePage::LoadStatus::failed:
            emit loadStateReported(LoadState::failed(info.errorString));
            break;
        case EnginePage::LoadStatus::stopped:
            // A load given up for a newer one: the newer one reports.
            break;
        }
    };
}

WebView::~WebView() = default;

QUrl WebView::url() const { return m_page ? m_page->url() : QUrl(); }

void WebView::setAddress(const std::optional<QUrl>& address)
{
    if (!address)
        return;
    if (!m_page) {
        emit loadStateReported(LoadState::failed(QStringLiteral("The web engine is not available.")));
        return;
    }
    // StripTrailingSlash makes a shown address ending in "/" match the same address given without
    // it, so no reload happens.
    if (url().matches(*address, QUrl::StripTrailingSlash))
        return;
    m_page->setUrl(*address);
}

void WebView::back()
{
    if (m_page)
        m_page->back();
}

void WebView::forward()
{
    if (m_page)
        m_page->forward();
}

void WebView::reload()
{
    if (m_page)
        m_page->reload();
}

QImage WebView::snapshot() const
{
    if (!m_page)
        return {};
    QImage image = m_page->readFrame();
    if (image.isNull())
        image = m_page->grabView();
    return image;
}
