#include "browser/LocalhostPanelView.h"

#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "browser/WebView.h"
#include "browser/WebViewController.h"
#include "model/AgentSession.h"
#include "model/PreviewCapture.h"
#include "widgets/IconButton.h"
#include "widgets/ShellTheme.h"
#include "widgets/SpinningIcon.h"
#include "widgets/SymbolIcons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QFont captionFont() { return ShellTheme::system(10); }

// The semi-opaque panel behind the overlays of the page.
QColor overlayColor()
{
    QColor c = ShellTheme::background();
    c.setAlphaF(0.88);
    return c;
}

class ErrorBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), overlayColor());
        p.fillRect(QRect(0, 0, width(), 1), ShellTheme::border());
    }
};

class ToastLabel : public QLabel {
public:
    explicit ToastLabel(QWidget* parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setContentsMargins(8, 8, 8, 8);
        setFont(captionFont());
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
            p.fillPath(path, overlayColor());
            p.setPen(ShellTheme::border());
            p.drawPath(path);
        }
        QLabel::paintEvent(event);
    }
};

} // namespace

// The page with the load error bar below it. The bar takes its own row: the
// page is a native window of the web engine, and a widget laid over it is
// never seen.
class PreviewWebArea : public QWidget {
public:
    PreviewWebArea(WebViewController* controller, QWidget* parent) : QWidget(parent)
    {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        webView = new WebView(controller, this);
        column->addWidget(webView, 1);
        errorBar = new ErrorBar(this);
        column->addWidget(errorBar);
        auto* row = new QHBoxLayout(errorBar);
        row->setContentsMargins(8, 8, 8, 8);
        errorLabel = new QLabel(errorBar);
        errorLabel->setTextFormat(Qt::PlainText);
        errorLabel->setWordWrap(true);
        errorLabel->setFont(captionFont());
        // At most two lines of the engine's text, measured as the label lays
        // its lines out: twice the line spacing can be less, and clipped the
        // second line's underscores.
        errorLabel->setMaximumHeight(
            QFontMetrics(captionFont()).boundingRect(QRect(0, 0, 1000, 1000), Qt::TextWordWrap, QStringLiteral("x\nx")).height());
        errorLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        row->addWidget(errorLabel, 1);
        retry = new QPushButton(QStringLiteral("Retry"), errorBar);
        retry->setDefault(true);
        retry->setCursor(Qt::PointingHandCursor);
        row->addWidget(retry);
        errorBar->hide();
    }

    WebView* webView;
    QWidget* errorBar;
    QLabel* errorLabel;
    QPushButton* retry;
};

