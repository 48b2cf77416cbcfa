#include "browser/BrowserController.h"

#include "browser/BrowserToolJS.h"
#include "browser/WebEngineSetup.h"
#include "model/PreviewCapture.h"

#include <QWidget>

#include <utility>

namespace {

// What a load's start is matched against: the engine writes addresses in its
// own canonical form (default port dropped, trailing slash added).
QString loadKey(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/')) path.chop(1);
    return scheme + QStringLiteral("://") + url.host().toLower() + u':' + QString::number(port) + path + u'?'
        + url.query(QUrl::FullyEncoded);
}

// The value conversion and error capture around every page script: the
// answer is ["v", text], ["e", message] or ["p"] for a thenable whose
// settlement lands in window[slot], unless the slot was given up meanwhile.
QString wrap(const QString& expression, const QString& slot)
{
    return QStringLiteral(
               "(function(){var c=function(v){if(v===null||v===undefined)return 'null';var t=typeof v;"
               "if(t==='string')return v;if(t==='number')return String(v);if(t==='boolean')return v?'1':'0';"
               "try{var j=JSON.stringify(v);return j===undefined?String(v):j;}catch(e){return String(v);}};"
               "var v;try{v=")
        + expression
        + QStringLiteral(";}catch(e){return ['e',String(e)];}"
                         "if(v!==null&&(typeof v==='object'||typeof v==='function')&&typeof v.then==='function'){"
                         "var k=")
        + slot
        + QStringLiteral(";window[k]={s:0};Promise.resolve(v).then(function(x){if(window[k])window[k]={s:1,v:c(x)};},"
                         "function(e){if(window[k])window[k]={s:2,v:String(e)};});return ['p'];}"
                         "return ['v',c(v)];})()");
}

int g_answerDeadlineMs = BrowserController::defaultAnswerDeadlineMs;

} // namespace

int BrowserController::answerDeadlineMs() { return g_answerDeadlineMs; }

void BrowserController::setAnswerDeadlineForTesting(int ms) { g_answerDeadlineMs = ms; }

BrowserController::BrowserController(QObject* parent) : BrowserDriving(parent)
{
    m_loadTimer.setSingleShot(true);
    connect(&m_loadTimer, &QTimer::timeout, this, [this] {
        if (!m_load) return;
        m_page->stop();
        finishLoad(QStringLiteral("timed out"));
    });
    m_stepTimer.setSingleShot(true);
    connect(&m_stepTimer, &QTimer::timeout, this, &BrowserController::landStep);
    m_stepSettle.setSingleShot(true);
    connect(&m_stepSettle, &QTimer::timeout, this, &BrowserController::landStep);
}

BrowserController::~BrowserController()
{
    if (m_load) {
        Done done = std::move(m_load->done);
        m_load.reset();
        done(BrowserToolResult::makeFailure(QStringLiteral("navigation failed: browser closed")));
    }
    for (HistoryStep& step : std::exchange(m_steps, {}))
        step.done(BrowserToolResult::makeFailure(QStringLiteral("browser closed")));
    for (const auto& call : std::exchange(m_scripts, {}))
        answerScript(nullptr, call, BrowserToolResult::makeFailure(QStringLiteral("browser closed")));
    // The page (with its view and profile) before the window that holds the view.
    m_page.reset();
    delete m_host;
}

QWidget* BrowserController::webView() const { return m_page ? m_page->view() : nullptr; }

bool BrowserController::ensurePage(Done& done)
{
    if (m_page) return true;
    WebEngineModule* engine = WebEngineSetup::module();
    if (!engine) {
        done(BrowserToolResult::makeFailure(QStringLiteral("the web engine is not available")));
        return false;
    }
    m_host = engine->createViewFrame();
    m_host->setAttribute(Qt::WA_DontShowOnScreen);
    m_host->resize(1024, 768);
    m_page = engine->createAgentPage(m_host);
    m_page->view()->resize(1024, 768);
    m_page->onLoadingChanged = [this](const EnginePage::LoadInfo& info) { onLoadingChanged(info); };
    // The address the header shows follows the page, whatever moved it;
    // during the agent's own load the load's outcome decides it.
    m_page->onUrlChanged = [this](const QUrl& url) {
        if (!m_load && !url.isEmpty()) setCurrentURL(url.toString(QUrl::FullyEncoded));
        onStepUrlChanged();
    };
    m_page->onDialog = [this](EnginePage::DialogKind kind, const QString& message) { notePageDialog(kind, message); };
    m_host->show();
    emit webViewCreated();
    return true;
}

BrowserDriving::Done BrowserController::withDeadline(Done done, std::function<BrowserToolResult()> late)
{
    auto pending = std::make_shared<Done>(std::move(done));
    QTimer::singleShot(answerDeadlineMs(), this, [pending, late = std::move(late)] {
        if (*pending) std::exchange(*pending, nullptr)(late());
    });
    return [pending](BrowserToolResult result) {
        if (*pending) std::exchange(*pending, nullptr)(std::move(result));
    };
}

