#include "assistant/control/ControlSettingsView.h"

#include "assistant/control/MacControlPermissions.h"
#include "platform/X11ScreenInput.h"
#include "widgets/ShellTheme.h"
#include "widgets/StatusIndicator.h"
#include "widgets/SymbolIcons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr qreal headlinePointSize = 13;
constexpr qreal captionPointSize = 10;

// The desktop has no green or orange by name: the status colours of an idle
// session and of one that needs attention are those.
QColor green() { return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, false)); }
QColor orange() { return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, true)); }

void setColor(QWidget* w, QPalette::ColorRole role, const QColor& color)
{
    QPalette p = w->palette();
    p.setColor(role, color);
    w->setPalette(p);
}

QLabel* headline(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(ShellTheme::system(headlinePointSize, ShellTheme::Weight::semibold));
    label->setProperty("tone", QStringLiteral("text"));
    return label;
}

QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(ShellTheme::system(captionPointSize));
    label->setProperty("tone", QStringLiteral("secondary"));
    label->setWordWrap(true);
    // As tall as its lines at the pane's width, and no taller.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setProperty("tone", QStringLiteral("border"));
    return line;
}

} // namespace

ControlSettingsView::ControlSettingsView(bool screenGranted, bool accessibilityGranted, bool waylandSession,
                                         QWidget* parent)
    : QWidget(parent)
    , m_screenGranted(screenGranted)
    , m_accessibilityGranted(accessibilityGranted)
    , m_waylandSession(waylandSession)
    , m_checks(&ControlSettingsView::systemChecks)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(20);

    auto* summaryRow = new QHBoxLayout;
    summaryRow->setSpacing(8);
    m_summaryIcon = new QLabel(content);
    m_summaryIcon->setObjectName(QStringLiteral("summaryIcon"));
    m_summaryText = headline(QString(), content);
    m_summaryText->setObjectName(QStringLiteral("summaryText"));
    summaryRow->addWidget(m_summaryIcon, 0, Qt::AlignVCenter);
    summaryRow->addWidget(m_summaryText, 0, Qt::AlignVCenter);
    summaryRow->addStretch(1);
    column->addLayout(summaryRow);

    QLabel* about = caption(QStringLiteral("\u201c""Control my computer\u201d lets Ivra, asked from your paired phone, "
                                           "take screenshots and click/type on your behalf. It needs both "
                                           "permissions below. They are off until you grant them here, count at "
                                           "once, and can be revoked at any time."),
                            content);
    about->setObjectName(QStringLiteral("caption"));
    column->addWidget(about);
    column->addWidget(divider(content));
    column->addWidget(permissionRow(
        QStringLiteral("Screen Recording"),
        QStringLiteral("Lets Ivra take pictures of the whole screen, every open window included, and send them to "
                       "the phone."),
        QStringLiteral("screenRecordingRow"), &m_screenRow, [this] {
            MacControlPermissions::setScreenRecordingGranted(!MacControlPermissions::screenRecordingGranted());
            recheckPermissions();
        }));
    column->addWidget(divider(content));
    column->addWidget(permissionRow(
        QStringLiteral("Accessibility"),
        QStringLiteral("Lets Ivra move the pointer, click, type, press keys and scroll anywhere on this computer, as "
                       "if you did."),
        QStringLiteral("accessibilityRow"), &m_accessibilityRow, [this] {
            MacControlPermissions::setAccessibilityGranted(!MacControlPermissions::accessibilityGranted());
            recheckPermissions();
        }));
    column->addWidget(divider(content));
    auto* recheck = new QPushButton(QStringLiteral("Re-check"), content);
    recheck->setObjectName(QStringLiteral("recheck"));
    connect(recheck, &QPushButton::clicked, this, &ControlSettingsView::recheckPermissions);
    column->addWidget(recheck, 0, Qt::AlignLeft);
    column->addStretch(1);

    scroll->setWidget(content);
    m_content = content;
    setMinimumSize(480, 320);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &ControlSettingsView::applyTheme);
    applyTheme();
}

