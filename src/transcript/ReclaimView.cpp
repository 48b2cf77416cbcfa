/*
 * Fills the place of a session's terminal while a phone controls its view. The layout centres an
 * icon, a title, a wrapped sentence and a painted Reclaim button between two stretches. A button
 * click and a window-wide Return shortcut both end in m_onReclaim, which may be empty. restyle
 * applies everything that depends on the theme: the label colours, the icon pixmap and the
 * sentence's fixed size. It runs once in the constructor and again on every theme change.
 */
#include "transcript/ReclaimView.h"

#include "model/AgentSession.h"
#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

// A flat button drawn by hand: an accent-tinted rounded rectangle, a grey overlay while pressed, a
// 1-pixel border and a centred label. It takes focus by Tab only, so a click does not move focus.
class ReclaimButton : public QAbstractButton {
public:
    explicit ReclaimButton(QWidget* parent) : QAbstractButton(parent)
    {
        setText(QStringLiteral("Reclaim"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    static QFont labelFont() { return ShellTheme::mono(ShellTheme::Weight::medium, 12); }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(labelFont());
        // The size is the label's width plus 16 on each side, and the font height plus 7 above and
        // below.
        return {fm.horizontalAdvance(text()) + 32, fm.height() + 14};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the 1-pixel border on whole pixels instead of blurring it
        // across two.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(r, 7, 7);
        QColor fill = ShellTheme::accent();
        // The accent at low alpha; dark themes get a slightly stronger tint.
        fill.setAlphaF(ShellTheme::isDark() ? 0.16f : 0.14f);
        p.fillPath(shape, fill);
        if (isDown())
            p.fillPath(shape, QColor(128, 128, 128, 40));
        p.setPen(QPen(ShellTheme::border(), 1));
        p.drawPath(shape);
        p.setFont(labelFont());
        p.setPen(ShellTheme::text());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// Sets only WindowText, the role QLabel uses to draw its text.
void setColor(QLabel* label, const QColor& color)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

} // namespace

QString ReclaimView::sentence()
{
    return QStringLiteral("Its view is fitted to the phone. Reclaim to bring it back to your computer.");
}

ReclaimView::ReclaimView(AgentSession* /*session: nothing of it is shown*/, std::function<void()> onReclaim, QWidget* parent)
    : QWidget(parent), m_onReclaim(std::move(onReclaim))
{
    // paintEvent fills the whole rect, so Qt can skip clearing the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(14);
    layout->addStretch(1);

    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_icon, 0, Qt::AlignHCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setText(QStringLiteral("Controlled by a phone"));
    m_title->setFont(ShellTheme::sans(ShellTheme::Weight::semibold, 15));
    m_title->setAlignment(Qt::AlignCenter);
    texts->addWidget(m_title, 0, Qt::AlignHCenter);
    m_sentence = new QLabel(this);
    m_sentence->setTextFormat(Qt::PlainText);
    m_sentence->setText(sentence());
    m_sentence->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 12));
    m_sentence->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_sentence->setWordWrap(true);
    texts->addWidget(m_sentence, 0, Qt::AlignHCenter);
    layout->addLayout(texts);

    m_button = new ReclaimButton(this);
    layout->addWidget(m_button, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    connect(m_button, &QAbstractButton::clicked, this, [this] {
        // With an empty callback the button does nothing.
        if (m_onReclaim)
            m_onReclaim();
    });
    // Return without modifiers anywhere in the window; a modifier makes it
    // another key sequence, which this does not match.
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Return), this);
    shortcut->setContext(Qt::WindowShortcut);
    // Going through click() sends the shortcut down the same clicked path as the mouse, so the
    // callback runs once either way.
    connect(shortcut, &QShortcut::activated, m_button, &QAbstractButton::click);

    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &ReclaimView::restyle);
    restyle();
}

void ReclaimView::restyle()
{
    const QColor tertiary = ShellTheme::textTertiary();
    const int side = SymbolIcons::sideFor(30);
    m_icon->setPixmap(SymbolIcons::pixmap(QStringLiteral("iphone.gen3"), tertiary, side, SymbolIcons::Weight::regular,
                                          devicePixelRatioF()));
    setColor(m_title, ShellTheme::text());
    setColor(m_sentence, ShellTheme::textSecondary());
    // Lines of at most 300 points; a shorter text keeps its own width.
    const int width = std::min(300, QFontMetrics(m_sentence->font()).horizontalAdvance(sentence()) + 2);
    // The height comes from heightForWidth at that width, so the label is exactly as tall as its
    // wrapped lines.
    m_sentence->setFixedSize(width, m_sentence->heightForWidth(width));
    update();
}

void ReclaimView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), ShellTheme::background());
}