void BrowserController::reclaimView()
{
    QWidget* view = webView();
    if (!view || view->parentWidget() == m_host) return;
    // Hidden while it moves, so the window it leaves stops compositing it.
    view->hide();
    view->setParent(m_host);
    view->setGeometry(0, 0, 1024, 768);
    view->show();
}

void BrowserController::setCurrentURL(const QString& url)
{
    if (url == m_currentURL) return;
    m_currentURL = url;
    emit currentURLChanged();
}

BrowserDriving::Done BrowserController::withPageNotes(Done done)
{
    QPointer<BrowserController> self(this);
    return [self, done = std::move(done)](BrowserToolResult result) {
        if (self) {
            QStringList notes = std::exchange(self->m_pageNotes, {});
            if (const int dropped = std::exchange(self->m_droppedPageNotes, 0))
                notes << QStringLiteral("page dialog: %1 more").arg(dropped);
            result.notes = notes.join(u'\n');
        }
        done(std::move(result));
    };
}

void BrowserController::notePageDialog(EnginePage::DialogKind kind, const QString& text)
{
    if (m_pageNotes.size() >= maxPageNotes) {
        ++m_droppedPageNotes;
        return;
    }
    // The page chooses the text: only so much of it goes to the agent.
    const QString message = text.size() > maxPageNoteLength ? text.left(maxPageNoteLength) + QStringLiteral("\u2026") : text;
    switch (kind) {
    case EnginePage::DialogKind::alert:
        m_pageNotes << QStringLiteral("page dialog: alert: ") + message;
        break;
    case EnginePage::DialogKind::confirm:
        m_pageNotes << QStringLiteral("page dialog: confirm: ") + message + QStringLiteral(" (answered false)");
        break;
    case EnginePage::DialogKind::prompt:
        m_pageNotes << QStringLiteral("page dialog: prompt: ") + message + QStringLiteral(" (cancelled)");
        break;
    case EnginePage::DialogKind::beforeUnload:
        m_pageNotes << QStringLiteral("page dialog: beforeunload (the page was left)");
        break;
    }
}

void BrowserController::navigate(const QString& text, Done done)
{
    const quint64 serial = ++m_loadSerial;
    // A load that outlasts the agent's request goes on (up to loadTimeoutMs);
    // the agent hears so in time and can look at the page later.
    done = withDeadline(withPageNotes(std::move(done)), [this, serial, text] {
        if (m_load && m_load->serial == serial)
            return BrowserToolResult::makeFailure(
                QStringLiteral("navigation not finished: %1 is still loading after %2 s (the load goes on for up to %3 s)")
                    .arg(text)
                    .arg(answerDeadlineMs() / 1000)
                    .arg(loadTimeoutMs / 1000));
        // Loaded; only the page's title did not come in time.
        return BrowserToolResult::makeText(QStringLiteral("loaded ") + m_currentURL);
    });
    const QUrl url(text);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        done(BrowserToolResult::makeFailure(QStringLiteral("invalid or unsupported url (http/https only): ") + text));
        return;
    }
    if (!ensurePage(done)) return;
    if (m_load) finishLoad(QStringLiteral("cancelled"));
    m_load = PendingLoad{url, text, false, serial, std::move(done)};
    m_loadTimer.start(loadTimeoutMs);
    m_page->load(url);
}

void BrowserController::onLoadingChanged(const EnginePage::LoadInfo& info)
{
    if (m_stepping) {
        if (info.status == EnginePage::LoadStatus::started) {
            m_stepLoadStarted = true;
            m_stepSettle.stop();
        } else if (m_stepLoadStarted) {
            landStep();
        }
    }
    if (!m_load) return;
    // A load started while another is under way may not report its start
    // (the page is loading already), so an outcome for our address counts
    // as well; outcomes of other loads (the page's own, a superseded one) do not.
    const bool ours = loadKey(info.url) == loadKey(m_load->url);
    switch (info.status) {
    case EnginePage::LoadStatus::started:
        if (ours) m_load->started = true;
        return;
    case EnginePage::LoadStatus::succeeded:
        if (ours || m_load->started) finishLoad(std::nullopt);
        return;
    case EnginePage::LoadStatus::failed:
        if (!ours && !m_load->started) return;
        // An HTTP error status still loads the server's page: a page.
        if (info.httpStatusError) finishLoad(std::nullopt);
        else finishLoad(info.errorString);
        return;
    case EnginePage::LoadStatus::stopped:
        if (ours || m_load->started) finishLoad(QStringLiteral("cancelled"));
        return;
    }
}

