/*
 * Builds the sheet that asks the user to answer an agent's permission request. PermissionRules
 * turns the request's tool call into a title, "path:line" strings and a strong-or-faint choice for
 * each option kind. PermissionOptionButton paints one option as a rounded card with its name on
 * the left and its kind on the right. PermissionSheet builds its fixed widgets once, and rebuild()
 * refills colours, location labels and option buttons from m_request on construction, on
 * setRequest and on every theme change. fitHeight() then shares the window's height between the
 * two scroll areas, and reject() reports a dismissal unless closeQuietly raised m_quiet.
 */
#include "transcript/PermissionSheet.h"

#include "platform/JsonNumbers.h"
#include "widgets/ShellTheme.h"

#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace PermissionRules {

// A kind such as "allow_once" matches because the test looks for "allow" anywhere in the string,
// and "reject_once" does not.
bool isStrong(const QString& kind) { return kind.contains(QStringLiteral("allow"), Qt::CaseSensitive); }

QStringList locationLines(const acp::ToolCallUpdate& toolCall)
{
    QStringList lines;
    // A missing or non-array "locations" gives an empty array, so there are no lines. Entries that
    // are not objects become empty objects and fail the path check.
    for (const QJsonValue& v : toolCall.raw.value(QStringLiteral("locations")).toArray()) {
        const QJsonObject o = v.toObject();
        const QJsonValue path = o.value(QStringLiteral("path"));
        // A path that is missing, null or a number is skipped. An empty string path still makes a
        // line.
        if (!path.isString())
            continue;
        QString line = path.toString();
        // A line that is no whole number in range counts as absent.
        if (const auto number = JsonNumbers::integer(o.value(QStringLiteral("line"))))
            line += u':' + QString::number(*number);
        lines.append(line);
    }
    return lines;
}

QString title(const acp::ToolCallUpdate& toolCall) { return toolCall.title.value_or(QStringLiteral("Tool call")); }

} // namespace PermissionRules

namespace {
// fitHeight repeats these margins and spacings in its arithmetic, so the layouts and the height
// estimate must use the same values.
constexpr int padding = 24;
constexpr int sectionSpacing = 16;
constexpr int choiceSpacing = 8;

QColor faintFill()
{
    // White at 8/255 alpha on a dark theme and black at 5/255 on a light one (qRound of 7.65 and
    // 5.1).
    return ShellTheme::isDark() ? QColor(255, 255, 255, qRound(0.03 * 255)) : QColor(0, 0, 0, qRound(0.02 * 255));
}

// Plain text makes names and paths show literally, even when they look like markup. Both
// WindowText and Text get the colour, so the label uses it whichever role is read.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    l->setPalette(pal);
    return l;
}

// "Cancel": plain text, no chrome.
class CancelButton : public QAbstractButton {
public:
    explicit CancelButton(QWidget* parent) : QAbstractButton(parent)
    {
        setText(QStringLiteral("Cancel"));
        setCursor(Qt::PointingHandCursor);
        // TabFocus only: a click presses the button without moving focus to it.
        setFocusPolicy(Qt::TabFocus);
    }
    QSize sizeHint() const override
    {
        // The 12-point regular face must match paintEvent. The text gets 8 pixels of width and 12
        // of height around it.
        const QFontMetrics fm(ShellTheme::sans(ShellTheme::Weight::regular, 12));
        return {fm.horizontalAdvance(text()) + 8, fm.height() + 12};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setFont(ShellTheme::sans(ShellTheme::Weight::regular, 12));
        p.setPen(ShellTheme::textTertiary());
        p.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus()) {
            p.setPen(QPen(ShellTheme::border(), 1, Qt::DotLine));
            // The rectangle is shrunk by one pixel so its right and bottom edges stay inside the
            // widget.
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }
};

QScrollArea* bareScrollArea(QWidget* content, QWidget* parent)
{
    // A resizable widget keeps the content at the area's width, so word-wrapped labels wrap
    // instead of scrolling sideways. Unfilled backgrounds let the sheet's own fill show through.
    // NoFocus keeps Tab from stopping on the area itself.
    auto* area = new QScrollArea(parent);
    area->setWidget(content);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFocusPolicy(Qt::NoFocus);
    area->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    return area;
}
} // namespace

