/*
 * Builds the browser panel: a header row (spinner, status line and minimize button), a one-pixel
 * divider, and a stacked content area that starts on an empty state. Once the controller has a web
 * view, attachView() moves it into a WebViewHost page of the stack and switches to that page. The
 * webViewCreated signal repeats this for a view made later. refresh() re-derives the spinner and
 * status from the controller on each URL or driving change, and applyTheme() re-reads colors and
 * fonts on each theme change. On destruction the view goes back to the controller, unless another
 * panel holds it by then.
 */
#include "browser/BrowserPanelView.h"

#include "browser/BrowserController.h"
#include "browser/WebViewHost.h"
#include "widgets/ActivitySpinner.h"
#include "widgets/ElidedText.h"
#include "widgets/IconButton.h"
#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Point size shared by the status line and the empty-state hint.
constexpr qreal captionPointSize = 10;

// One line of plain text, elided in the middle.
class StatusText : public QWidget {
public:
    // The horizontal policy is Ignored so the layout may squeeze the line to any width, with
    // middle elision absorbing the difference. The height stays fixed at one line.
    explicit StatusText(QWidget* parent) : QWidget(parent)
    {
        m_text.mode = Qt::ElideMiddle;
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    void setText(const QString& text)
    {
        // Skips relayout and repaint for unchanged text, because refresh() sets the text on every
        // controller signal.
        if (text == m_text.text) return;
        m_text.text = text;
        updateGeometry();
        update();
    }
    QString text() const { return m_text.text; }
    void applyTheme()
    {
        // The font and color live inside ElidedText, so a theme change needs a new geometry and a
        // repaint.
        m_text.font = ShellTheme::system(captionPointSize);
        m_text.color = ShellTheme::textSecondary();
        updateGeometry();
        update();
    }
    QSize sizeHint() const override { return m_text.sizeHint(this); }
    // A minimum width of 0 keeps a long address from widening the panel. Only the one-line height
    // is kept as the floor.
    QSize minimumSizeHint() const override { return {0, m_text.sizeHint(this).height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        m_text.paint(p, rect(), this);
    }

private:
    ElidedText m_text;
};

// m_status is declared as a plain QWidget. This cast relies on the constructor always creating it
// as a StatusText.
StatusText* asStatus(QWidget* w) { return static_cast<StatusText*>(w); }

} // namespace

BrowserPanelView::BrowserPanelView(BrowserController* controller, std::function<void()> onMinimize, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_onMinimize(std::move(onMinimize))
{
    setMinimumWidth(minimumPanelWidth);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_header = new QWidget(this);
    auto* row = new QHBoxLayout(m_header);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    m_spinner = new ActivitySpinner(m_header);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    m_status = new StatusText(m_header);
    row->addWidget(m_status, 1, Qt::AlignVCenter);
    m_minimize = new IconButton(m_header);
    m_minimize->setToolTip(QStringLiteral("Minimize browser"));
    m_minimize->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_minimize, 0, Qt::AlignVCenter);
    // The minimize callback is optional. With a null one the button does nothing.
    connect(m_minimize, &IconButton::clicked, this, [this] {
        if (m_onMinimize) m_onMinimize();
    });
    column->addWidget(m_header);

    m_divider = new QWidget(this);
    // One pixel tall and filled from its palette's Window color, which applyTheme() sets to the
    // border color.
    m_divider->setFixedHeight(1);
    m_divider->setAutoFillBackground(true);
    column->addWidget(m_divider);

    m_content = new QStackedWidget(this);
    m_empty = new QWidget(m_content);
    auto* emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    m_emptyTitle = new QLabel(QStringLiteral("No page yet"), m_empty);
    m_emptyHint = new QLabel(QStringLiteral("Pages Claude opens with its browser tools show here."), m_empty);
    m_emptyHint->setFont(ShellTheme::system(captionPointSize));
    for (QLabel* l : {m_emptyTitle, m_emptyHint}) {
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        emptyColumn->addWidget(l);
    }
    emptyColumn->addStretch(1);
    // The empty state is the stack's first page, so it shows until attachView() switches away from
    // it.
    m_content->addWidget(m_empty);
    column->addWidget(m_content, 1);

    if (m_controller) {
        // The page is made by the first tool that needs one, perhaps while
        // this panel shows; the panel itself never makes it.
        connect(m_controller, &BrowserController::webViewCreated, this, &BrowserPanelView::attachView);
        // Called directly once, for a view the controller made before this panel existed. A view
        // made later arrives through the signal connected above.
        attachView();
        connect(m_controller, &BrowserController::currentURLChanged, this, &BrowserPanelView::refresh);
        connect(m_controller, &BrowserController::isDrivingChanged, this, &BrowserPanelView::refresh);
    }
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &BrowserPanelView::applyTheme);
    applyTheme();
    refresh();
}

// m_controller is a QPointer, so a controller already destroyed skips the hand-back. The parent
// comparison is what tells whether a newer panel's frame now holds the view.
BrowserPanelView::~BrowserPanelView()
{
    // Hand the view back unless a newer panel has taken it meanwhile.
    if (m_controller && m_host && m_controller->webView() && m_controller->webView()->parentWidget() == m_host->frame())
        m_controller->reclaimView();
}

void BrowserPanelView::attachView()
{
    QWidget* view = m_controller ? m_controller->webView() : nullptr;
    // Without a view the empty state stays in place.
    if (!view) return;
    // The host is created once and reused, so a repeated webViewCreated only re-hosts the view.
    if (!m_host) {
        m_host = new WebViewHost(m_content);
        m_content->addWidget(m_host);
    }
    // Taking the view detaches it from wherever it was (the off-screen
    // window, an earlier panel); page, history and loads go on.
    m_host->setView(view);
    m_content->setCurrentWidget(m_host);
}

bool BrowserPanelView::isShowingEmptyState() const { return m_content->currentWidget() == m_empty; }

QString BrowserPanelView::statusText() const { return asStatus(m_status)->text(); }

bool BrowserPanelView::isShowingSpinner() const { return !m_spinner->isHidden(); }

void BrowserPanelView::refresh()
{
    // Driving takes priority over the address. With no controller or an empty URL the header reads
    // "Browser". For example, while a tool runs on a loaded page the spinner shows and the status
    // shows the driving note, not the URL.
    const bool driving = m_controller && m_controller->isDriving();
    m_spinner->setVisible(driving);
    if (driving) asStatus(m_status)->setText(QStringLiteral("Claude is driving\u2026"));
    else if (m_controller && !m_controller->currentURL().isEmpty()) asStatus(m_status)->setText(m_controller->currentURL());
    else asStatus(m_status)->setText(QStringLiteral("Browser"));
}

void BrowserPanelView::applyTheme()
{
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ShellTheme::background());
    setPalette(pal);
    QPalette line = m_divider->palette();
    line.setColor(QPalette::Window, ShellTheme::border());
    m_divider->setPalette(line);
    asStatus(m_status)->applyTheme();
    for (QLabel* l : {m_emptyTitle, m_emptyHint}) {
        QPalette lp = l->palette();
        lp.setColor(QPalette::WindowText, ShellTheme::textSecondary());
        l->setPalette(lp);
    }
    // The icon is drawn in a given color, so it is rebuilt here to follow the new secondary text
    // color.
    m_minimize->setIcon(SymbolIcons::icon(QStringLiteral("sidebar.right"), ShellTheme::textSecondary(), 12));
}