void BrowserController::finishLoad(std::optional<QString> error)
{
    if (!m_load) return;
    PendingLoad load = std::move(*m_load);
    m_load.reset();
    m_loadTimer.stop();
    if (error) {
        load.done(BrowserToolResult::makeFailure(QStringLiteral("navigation failed: ") + *error));
        return;
    }
    const QUrl now = m_page->url();
    const QString address = now.isEmpty() ? load.text : now.toString(QUrl::FullyEncoded);
    setCurrentURL(address);
    QPointer<BrowserController> self(this);
    Done done = std::move(load.done);
    // The document's own title; the page's title falls back to the address.
    m_page->runToolScript(QStringLiteral("document.title"),
                          [self, address, done](const QVariant& v) {
                              const QString title = v.toString();
                              if (self && self->onDidNavigate) self->onDidNavigate();
                              QString text = QStringLiteral("loaded ") + address;
                              if (!title.isEmpty()) text += QStringLiteral(" \u2014 ") + title;
                              done(BrowserToolResult::makeText(text));
                          });
}

void BrowserController::screenshot(Done done)
{
    done = withPageNotes(std::move(done));
    if (!ensurePage(done)) return;
    const QImage image = m_page->grabView();
    if (image.isNull()) {
        done(BrowserToolResult::makeFailure(QStringLiteral("snapshot failed: nil")));
        return;
    }
    if (const auto png = PreviewCapture::pngData(image)) {
        done(BrowserToolResult::makeImage(*png));
        return;
    }
    done(BrowserToolResult::makeFailure(QStringLiteral("snapshot failed: nil")));
}

void BrowserController::evalToResult(const QString& expression, Done done, ScriptWorld world)
{
    auto call = std::make_shared<ScriptCall>();
    call->slot = QStringLiteral("__corvanta_result_") + QString::number(++m_scriptSerial);
    call->world = world;
    call->done = std::move(done);
    m_scripts.append(call);
    QPointer<BrowserController> self(this);
    // A value that never settles (or a script that never returns) must not
    // outlive the agent's request: it gets our error instead of none. The
    // clock starts before the first page is made, as the request's did.
    QTimer::singleShot(scriptTimeoutMs(), this, [self, call] {
        if (!call->done || !self || !self->m_page) return;
        self->runScript(*call, QStringLiteral("delete window[") + BrowserToolJS::lit(call->slot) + u']',
                        [](const QVariant&) {});
        answerScript(self, call,
                     BrowserToolResult::makeFailure(
                         QStringLiteral("script timed out: no answer within %1 s").arg(scriptTimeoutMs() / 1000)));
    });
    Done unavailable = [self, call](BrowserToolResult result) { answerScript(self, call, std::move(result)); };
    if (!ensurePage(unavailable)) return;
    runScript(*call, wrap(expression, BrowserToolJS::lit(call->slot)), [self, call](const QVariant& v) {
        if (!call->done) return;
        const QVariantList answer = v.toList();
        const QString tag = answer.value(0).toString();
        if (tag == QLatin1String("v")) answerScript(self, call, BrowserToolResult::makeText(answer.value(1).toString()));
        else if (tag == QLatin1String("e"))
            answerScript(self, call, BrowserToolResult::makeFailure(answer.value(1).toString()));
        else if (tag == QLatin1String("p") && self)
            self->poll(call);
        else
            answerScript(self, call, BrowserToolResult::makeFailure(QStringLiteral("script did not run")));
    });
}

void BrowserController::runScript(const ScriptCall& call, const QString& script,
                                  std::function<void(const QVariant&)> answer)
{
    if (call.world == ScriptWorld::page) m_page->runJavaScript(script, std::move(answer));
    else m_page->runToolScript(script, std::move(answer));
}

void BrowserController::answerScript(const QPointer<BrowserController>& self, const std::shared_ptr<ScriptCall>& call,
                                     BrowserToolResult result)
{
    if (!call->done) return;
    if (self) self->m_scripts.removeOne(call);
    std::exchange(call->done, nullptr)(std::move(result));
}

void BrowserController::poll(const std::shared_ptr<ScriptCall>& call)
{
    QPointer<BrowserController> self(this);
    QTimer::singleShot(pollIntervalMs, this, [self, call] {
        if (!self || !call->done) return;
        const QString script = QStringLiteral("(function(){var k=") + BrowserToolJS::lit(call->slot)
            + QStringLiteral(";var s=window[k];if(s===undefined)return ['g'];if(s.s===0)return ['w'];"
                             "delete window[k];return [s.s===1?'v':'e',s.v];})()");
        self->runScript(*call, script, [self, call](const QVariant& v) {
            if (!call->done) return;
            const QVariantList answer = v.toList();
            const QString tag = answer.value(0).toString();
            if (tag == QLatin1String("v")) answerScript(self, call, BrowserToolResult::makeText(answer.value(1).toString()));
            else if (tag == QLatin1String("e"))
                answerScript(self, call, BrowserToolResult::makeFailure(answer.value(1).toString()));
            else if (tag == QLatin1String("w") && self)
                self->poll(call);
            else
                answerScript(self, call, BrowserToolResult::makeFailure(QStringLiteral("script interrupted by navigation")));
        });
    });
}