LocalhostPanelView::LocalhostPanelView(AgentSession* session, QWidget* parent,
                                       LocalhostPanelModel::DetectFunction detect)
    : QWidget(parent), m_session(session), m_model(new LocalhostPanelModel(session, std::move(detect), this))
{
    setObjectName(QStringLiteral("localhostPanel"));
    setMinimumWidth(320);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toolbar = new QWidget(this);
    m_toolbar = toolbar;
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    const auto iconButton = [&](const QString& tooltip) {
        auto* b = new IconButton(toolbar);
        b->setIconSize(QSize(16, 16));
        b->setCursor(Qt::PointingHandCursor);
        b->setToolTip(tooltip);
        row->addWidget(b);
        return b;
    };
    m_back = iconButton(QStringLiteral("Back"));
    m_forward = iconButton(QStringLiteral("Forward"));
    m_reload = iconButton(QStringLiteral("Reload"));
    m_address = new QLineEdit(toolbar);
    m_address->setPlaceholderText(QStringLiteral("localhost:3000"));
    m_address->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 11));
    row->addWidget(m_address, 1);
    m_captureStack = new QStackedWidget(toolbar);
    m_capture = new QToolButton(m_captureStack);
    m_capture->setAutoRaise(true);
    m_capture->setText(QStringLiteral("Claude"));
    m_capture->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_capture->setToolTip(QStringLiteral("Screenshot the page and drop its path into the terminal"));
    m_capture->setCursor(Qt::PointingHandCursor);
    m_spinner = new SpinningIcon(m_captureStack);
    m_captureStack->addWidget(m_capture);
    m_captureStack->addWidget(m_spinner);
    m_captureStack->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(m_captureStack);
    // The toast lies over the bar, left of the button it answers: over the
    // page (a native window of the web engine) it would never be seen, and
    // in the bar's row a narrow panel cut its text. It follows the button.
    m_toastLabel = new ToastLabel(toolbar);
    m_toastLabel->hide();
    m_captureStack->installEventFilter(this);
    column->addWidget(toolbar);

    m_divider = new QWidget(this);
    m_divider->setFixedHeight(1);
    m_divider->setAutoFillBackground(true);
    column->addWidget(m_divider);

    m_content = new QStackedWidget(this);
    m_empty = new QWidget(m_content);
    auto* emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    m_emptyTitle = new QLabel(QStringLiteral("No dev server detected"), m_empty);
    m_emptyHint = new QLabel(QStringLiteral("Enter a URL above, or start your dev server and press \u27F3."), m_empty);
    m_emptyHint->setFont(captionFont());
    for (QLabel* l : {m_emptyTitle, m_emptyHint}) {
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(Qt::AlignCenter);
        emptyColumn->addWidget(l);
    }
    emptyColumn->addStretch(1);
    m_content->addWidget(m_empty);
    column->addWidget(m_content, 1);

    connect(m_back, &QAbstractButton::clicked, m_model, [this] { m_model->webController()->goBack(); });
    connect(m_forward, &QAbstractButton::clicked, m_model, [this] { m_model->webController()->goForward(); });
    connect(m_reload, &QAbstractButton::clicked, this, [this] {
        // With no address there is no page to reload (the empty state, or a
        // detection still under way): look for a server again.
        if (!m_model->currentURL())
            m_model->refreshPort();
        else
            m_model->webController()->reload();
    });
    connect(m_address, &QLineEdit::textEdited, m_model, &LocalhostPanelModel::setUrlString);
    connect(m_address, &QLineEdit::returnPressed, m_model, &LocalhostPanelModel::submit);
    connect(m_capture, &QAbstractButton::clicked, this, &LocalhostPanelView::sendToClaude);
    for (auto signal : {&LocalhostPanelModel::urlStringChanged, &LocalhostPanelModel::currentURLChanged,
                        &LocalhostPanelModel::loadStateChanged, &LocalhostPanelModel::canGoBackChanged,
                        &LocalhostPanelModel::canGoForwardChanged, &LocalhostPanelModel::detectedNothingChanged})
        connect(m_model, signal, this, &LocalhostPanelView::render);
    connect(m_model, &LocalhostPanelModel::addressApplied, this, &LocalhostPanelView::loadCurrentURL);
    connect(TerminalSessionView::bridgesNotifier(), &TerminalBridgesNotifier::changed, this,
            &LocalhostPanelView::renderCaptureButton);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &LocalhostPanelView::applyTheme);
    applyTheme();
    render();
}

LocalhostPanelView::~LocalhostPanelView() = default;

WebView* LocalhostPanelView::webView() const { return m_webArea ? m_webArea->webView : nullptr; }
QWidget* LocalhostPanelView::errorBar() const { return m_webArea ? m_webArea->errorBar : nullptr; }
QLabel* LocalhostPanelView::errorLabel() const { return m_webArea ? m_webArea->errorLabel : nullptr; }
QPushButton* LocalhostPanelView::retryButton() const { return m_webArea ? m_webArea->retry : nullptr; }

void LocalhostPanelView::applyTheme()
{
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ShellTheme::background());
    // The error bar's and the toast's text, readable in either appearance.
    pal.setColor(QPalette::WindowText, ShellTheme::text());
    // The capture button's label: the application's button colour is dark
    // whatever the appearance, and unreadable on a dark bar.
    pal.setColor(QPalette::ButtonText, ShellTheme::text());
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, ShellTheme::textSecondary());
    setPalette(pal);
    QPalette line = m_divider->palette();
    line.setColor(QPalette::Window, ShellTheme::border());
    m_divider->setPalette(line);
    const QColor secondary = ShellTheme::textSecondary();
    const QColor primary = ShellTheme::text();
    m_back->setIcon(SymbolIcons::icon(QStringLiteral("chevron.left"), primary, 13));
    m_forward->setIcon(SymbolIcons::icon(QStringLiteral("chevron.right"), primary, 13));
    m_reload->setIcon(SymbolIcons::icon(QStringLiteral("arrow.clockwise"), primary, 13));
    m_capture->setIcon(SymbolIcons::icon(QStringLiteral("arrow.up.forward.square"), primary, 13));
    for (QLabel* l : {m_emptyTitle, m_emptyHint}) {
        QPalette lp = l->palette();
        lp.setColor(QPalette::WindowText, secondary);
        l->setPalette(lp);
    }
    update();
}

