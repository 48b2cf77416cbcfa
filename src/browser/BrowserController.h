#pragma once

#include "browser/BrowserDriving.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <optional>

#include "browser/WebEngineModule.h"

#include <memory>

class QWidget;

// One session's browser that its agent drives: an off-the-record profile of
// its own (cookies and storage die with it), a page and a 1024 x 768 view.
// The page (with its renderer process) is made by the first tool that needs
// one; until then the browser costs nothing of the web engine. While no
// panel shows the view it lives in an off-screen window of its own, so it
// keeps rendering for screenshots and layout-dependent scripts.
class BrowserController : public BrowserDriving {
    Q_OBJECT
    Q_PROPERTY(QString currentURL READ currentURL NOTIFY currentURLChanged)
public:
    explicit BrowserController(QObject* parent = nullptr);
    ~BrowserController() override;

    // The page's view; null before the first tool that needed a page, or
    // when the web engine could not be loaded.
    QWidget* webView() const;
    QString currentURL() const { return m_currentURL; }
    // Takes the view back into the off-screen window (a panel going away).
    void reclaimView();

    void navigate(const QString& url, Done done) override;
    void screenshot(Done done) override;
    void read(const std::optional<QString>& selector, Done done) override;
    void click(const QString& selector, Done done) override;
    void type(const QString& selector, const QString& text, Done done) override;
    void scroll(const std::optional<QString>& to, const std::optional<QString>& selector, Done done) override;
    void waitFor(const QString& selector, qint64 timeoutMs, Done done) override;
    void back(Done done) override;
    void forward(Done done) override;
    void eval(const QString& js, Done done) override;

    static constexpr int loadTimeoutMs = 60000;
    static constexpr int pollIntervalMs = 50;
    // Every tool answers within this, done or not: under the endpoint's 15 s
    // request time-out, so the agent reads why instead of a bare HTTP error.
    static constexpr int defaultAnswerDeadlineMs = 13000;
    static int answerDeadlineMs();
    // A script's answer, settled or not, comes within this.
    static int scriptTimeoutMs() { return answerDeadlineMs(); }
    // For every browser of the process from now on. A test that waits for a
    // page itself raises it, so a busy machine's slow load is not answered
    // as unfinished; one that tests the time-out puts the default back.
    static void setAnswerDeadlineForTesting(int ms);
    // Script calls still waiting for their answer.
    int scriptsInFlight() const { return int(m_scripts.size()); }
    // How long back and forward wait for the page they step to.
    static constexpr int historyStepTimeoutMs = 15000;
    // A step that changes the address without a load (within one document)
    // has landed when no load starts within this.
    static constexpr int historySettleMs = 300;
    // Page dialogs kept for the next answer; later ones are only counted.
    static constexpr int maxPageNotes = 20;
    static constexpr int maxPageNoteLength = 2000;

signals:
    void currentURLChanged();
    // The page and its view were made (webView() is no longer null).
    void webViewCreated();

private:
    struct PendingLoad {
        QUrl url;
        QString text; // as the agent gave it
        bool started = false;
        quint64 serial = 0;
        Done done;
    };

    // The page's own world, or the tools' world of their own, which shares
    // the DOM but keeps its objects (the result slots) out of the page's reach.
    enum class ScriptWorld { page, tools };
    struct ScriptCall {
        QString slot;
        ScriptWorld world = ScriptWorld::tools;
        Done done; // empty once answered
    };

    // Runs an expression: a throw becomes a failure with String(error), a
    // thenable's settlement is awaited by polling, for at most scriptTimeoutMs.
    void evalToResult(const QString& expression, Done done, ScriptWorld world = ScriptWorld::tools);
    void runScript(const ScriptCall& call, const QString& script, std::function<void(const QVariant&)> answer);
    void poll(const std::shared_ptr<ScriptCall>& call);
    // The first answer of a call goes out; later ones are dropped.
    static void answerScript(const QPointer<BrowserController>& self, const std::shared_ptr<ScriptCall>& call,
                             BrowserToolResult result);
    void onLoadingChanged(const EnginePage::LoadInfo& info);
    // Makes the page on first use; false (and the tool answered) when the
    // web engine is not available.
    bool ensurePage(Done& done);
    // The tool's answer at the latest at answerDeadlineMs from now: `late`
    // gives it when the tool has not answered by then; later answers are dropped.
    Done withDeadline(Done done, std::function<BrowserToolResult()> late);
    void finishLoad(std::optional<QString> error);
    void setCurrentURL(const QString& url);
    // The answer of a tool, with the page's dialogs since the last answer.
    Done withPageNotes(Done done);
    void notePageDialog(EnginePage::DialogKind kind, const QString& message);
    // Back and forward: one step of the page's history at a time, each
    // answered once the page it steps to is there.
    void stepHistory(int offset, Done done);
    void startNextStep();
    void onStepUrlChanged();
    void landStep();

    QWidget* m_host = nullptr;
    std::unique_ptr<EnginePage> m_page;
    QString m_currentURL;
    std::optional<PendingLoad> m_load;
    quint64 m_loadSerial = 0;
    QTimer m_loadTimer;
    quint64 m_scriptSerial = 0;
    QList<std::shared_ptr<ScriptCall>> m_scripts;
    QStringList m_pageNotes;
    int m_droppedPageNotes = 0;
    struct HistoryStep {
        int offset = 0;
        Done done;
        // Set once the step's answer went out (its deadline came first).
        std::shared_ptr<bool> answered;
    };
    QList<HistoryStep> m_steps; // the first is under way once m_stepping
    bool m_stepping = false;
    bool m_stepLoadStarted = false;
    QTimer m_stepTimer;   // the bound of one step
    QTimer m_stepSettle;  // an address change with no load after it
};
