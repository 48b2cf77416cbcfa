/*
 * Holds one session's localhost preview state and fills it from the session's stored address or
 * from a port detection run on a worker. The constructor applies the stored address when it
 * normalises, and otherwise starts refreshPort. submit applies the typed field. Every accepted
 * address goes through apply, which sets the current address, the field and the no-server flag,
 * saves the address to the session, and signals the view to load. The setters emit only on a real
 * change.
 */
#include "browser/LocalhostPanelModel.h"

#include "browser/LocalhostPortDetector.h"
#include "browser/WebViewController.h"
#include "model/AgentSession.h"
#include "platform/WhenFinished.h"

#include <QtConcurrent/QtConcurrentRun>

LocalhostPanelModel::DetectFunction LocalhostPanelModel::defaultDetect()
{
    return [] { return LocalhostPortDetector::detect(); };
}

LocalhostPanelModel::LocalhostPanelModel(AgentSession* session, DetectFunction detect, QObject* parent)
    : QObject(parent), m_session(session), m_detect(std::move(detect)), m_webController(new WebViewController(this))
{
    // With no session, no stored address, or a stored one that fails to normalise, the constructor
    // falls through to detection.
    const std::optional<QString> stored = session ? session->localhostURL() : std::nullopt;
    if (stored) {
        if (const auto address = LocalhostURL::normalize(*stored)) {
            apply(*address);
            return;
        }
    }
    refreshPort();
}

LocalhostPanelModel::~LocalhostPanelModel() = default;

void LocalhostPanelModel::setUrlString(const QString& text)
{
    if (m_urlString == text)
        return;
    m_urlString = text;
    emit urlStringChanged();
}

void LocalhostPanelModel::setLoadState(const WebViewLoadState& state)
{
    if (m_loadState == state)
        return;
    m_loadState = state;
    emit loadStateChanged();
}

void LocalhostPanelModel::setCanGoBack(bool on)
{
    if (m_canGoBack == on)
        return;
    m_canGoBack = on;
    emit canGoBackChanged();
}

void LocalhostPanelModel::setCanGoForward(bool on)
{
    if (m_canGoForward == on)
        return;
    m_canGoForward = on;
    emit canGoForwardChanged();
}

void LocalhostPanelModel::setDetectedNothing(bool on)
{
    if (m_detectedNothing == on)
        return;
    m_detectedNothing = on;
    emit detectedNothingChanged();
}

void LocalhostPanelModel::refreshPort()
{
    if (!m_detect)
        return;
    // Only the first overlapping detection emits. Two calls take the count 0→1→2 with one signal,
    // and the signal fires again only when the last result brings the count back to 0.
    if (m_detections++ == 0)
        emit detectingChanged();
    // The worker gets its own copy: the model may be gone before it ends.
    whenFinished(QtConcurrent::run([detect = m_detect] { return detect(); }), this,
                 [this](FutureOutcome<std::optional<int>> outcome) {
                     // An empty outcome counts as no port, the same as a probe that found nothing.
                     const std::optional<int> port = outcome ? *outcome : std::nullopt;
                     // A port that forPort turns down also ends in detectedNothing.
                     const auto address = port ? LocalhostURL::forPort(*port) : std::nullopt;
                     if (address)
                         apply(*address);
                     else
                         setDetectedNothing(true);
                     if (--m_detections == 0)
                         emit detectingChanged();
                 });
}

void LocalhostPanelModel::submit()
{
    if (const auto address = LocalhostURL::normalize(m_urlString))
        apply(*address);
}

void LocalhostPanelModel::apply(const LocalhostAddress& address)
{
    if (m_currentURL != address) {
        m_currentURL = address;
        emit currentURLChanged();
    }
    setUrlString(address.text);
    setDetectedNothing(false);
    if (m_session)
        m_session->setLocalhostURL(address.text);
    // Emitted even when the address is unchanged, so pressing Return on the current address still
    // asks the view to load it.
    emit addressApplied();
}
