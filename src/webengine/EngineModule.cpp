#include "webengine/EngineModule.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QOpenGLWidget>
#include <QPointer>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {

// Pages may move between web addresses, inline documents and their own
// blobs; never to local files or other schemes. Nobody sits in front of an
// agent's page: its dialogs are answered here, at once, and reported.
class AgentWebPage : public QWebEnginePage {
public:
    AgentWebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

    std::function<void(EnginePage::DialogKind, const QString&)> reportDialog;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        const QString scheme = url.scheme().toLower();
        return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("about")
            || scheme == QLatin1String("data") || scheme == QLatin1String("blob");
    }

    void javaScriptAlert(const QUrl&, const QString& message) override
    {
        report(EnginePage::DialogKind::alert, message);
    }

    bool javaScriptConfirm(const QUrl&, const QString& message) override
    {
        // The engine asks the leave-page question through the same call,
        // with this text of its own; the navigation someone asked for goes on.
        if (message == leavePageQuestion()) {
            report(EnginePage::DialogKind::beforeUnload, message);
            return true;
        }
        report(EnginePage::DialogKind::confirm, message);
        return false;
    }

    bool javaScriptPrompt(const QUrl&, const QString& message, const QString&, QString*) override
    {
        report(EnginePage::DialogKind::prompt, message);
        return false;
    }

private:
    static QString leavePageQuestion()
    {
        return QCoreApplication::translate(
            "QWebEnginePage", "Are you sure you want to leave this page? Changes that you made may not be saved.");
    }

    void report(EnginePage::DialogKind kind, const QString& message)
    {
        if (reportDialog) reportDialog(kind, message);
    }
};

class Page : public EnginePage {
public:
    // ownProfile: an off-the-record profile that goes with the page.
    Page(QWebEngineProfile* profile, bool ownProfile, bool agent, QWidget* viewParent)
        : m_profile(profile), m_ownProfile(ownProfile)
    {
        if (agent) {
            auto* page = new AgentWebPage(profile, nullptr);
            page->reportDialog = [this](DialogKind kind, const QString& message) {
                if (onDialog) onDialog(kind, message);
            };
            m_page = page;
        } else {
            m_page = new QWebEnginePage(profile, nullptr);
        }
        m_view = new QWebEngineView(viewParent);
        m_view->setPage(m_page);
        QObject::connect(m_page, &QWebEnginePage::loadingChanged, m_page, [this](const QWebEngineLoadingInfo& info) {
            if (!onLoadingChanged)
                return;
            LoadInfo out;
            switch (info.status()) {
            case QWebEngineLoadingInfo::LoadStartedStatus: out.status = LoadStatus::started; break;
            case QWebEngineLoadingInfo::LoadSucceededStatus: out.status = LoadStatus::succeeded; break;
            case QWebEngineLoadingInfo::LoadFailedStatus: out.status = LoadStatus::failed; break;
            case QWebEngineLoadingInfo::LoadStoppedStatus: out.status = LoadStatus::stopped; break;
            }
            out.url = info.url();
            out.errorString = info.errorString();
            out.httpStatusError = info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain;
            onLoadingChanged(out);
        });
        QObject::connect(m_page, &QWebEnginePage::urlChanged, m_page, [this](const QUrl& url) {
            if (onUrlChanged) onUrlChanged(url);
        });
    }

    ~Page() override
    {
        onLoadingChanged = nullptr;
        onUrlChanged = nullptr;
        onDialog = nullptr;
        // The view goes before its page, the page before its profile.
        delete m_view.data();
        delete m_page;
        if (m_ownProfile)
            delete m_profile;
    }

    QWidget* view() const override { return m_view.data(); }
    QUrl url() const override { return m_page->url(); }
    void load(const QUrl& url) override { m_page->load(url); }
    void setUrl(const QUrl& url) override { m_page->setUrl(url); }
    void back() override { m_page->triggerAction(QWebEnginePage::Back); }
    void forward() override { m_page->triggerAction(QWebEnginePage::Forward); }
    bool goToHistoryOffset(int offset) override
    {
        QWebEngineHistory* history = m_page->history();
        const int index = history->currentItemIndex() + offset;
        if (offset == 0 || index < 0 || index >= history->count()) return false;
        history->goToItem(history->itemAt(index));
        return true;
    }
    void reload() override { m_page->triggerAction(QWebEnginePage::Reload); }
    void stop() override { m_page->triggerAction(QWebEnginePage::Stop); }
    bool canGoBack() const override { return m_page->history()->canGoBack(); }
    bool canGoForward() const override { return m_page->history()->canGoForward(); }

    void runJavaScript(const QString& script, std::function<void(const QVariant&)> answer) override
    {
        m_page->runJavaScript(script, QWebEngineScript::MainWorld, std::move(answer));
    }

    void runToolScript(const QString& script, std::function<void(const QVariant&)> answer) override
    {
        m_page->runJavaScript(script, QWebEngineScript::ApplicationWorld, std::move(answer));
    }

    QImage grabView() const override { return m_view ? m_view->grab().toImage() : QImage(); }

    QImage readFrame() const override
    {
        if (!m_view)
            return {};
        // The page is drawn by a quick widget: reading its frame back is many
        // times cheaper than grab(), which renders the whole view again.
        if (auto* frame = qobject_cast<QQuickWidget*>(m_view->focusProxy()))
            return frame->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        return {};
    }

private:
    QWebEngineProfile* m_profile;
    bool m_ownProfile;
    QWebEnginePage* m_page = nullptr;
    QPointer<QWebEngineView> m_view;
};

// Pages draw through Qt Quick, which must use OpenGL to share the engine's
// frames (the loader has made the share context).
void prepareQuick()
{
    const auto api = QQuickWindow::graphicsApi();
    if (api != QSGRendererInterface::OpenGL && api != QSGRendererInterface::Vulkan
        && api != QSGRendererInterface::Software && api != QSGRendererInterface::Null)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}

} // namespace

EngineModule::EngineModule() { prepareQuick(); }

std::unique_ptr<EnginePage> EngineModule::createAgentPage(QWidget* viewParent)
{
    auto* profile = new QWebEngineProfile(static_cast<QObject*>(nullptr)); // no storage name: off the record
    auto page = std::make_unique<Page>(profile, true, true, viewParent);
    auto* settings = profile->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    return page;
}

std::unique_ptr<EnginePage> EngineModule::createPreviewPage(QWidget* viewParent)
{
    static QPointer<QWebEngineProfile> profile;
    if (!profile)
        profile = new QWebEngineProfile(QStringLiteral("localhost-preview"), QCoreApplication::instance());
    return std::make_unique<Page>(profile, false, false, viewParent);
}

QWidget* EngineModule::createViewFrame()
{
    auto* frame = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    // A window picks its way of drawing when it is made, from the widgets it
    // holds then; a view gets its OpenGL-drawn part only when its page first
    // loads, and a window changed over later is made anew, which pulls it
    // out of whatever embeds it. A hidden OpenGL widget settles it up front.
    auto* marker = new QOpenGLWidget(frame);
    marker->hide();
    return frame;
}

extern "C" Q_DECL_EXPORT WebEngineModule* corvantaWebEngineModule()
{
    static EngineModule* module = new EngineModule;
    return module;
}
