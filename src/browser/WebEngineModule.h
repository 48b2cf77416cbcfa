#pragma once

#include <QImage>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

class QWidget;

// The web engine lives in a module of its own (libcorvanta_webengine.so),
// loaded when the first web page is needed: linking it would cost every
// launch its loading, its initialisers and a shared GL context before the
// first window. Only plain types cross this boundary, so the module needs
// nothing of the application but this header.

// One page of the engine with its view.
class EnginePage {
public:
    enum class LoadStatus { started, succeeded, failed, stopped };
    struct LoadInfo {
        LoadStatus status = LoadStatus::started;
        QUrl url;
        QString errorString;
        bool httpStatusError = false; // the server answered with an error status
    };

    virtual ~EnginePage() = default;

    // The view: a child of the widget the page was made for, or of any
    // widget it is moved into later. It goes with the page.
    virtual QWidget* view() const = 0;
    virtual QUrl url() const = 0;
    virtual void load(const QUrl& url) = 0;
    // Loads, and url() answers the new address at once (even if the load fails).
    virtual void setUrl(const QUrl& url) = 0;
    virtual void back() = 0;
    virtual void forward() = 0;
    // Goes to the entry `offset` steps away in the page's own history list,
    // every entry counted (back() skips those the page made without a user
    // gesture); false when there is no such entry.
    virtual bool goToHistoryOffset(int offset) = 0;
    virtual void reload() = 0;
    virtual void stop() = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    // Runs in the page's main world; the answer comes on the main thread.
    virtual void runJavaScript(const QString& script, std::function<void(const QVariant&)> answer) = 0;
    // Runs in a script world of the application's own: it shares the DOM
    // with the page but none of the page's script objects, so what is kept
    // there is out of the page's reach.
    virtual void runToolScript(const QString& script, std::function<void(const QVariant&)> answer) = 0;
    // The whole view drawn again.
    virtual QImage grabView() const = 0;
    // The last frame the view showed, read back (cheap); null when it has none.
    virtual QImage readFrame() const = 0;

    // Every change of the page's load, on the main thread.
    std::function<void(const LoadInfo&)> onLoadingChanged;
    // Every change of the page's address, however it came about.
    std::function<void(const QUrl&)> onUrlChanged;

    // A dialog the page opened (agent pages only): it was answered at once,
    // never shown. An alert is dismissed, a confirm answered no, a prompt
    // cancelled; a leave-page prompt lets the navigation go on.
    enum class DialogKind { alert, confirm, prompt, beforeUnload };
    std::function<void(DialogKind, const QString& message)> onDialog;
};

class WebEngineModule {
public:
    virtual ~WebEngineModule() = default;

    // A page for an agent to drive: an off-the-record profile of its own,
    // no file access, navigation only to web addresses, inline documents
    // and blobs.
    virtual std::unique_ptr<EnginePage> createAgentPage(QWidget* viewParent) = 0;
    // A page of the localhost preview, in the one persistent profile every
    // preview shares (cookies and storage survive a relaunch).
    virtual std::unique_ptr<EnginePage> createPreviewPage(QWidget* viewParent) = 0;
    // A window (no parent, not yet shown) to hold views: it draws through
    // OpenGL from its first frame, as the views need.
    virtual QWidget* createViewFrame() = 0;
};

// The module's one entry point, resolved by name.
using CorvantaWebEngineEntry = WebEngineModule* (*)();
#define CORVANTA_WEBENGINE_ENTRY "corvantaWebEngineModule"
