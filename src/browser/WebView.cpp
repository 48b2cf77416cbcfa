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
    connect(page(), &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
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