void BrowserController::read(const std::optional<QString>& selector, Done done)
{
    evalToResult(BrowserToolJS::read(selector), withPageNotes(std::move(done)));
}

void BrowserController::click(const QString& selector, Done done)
{
    evalToResult(BrowserToolJS::click(selector), withPageNotes(std::move(done)));
}

void BrowserController::type(const QString& selector, const QString& text, Done done)
{
    evalToResult(BrowserToolJS::type(selector, text), withPageNotes(std::move(done)));
}

void BrowserController::scroll(const std::optional<QString>& to, const std::optional<QString>& selector, Done done)
{
    evalToResult(BrowserToolJS::scroll(to, selector), withPageNotes(std::move(done)));
}

void BrowserController::waitFor(const QString& selector, qint64 timeoutMs, Done done)
{
    evalToResult(BrowserToolJS::waitFor(selector, timeoutMs), withPageNotes(std::move(done)));
}

void BrowserController::back(Done done) { stepHistory(-1, withPageNotes(std::move(done))); }

void BrowserController::forward(Done done) { stepHistory(1, withPageNotes(std::move(done))); }

// The engine's own back and forward skip the entries a page made without a
// user gesture, and the agent's clicks are not one: the history list is
// stepped entry by entry instead, so the agent lands where it expects.
void BrowserController::stepHistory(int offset, Done done)
{
    // A browser without a page has no history: nowhere to go.
    if (!m_page) {
        done(BrowserToolResult::makeText(QStringLiteral("ok")));
        return;
    }
    auto answered = std::make_shared<bool>(false);
    const QString what = offset < 0 ? QStringLiteral("back") : QStringLiteral("forward");
    done = withDeadline(std::move(done), [this, answered, what] {
        *answered = true;
        const bool underWay = m_stepping && !m_steps.isEmpty() && m_steps.first().answered == answered;
        // A step still waiting for an earlier one is not taken any more.
        return BrowserToolResult::makeFailure(
            underWay ? QStringLiteral("%1 not finished: the page is still loading after %2 s (the load goes on)")
                           .arg(what)
                           .arg(answerDeadlineMs() / 1000)
                     : QStringLiteral("%1 not taken: an earlier step was still loading after %2 s").arg(what).arg(answerDeadlineMs() / 1000));
    });
    m_steps.append(HistoryStep{offset, std::move(done), answered});
    startNextStep();
}

void BrowserController::startNextStep()
{
    while (!m_stepping && !m_steps.isEmpty()) {
        if (*m_steps.first().answered) {
            m_steps.removeFirst();
            continue;
        }
        m_stepLoadStarted = false;
        if (m_page->goToHistoryOffset(m_steps.first().offset)) {
            m_stepping = true;
            m_stepTimer.start(historyStepTimeoutMs);
            return;
        }
        // Nowhere to go: nothing changes.
        m_steps.takeFirst().done(BrowserToolResult::makeText(QStringLiteral("ok")));
    }
}

void BrowserController::onStepUrlChanged()
{
    // Within one document no load follows the new address.
    if (m_stepping && !m_stepLoadStarted) m_stepSettle.start(historySettleMs);
}

void BrowserController::landStep()
{
    if (!m_stepping || m_steps.isEmpty()) return;
    m_stepping = false;
    m_stepTimer.stop();
    m_stepSettle.stop();
    const HistoryStep step = m_steps.takeFirst();
    const QString address = m_page->url().toString(QUrl::FullyEncoded);
    QPointer<BrowserController> self(this);
    m_page->runToolScript(QStringLiteral("document.title"), [self, step, address](const QVariant& v) {
        QString text = (step.offset < 0 ? QStringLiteral("ok: back at ") : QStringLiteral("ok: forward at ")) + address;
        if (const QString title = v.toString(); !title.isEmpty()) text += QStringLiteral(" \u2014 ") + title;
        step.done(BrowserToolResult::makeText(text));
        if (self) self->startNextStep();
    });
}

void BrowserController::eval(const QString& js, Done done)
{
    // Indirect eval: the agent's script runs as a top-level script would,
    // statements included, and its completion value is the answer. It runs
    // among the page's own objects, which it is there to reach.
    evalToResult(QStringLiteral("(0,eval)(") + BrowserToolJS::lit(js) + u')', withPageNotes(std::move(done)),
                 ScriptWorld::page);
}