void LocalhostPanelView::render()
{
    m_back->setEnabled(m_model->canGoBack());
    m_forward->setEnabled(m_model->canGoForward());
    if (m_address->text() != m_model->urlString())
        m_address->setText(m_model->urlString());
    renderContent();
    renderCaptureButton();
}

void LocalhostPanelView::renderContent()
{
    if (m_model->detectedNothing() && !m_model->currentURL()) {
        // The page goes with the web area; showing it again makes a new one.
        if (m_webArea)
            delete m_webArea.data();
        m_content->setCurrentWidget(m_empty);
        renderToast();
        return;
    }
    if (!m_webArea) {
        m_webArea = new PreviewWebArea(m_model->webController(), m_content);
        WebView* view = m_webArea->webView;
        connect(view, &WebView::loadStateReported, m_model, &LocalhostPanelModel::setLoadState);
        connect(view, &WebView::historyReported, m_model, [this](bool back, bool forward) {
            m_model->setCanGoBack(back);
            m_model->setCanGoForward(forward);
        });
        connect(m_webArea->retry, &QAbstractButton::clicked, m_model, [this] { m_model->webController()->reload(); });
        m_content->addWidget(m_webArea);
        loadCurrentURL();
    }
    m_content->setCurrentWidget(m_webArea);
    const WebViewLoadState state = m_model->loadState();
    m_webArea->errorBar->setVisible(state.isFailed());
    if (state.isFailed())
        m_webArea->errorLabel->setText(QStringLiteral("Couldn't load: ") + state.error);
    renderToast();
}

void LocalhostPanelView::renderToast()
{
    if (m_toast) {
        m_toastLabel->setText(*m_toast);
        placeToast();
        m_toastLabel->raise();
    }
    m_toastLabel->setVisible(m_toast.has_value());
}

// Its whole text, 8 points left of the capture button, or from the bar's
// left edge when the bar is too narrow for that.
void LocalhostPanelView::placeToast()
{
    m_toastLabel->adjustSize();
    const QSize size = m_toastLabel->size();
    const int x = std::max(8, m_captureStack->geometry().left() - 8 - size.width());
    m_toastLabel->move(x, (m_toolbar->height() - size.height()) / 2);
}

bool LocalhostPanelView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_captureStack && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeToast();
    return QWidget::eventFilter(watched, event);
}

// Only a new address (or a new web view) loads: the page's own navigation,
// back and forward included, is left alone on every other change.
void LocalhostPanelView::loadCurrentURL()
{
    if (!m_webArea)
        return;
    if (const auto& address = m_model->currentURL())
        m_webArea->webView->setAddress(address->url);
}

void LocalhostPanelView::renderCaptureButton()
{
    const bool hasTerminal = m_session && TerminalSessionView::bridge(m_session->id());
    m_capture->setEnabled(!m_capturing && hasTerminal);
    m_captureStack->setCurrentWidget(m_capturing ? static_cast<QWidget*>(m_spinner) : m_capture);
}

void LocalhostPanelView::sendToClaude()
{
    if (m_capturing || !m_session)
        return;
    QPointer<TerminalBridge> bridge = TerminalSessionView::bridge(m_session->id());
    if (!bridge)
        return;
    m_capturing = true;
    renderCaptureButton();
    const QUuid sessionId = m_session->id();
    // The button shows its spinner before the page is pictured and written.
    QTimer::singleShot(0, this, [this, bridge, sessionId] {
        const std::optional<QImage> image = m_model->webController()->snapshot();
        const std::optional<QString> path = image ? PreviewCapture::save(*image, sessionId) : std::nullopt;
        if (!path || !bridge || !bridge->terminalView()) {
            finishCapture(QStringLiteral("Couldn't capture the page"));
            return;
        }
        // As pasted: in paste markers when the program asked for them, nothing
        // added but a space after a hand-off just before.
        bridge->terminalView()->handOffPath(*path);
        finishCapture(QStringLiteral("Sent screenshot to Claude"));
    });
}

void LocalhostPanelView::finishCapture(const QString& toast)
{
    showToast(toast);
    m_capturing = false;
    renderCaptureButton();
}

void LocalhostPanelView::showToast(const QString& text)
{
    m_toast = text;
    renderContent();
    QTimer::singleShot(toastMs, this, [this, text] {
        if (m_toast == text) {
            m_toast.reset();
            renderContent();
        }
    });
}
