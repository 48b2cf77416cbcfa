#include "browser/WebView.h"

#include "browser/WebEngineSetup.h"
#include "browser/WebViewController.h"

#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

WebView::WebView(WebViewController* controller, QWidget* parent) : QWebEngineView(parent)
{
    setPage(new QWebEnginePage(WebEngineSetup::previewProfile(), this));
    if (controller)
        controller->setWebView(this);
    // The engine has no time-out of its own: a server that accepts and never
    // answers would leave the page loading for ever.
    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(defaultLoadTimeoutMs);
    connect(&m_loadTimer, &QTimer::timeout, this, [this] {
        stop();
        emit loadStateReported(LoadState::failed(QStringLiteral("The request timed out.")));
    });
    connect(page(), &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
            m_loadTimer.start();
        else
            m_loadTimer.stop();
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            emit loadStateReported(LoadState::loading());
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            emit loadStateReported(LoadState::loaded());
            emit historyReported(history()->canGoBack(), history()->canGoForward());
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            emit loadStateReported(LoadState::failed(info.errorString()));
            break;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            // A load given up for a newer one: the newer one reports.
            break;
        }
    });
}

WebView::~WebView() = default;

void WebView::setAddress(const std::optional<QUrl>& address)
{
    if (!address)
        return;
    if (url().matches(*address, QUrl::StripTrailingSlash))
        return;
    setUrl(*address);
}
