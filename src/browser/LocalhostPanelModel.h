#pragma once

#include "browser/LocalhostURL.h"
#include "browser/WebViewLoadState.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include "model/AgentSession.h"
class WebViewController;

// The state of one session's localhost preview: the address field, the
// address the web view is to show, its load state and history flags, and
// whether a detection found no development server. Made with the panel; it
// shows the session's stored address, or detects one off the main thread.
// Main thread only.
class LocalhostPanelModel : public QObject {
    Q_OBJECT
public:
    // Blocks while it probes; runs on a worker.
    using DetectFunction = std::function<std::optional<int>()>;
    static DetectFunction defaultDetect();

    explicit LocalhostPanelModel(AgentSession* session, DetectFunction detect = defaultDetect(),
                                 QObject* parent = nullptr);
    ~LocalhostPanelModel() override;

    QString urlString() const { return m_urlString; }
    void setUrlString(const QString& text);
    const std::optional<LocalhostAddress>& currentURL() const { return m_currentURL; }
    WebViewLoadState loadState() const { return m_loadState; }
    void setLoadState(const WebViewLoadState& state);
    bool canGoBack() const { return m_canGoBack; }
    void setCanGoBack(bool on);
    bool canGoForward() const { return m_canGoForward; }
    void setCanGoForward(bool on);
    bool detectedNothing() const { return m_detectedNothing; }
    bool isDetecting() const { return m_detections > 0; }

    AgentSession* session() const { return m_session; }
    WebViewController* webController() const { return m_webController; }

    // Starts a detection and returns at once; its result is applied when it
    // arrives, whatever the field holds then.
    void refreshPort();
    // Applies the address field when it normalises; otherwise nothing changes.
    void submit();

signals:
    void urlStringChanged();
    void currentURLChanged();
    void loadStateChanged();
    void canGoBackChanged();
    void canGoForwardChanged();
    void detectedNothingChanged();
    void detectingChanged();
    // An address was applied, even the current one again: the view shows it
    // unless its page already is that address.
    void addressApplied();

private:
    void apply(const LocalhostAddress& address);
    void setDetectedNothing(bool on);

    QPointer<AgentSession> m_session;
    DetectFunction m_detect;
    WebViewController* m_webController;
    QString m_urlString;
    std::optional<LocalhostAddress> m_currentURL;
    WebViewLoadState m_loadState;
    bool m_canGoBack = false;
    bool m_canGoForward = false;
    bool m_detectedNothing = false;
    int m_detections = 0; // running now
};