PermissionOptionButton::PermissionOptionButton(const acp::PermissionOption& option, QWidget* parent)
    : QAbstractButton(parent), m_option(option)
{
    setText(option.name);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // Expanding width and Fixed height make each option span the column at its hinted height.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

bool PermissionOptionButton::isStrong() const { return PermissionRules::isStrong(m_option.kind); }

QColor PermissionOptionButton::fillColor() const
{
    // Strong options get the text colour at 90% opacity as a solid fill. nameColor then uses the
    // background colour, so their name reads inverted.
    if (!isStrong())
        return faintFill();
    QColor c = ShellTheme::text();
    c.setAlphaF(0.9f);
    return c;
}

QColor PermissionOptionButton::nameColor() const { return isStrong() ? ShellTheme::background() : ShellTheme::text(); }

QSize PermissionOptionButton::sizeHint() const
{
    const QFontMetrics nf(ShellTheme::sans(ShellTheme::Weight::medium, 13));
    const QFontMetrics kf(ShellTheme::mono(ShellTheme::Weight::regular, 10));
    // The 28 and 20 are paintEvent's insets of 14 and 10 on each side, and the 8 is the gap
    // between name and kind.
    return {28 + nf.horizontalAdvance(m_option.name) + 8 + kf.horizontalAdvance(m_option.kind),
            20 + std::max(nf.height(), kf.height())};
}

void PermissionOptionButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(shape, fillColor());
    if (isDown())
        p.fillPath(shape, QColor(128, 128, 128, 40));
    if (hasFocus()) {
        p.setPen(QPen(ShellTheme::accent(), 1.5));
        // The 0.75 inset is half the 1.5 pen, so the whole stroke lies inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
    }
    const QFont kindFont = ShellTheme::mono(ShellTheme::Weight::regular, 10);
    const int kindWidth = QFontMetrics(kindFont).horizontalAdvance(m_option.kind);
    const QRect inner = rect().adjusted(14, 10, -14, -10);
    p.setFont(kindFont);
    p.setPen(ShellTheme::textTertiary());
    p.drawText(inner, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, m_option.kind);
    const QFont nameFont = ShellTheme::sans(ShellTheme::Weight::medium, 13);
    p.setFont(nameFont);
    p.setPen(nameColor());
    // The name loses the kind's width plus the gap, so it is elided instead of overlapping. For
    // example, in a 344-pixel inner rect with a 60-pixel kind, the name gets 276 pixels.
    const QRect nameRect = inner.adjusted(0, 0, -(kindWidth + 8), 0);
    p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(nameFont).elidedText(m_option.name, Qt::ElideRight, nameRect.width()));
}