void ControlSettingsView::applyTheme()
{
    m_content->setAutoFillBackground(true);
    setColor(m_content, QPalette::Window, ShellTheme::background());
    for (QWidget* w : m_content->findChildren<QWidget*>()) {
        const QString tone = w->property("tone").toString();
        if (tone == QLatin1String("text")) setColor(w, QPalette::WindowText, ShellTheme::text());
        else if (tone == QLatin1String("secondary")) setColor(w, QPalette::WindowText, ShellTheme::textSecondary());
        else if (tone == QLatin1String("border")) setColor(w, QPalette::WindowText, ShellTheme::border());
    }
    refresh();
}

ScreenInputAccess ControlSettingsView::systemChecks() { return withGrants(X11ScreenInput::checkAccess()); }

ScreenInputAccess ControlSettingsView::withGrants(ScreenInputAccess desktop)
{
    // A permission counts when the user granted it and the desktop can give it.
    desktop.screenCapture = desktop.screenCapture && MacControlPermissions::screenRecordingGranted();
    desktop.syntheticInput = desktop.syntheticInput && MacControlPermissions::accessibilityGranted();
    return desktop;
}

QWidget* ControlSettingsView::permissionRow(const QString& title, const QString& explain, const QString& name, Row* row,
                                            std::function<void()> grant)
{
    auto* box = new QWidget(this);
    box->setObjectName(name);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* line = new QHBoxLayout;
    row->icon = new QLabel(box);
    row->icon->setObjectName(QStringLiteral("icon"));
    QLabel* heading = headline(title, box);
    heading->setObjectName(QStringLiteral("title"));
    row->button = new QPushButton(box);
    row->button->setObjectName(QStringLiteral("button"));
    connect(row->button, &QPushButton::clicked, this, [grant = std::move(grant)] { grant(); });
    line->addWidget(row->icon, 0, Qt::AlignVCenter);
    line->addWidget(heading, 0, Qt::AlignVCenter);
    line->addStretch(1);
    line->addWidget(row->button, 0, Qt::AlignVCenter);
    column->addLayout(line);
    QLabel* text = caption(explain, box);
    text->setObjectName(QStringLiteral("explanation"));
    column->addWidget(text);
    return box;
}

QString ControlSettingsView::summaryFor(bool screenGranted, bool accessibilityGranted)
{
    if (screenGranted && accessibilityGranted) return QStringLiteral("Both granted");
    if (screenGranted) return QStringLiteral("Needs Accessibility");
    if (accessibilityGranted) return QStringLiteral("Needs Screen Recording");
    return QStringLiteral("Needs Accessibility + Screen Recording");
}

QString ControlSettingsView::summary() const
{
    if (m_waylandSession) return QStringLiteral("Control my computer needs an X11 session.");
    return summaryFor(m_screenGranted, m_accessibilityGranted);
}

void ControlSettingsView::recheckPermissions()
{
    const ScreenInputAccess access = m_checks ? m_checks() : ScreenInputAccess{};
    m_screenGranted = access.screenCapture;
    m_accessibilityGranted = access.syntheticInput;
    m_waylandSession = access.waylandSession;
    refresh();
}

void ControlSettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    recheckPermissions();
}

void ControlSettingsView::setSymbol(QLabel* label, const QString& symbol, const QColor& color, qreal pointSize)
{
    label->setPixmap(SymbolIcons::pixmapForPointSize(symbol, color, pointSize, SymbolIcons::Weight::regular,
                                                     label->devicePixelRatioF()));
    label->setProperty("symbol", symbol);
    label->setProperty("symbolColor", color);
}

void ControlSettingsView::refresh()
{
    const bool both = m_screenGranted && m_accessibilityGranted && !m_waylandSession;
    setSymbol(m_summaryIcon, both ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill"),
              both ? green() : orange(), headlinePointSize);
    m_summaryText->setText(summary());
    // The icon says whether the permission works; the button what a press
    // does to the user's grant.
    const auto showRow = [](Row& row, bool granted, bool userGranted) {
        setSymbol(row.icon, granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"),
                  granted ? green() : ShellTheme::textSecondary(), headlinePointSize);
        row.button->setText(userGranted ? QStringLiteral("Revoke") : QStringLiteral("Grant"));
    };
    showRow(m_screenRow, m_screenGranted, MacControlPermissions::screenRecordingGranted());
    showRow(m_accessibilityRow, m_accessibilityGranted, MacControlPermissions::accessibilityGranted());
}