PermissionSheet::PermissionSheet(const acp::RequestPermissionRequest& request, QWidget* parent)
    : QDialog(parent), m_request(request)
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::NonModal);
    // The sheet itself holds the focus at first, so no option has it.
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(QStringLiteral("Permission requested"));
    // fitHeight measures content at sheetWidth minus both paddings, 372 pixels, which relies on
    // this fixed width.
    setFixedWidth(sheetWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(sectionSpacing);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(6);
    QFont captionFont = ShellTheme::mono(ShellTheme::Weight::semibold, 11);
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    m_caption = plainLabel(QStringLiteral("Permission requested").toUpper(), captionFont, ShellTheme::textTertiary(), this);
    m_title = plainLabel(QString(), ShellTheme::sans(ShellTheme::Weight::semibold, 16), ShellTheme::text(), this);
    m_title->setWordWrap(true);
    heading->addWidget(m_caption);
    heading->addWidget(m_title);
    layout->addLayout(heading);

    // The content widget starts without a parent, and the scroll area takes it in bareScrollArea.
    m_locations = new QWidget;
    m_locationsLayout = new QVBoxLayout(m_locations);
    m_locationsLayout->setContentsMargins(0, 0, 0, 0);
    m_locationsLayout->setSpacing(2);
    m_locationsArea = bareScrollArea(m_locations, this);
    layout->addWidget(m_locationsArea);

    m_divider = new QWidget(this);
    m_divider->setFixedHeight(1);
    // The divider's colour comes from its Window role, which rebuild sets. Its one pixel is
    // counted in fitHeight's fixed sum.
    m_divider->setAutoFillBackground(true);
    layout->addWidget(m_divider);

    m_options = new QWidget;
    m_optionsLayout = new QVBoxLayout(m_options);
    m_optionsLayout->setContentsMargins(0, 0, 0, 0);
    m_optionsLayout->setSpacing(choiceSpacing);
    m_optionsArea = bareScrollArea(m_options, this);
    auto* choices = new QVBoxLayout;
    choices->setSpacing(choiceSpacing);
    choices->addWidget(m_optionsArea);
    m_cancel = new CancelButton(this);
    // Cancel only calls onChoose with no option. It neither closes the sheet nor emits
    // dismissedByUser; the owner decides what follows.
    connect(m_cancel, &QAbstractButton::clicked, this, [this] {
        if (onChoose)
            onChoose(std::nullopt);
    });
    choices->addWidget(m_cancel, 0, Qt::AlignHCenter);
    layout->addLayout(choices);
    layout->addStretch(0);

    // A theme change reruns all of rebuild, so colours taken from ShellTheme when widgets were
    // made are taken again.
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] { rebuild(); });
    rebuild();
}

void PermissionSheet::setRequest(const acp::RequestPermissionRequest& request)
{
    m_request = request;
    rebuild();
}

// Refills the sheet from m_request: colours first, then location labels, then option buttons and
// tab order, and last fitHeight, which measures the new content.
void PermissionSheet::rebuild()
{
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ShellTheme::background());
    setPalette(pal);
    for (QLabel* l : {m_caption, m_title}) {
        QPalette lp = l->palette();
        lp.setColor(QPalette::WindowText, l == m_caption ? ShellTheme::textTertiary() : ShellTheme::text());
        l->setPalette(lp);
    }
    m_title->setText(PermissionRules::title(m_request.toolCall));
    QPalette dp = m_divider->palette();
    dp.setColor(QPalette::Window, ShellTheme::border());
    m_divider->setPalette(dp);

    // Old labels are deleted right away, which also takes them out of the layout, before the new
    // ones are added.
    qDeleteAll(m_locationLabels);
    m_locationLabels.clear();
    const QStringList lines = PermissionRules::locationLines(m_request.toolCall);
    for (const QString& line : lines) {
        QLabel* l = plainLabel(line, ShellTheme::mono(ShellTheme::Weight::regular, 12), ShellTheme::textSecondary(),
                               m_locations);
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_locationsLayout->addWidget(l);
        m_locationLabels.append(l);
    }
    // Locations that name no path leave no section at all.
    m_locationsArea->setVisible(!lines.isEmpty());

    QWidget* focused = focusWidget();
    // Focus is checked before the old buttons are deleted. If one of them held it, the sheet takes
    // it back, so no option of the new request starts focused.
    const bool hadFocusInOptions = focused && m_options->isAncestorOf(focused);
    qDeleteAll(m_buttons);
    m_buttons.clear();
    for (const acp::PermissionOption& option : m_request.options) {
        auto* b = new PermissionOptionButton(option, m_options);
        // The option is captured by value, so the button's lambda keeps its own copy when
        // m_request is later replaced.
        connect(b, &QAbstractButton::clicked, this, [this, option] {
            if (onChoose)
                onChoose(option);
        });
        m_optionsLayout->addWidget(b);
        m_buttons.append(b);
    }
    m_optionsArea->setVisible(!m_buttons.isEmpty());
    // Tab goes through the options in order, then to "Cancel".
    for (int i = 1; i < m_buttons.size(); ++i)
        setTabOrder(m_buttons[i - 1], m_buttons[i]);
    if (!m_buttons.isEmpty())
        setTabOrder(m_buttons.last(), m_cancel);
    if (hadFocusInOptions)
        setFocus();
    fitHeight();
    update();
}

void PermissionSheet::fitHeight()
{
    // Height the sheet may take: its window's, else the screen's.
    int available = 0;
    if (parentWidget())
        available = parentWidget()->window()->height() - 40;
    if (available < 200) {
        const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
        available = s ? s->availableGeometry().height() - 80 : 800;
    }
    // Natural height of a section at the content width, using height-for-width when wrapped labels
    // need it.
    const auto natural = [](QWidget* content) {
        QLayout* l = content->layout();
        l->activate();
        return l->hasHeightForWidth() ? l->heightForWidth(sheetWidth - 2 * padding) : l->sizeHint().height();
    };
    const int locations = m_locationLabels.isEmpty() ? 0 : natural(m_locations);
    const int options = m_buttons.isEmpty() ? 0 : natural(m_options);
    const int titleHeight = m_title->heightForWidth(sheetWidth - 2 * padding);
    // Margins, caption, the heading's 6-pixel gap, title, the gaps around the divider, the
    // divider's pixel and Cancel. A shown locations section adds a section gap, and options add
    // the gap above Cancel.
    int fixed = 2 * padding + m_caption->sizeHint().height() + 6 + std::max(titleHeight, 0) + sectionSpacing + 1
                + sectionSpacing + m_cancel->sizeHint().height();
    if (!m_locationLabels.isEmpty())
        fixed += sectionSpacing;
    if (!m_buttons.isEmpty())
        fixed += choiceSpacing;
    // The locations give way first, then the options: every answer and
    // "Cancel" must stay reachable.
    const int minimumLocations = std::min(locations, 60);
    // For example, with 300 available, fixed 200, locations 400 and options 150: locationCap is
    // clamp(-50, 60, 400) = 60 and optionCap is clamp(40, 44, 150) = 44. Each section keeps a
    // small minimum and scrolls.
    int locationCap = std::clamp(available - fixed - options, minimumLocations, std::max(locations, minimumLocations));
    int optionCap = std::clamp(available - fixed - locationCap, std::min(options, 44), std::max(options, 44));
    m_locationsArea->setFixedHeight(locationCap);
    // The options area is never taller than its content, and a scroll bar appears only when a cap
    // cuts below the natural height.
    m_optionsArea->setFixedHeight(std::min(optionCap, options));
    m_locationsArea->setVerticalScrollBarPolicy(locationCap < locations ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    m_optionsArea->setVerticalScrollBarPolicy(optionCap < options ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    layout()->activate();
    // The layout is activated first, so its size hint reflects the new fixed heights and the sheet
    // can shrink as well as grow.
    resize(sheetWidth, layout()->sizeHint().height());
}

void PermissionSheet::closeQuietly()
{
    // m_quiet is raised only for this call and cleared after it, so a later Escape or close still
    // reports.
    m_quiet = true;
    QDialog::reject();
    m_quiet = false;
}

void PermissionSheet::reject()
{
    // The flag is read before the base rejection runs, so the value in force when the rejection
    // began decides whether to report.
    const bool quiet = m_quiet;
    QDialog::reject();
    if (!quiet)
        emit dismissedByUser();
}

void PermissionSheet::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), ShellTheme::background());
}

void PermissionSheet::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Runs again on show, when the parent window and screen are known.
    fitHeight();
    // Nothing is focused at first, so a key typed into the pane a moment ago
    // answers nothing.
    setFocus(Qt::OtherFocusReason);
    if (parentWidget()) {
        const QWidget* w = parentWidget();
        // Centred over the parent: with a parent 800 wide and the sheet 420, the left edge sits
        // 190 pixels in. The top is clamped so the sheet never starts above its window.
        const QPoint top = w->mapToGlobal(QPoint((w->width() - width()) / 2, 0));
        move(top.x(), std::max(top.y(), w->window()->mapToGlobal(QPoint(0, 0)).y()));
    }
}

void PermissionSheet::keyPressEvent(QKeyEvent* e)
{
    // Return and Enter have no default here; only Escape ends the sheet.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Accepting here keeps QDialog from handling the key as a default-button press.
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}
