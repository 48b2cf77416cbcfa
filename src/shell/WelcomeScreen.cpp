/*
 * Builds the welcome view: a centred title with a glow, and under it a fixed-width block of
 * recent-folder rows that ends with an "Open folder" row. The constructor makes the title, the
 * block and the header label once. rebuild() empties the block's layout and fills it again from
 * m_recents, and hides the block when that list is empty. Clicks go to the callbacks given at
 * construction, and each is checked before it is called. Theme changes restyle the title and the
 * header label.
 */
#include "shell/WelcomeScreen.h"

#include "platform/Paths.h"
#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"

#include <QAbstractButton>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// A full-width row: a symbol, a text, and the rest of the width clickable.
class WelcomeRowButton : public QAbstractButton {
public:
    WelcomeRowButton(const QString& symbol, const QString& text, bool secondaryText, int verticalPadding,
                     QWidget* parent)
        : QAbstractButton(parent), m_symbol(symbol), m_secondary(secondaryText), m_vpad(verticalPadding)
    {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        // The row takes no focus, widens with its layout and keeps its hinted height.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const QFontMetrics fm(ShellTheme::mono(ShellTheme::Weight::regular, 12));
        // One line of the 12-point monospace font plus the padding above and below; the width of
        // 340 equals the block's fixed width.
        return {340, fm.height() + 2 * m_vpad};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The hover tint shows only while the mouse is over the row; the enter and leave handlers
        // repaint so that it appears and clears.
        if (underMouse()) {
            QColor hover = ShellTheme::text();
            hover.setAlphaF(0.05f);
            p.setPen(Qt::NoPen);
            p.setBrush(hover);
            p.drawRoundedRect(QRectF(rect()), 4, 4);
        }
        const int side = SymbolIcons::sideFor(11);
        const QPixmap icon = SymbolIcons::pixmap(m_symbol, ShellTheme::textTertiary(), side,
                                                 SymbolIcons::Weight::regular, devicePixelRatioF());
        // The icon sits 14 px from the left and is centred vertically.
        p.drawPixmap(14, (height() - side) / 2, icon);
        const QFont font = ShellTheme::mono(ShellTheme::Weight::regular, 12);
        p.setFont(font);
        // Recent-folder rows pass true and get the brighter secondary colour; the "Open folder"
        // row uses the tertiary colour.
        p.setPen(m_secondary ? ShellTheme::textSecondary() : ShellTheme::textTertiary());
        const int x = 14 + side + 8;
        // Text starts 8 px after the icon, keeps 14 px on the right, and is elided to fit the
        // space between.
        const QString shown = QFontMetrics(font).elidedText(text(), Qt::ElideRight, width() - x - 14);
        p.drawText(QRect(x, 0, width() - x - 14, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }
    void enterEvent(QEnterEvent* e) override
    {
        QAbstractButton::enterEvent(e);
        update();
    }
    void leaveEvent(QEvent* e) override
    {
        QAbstractButton::leaveEvent(e);
        update();
    }

private:
    QString m_symbol;
    bool m_secondary;
    int m_vpad;
};

} // namespace

WelcomeScreen::WelcomeScreen(std::function<void(const QString&)> openRecent, std::function<void()> openFolder,
                             QWidget* parent)
    : QWidget(parent), m_openRecent(std::move(openRecent)), m_openFolder(std::move(openFolder))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(24);
    m_title = new QLabel(QStringLiteral("corvanta"), this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAlignment(Qt::AlignCenter);
    // applyTheme casts the title's graphics effect back to a drop shadow, so this effect must
    // remain the title's effect.
    auto* glow = new QGraphicsDropShadowEffect(m_title);
    glow->setBlurRadius(20);
    glow->setOffset(0, 0);
    m_title->setGraphicsEffect(glow);
    column->addWidget(m_title, 0, Qt::AlignHCenter);

    m_block = new QWidget(this);
    m_block->setFixedWidth(340);
    m_blockLayout = new QVBoxLayout(m_block);
    m_blockLayout->setContentsMargins(0, 0, 0, 0);
    m_blockLayout->setSpacing(0);
    // The label belongs to the block but enters the layout only when rebuild adds it, and rebuild
    // never deletes it.
    m_recentLabel = new QLabel(QStringLiteral("RECENT"), m_block);
    m_recentLabel->setTextFormat(Qt::PlainText);
    m_recentLabel->setContentsMargins(14, 0, 0, 4);
    column->addWidget(m_block, 0, Qt::AlignHCenter);
    outer->addLayout(column);
    outer->addStretch(1);

    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &WelcomeScreen::applyTheme);
    applyTheme();
    // Styling comes before the first fill, and the header label it styles is reused by every
    // rebuild.
    rebuild();
}

void WelcomeScreen::applyTheme()
{
    m_title->setFont(ShellTheme::sans(ShellTheme::Weight::semibold, 32));
    QPalette pal = m_title->palette();
    pal.setColor(QPalette::WindowText, ShellTheme::text());
    m_title->setPalette(pal);
    QColor glowColor = ShellTheme::accent();
    glowColor.setAlphaF(0.4f);
    static_cast<QGraphicsDropShadowEffect*>(m_title->graphicsEffect())->setColor(glowColor);
    QFont label = ShellTheme::mono(ShellTheme::Weight::semibold, 10);
    label.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    m_recentLabel->setFont(label);
    QPalette lp = m_recentLabel->palette();
    lp.setColor(QPalette::WindowText, ShellTheme::textTertiary());
    m_recentLabel->setPalette(lp);
    update();
}

void WelcomeScreen::setRecents(const QStringList& directories)
{
    // An equal list skips the rebuild, so repeated updates with the same folders keep the same
    // buttons.
    if (directories == m_recents)
        return;
    m_recents = directories;
    rebuild();
}

QList<QAbstractButton*> WelcomeScreen::buttons() const
{
    QList<QAbstractButton*> list;
    // Only widgets in the layout that cast to buttons are listed, in layout order; the header
    // label fails the cast.
    for (int i = 0; i < m_blockLayout->count(); ++i)
        if (auto* b = qobject_cast<QAbstractButton*>(m_blockLayout->itemAt(i)->widget()))
            list << b;
    return list;
}

bool WelcomeScreen::showsRecentBlock() const { return !m_block->isHidden(); }

void WelcomeScreen::rebuild()
{
    // Every item leaves the layout. Each row button is deleted through the event loop, while the
    // header label survives for reuse.
    while (QLayoutItem* item = m_blockLayout->takeAt(0)) {
        if (item->widget() && item->widget() != m_recentLabel)
            item->widget()->deleteLater();
        delete item;
    }
    // With no recents, the block is hidden and the label stays detached until recents arrive.
    if (m_recents.isEmpty()) {
        m_block->hide();
        return;
    }
    m_blockLayout->addWidget(m_recentLabel);
    for (const QString& dir : std::as_const(m_recents)) {
        // The row shows only the last path component, while the click passes on the full path it
        // captured.
        auto* button = new WelcomeRowButton(QStringLiteral("folder"), Paths::lastPathComponent(dir), true, 5, m_block);
        connect(button, &QAbstractButton::clicked, this, [this, dir] {
            if (m_openRecent)
                m_openRecent(dir);
        });
        m_blockLayout->addWidget(button);
    }
    // "Open folder" gets more vertical padding, 10 against 5, so it stands apart from the recent
    // rows.
    auto* open = new WelcomeRowButton(QStringLiteral("folder.badge.plus"), QStringLiteral("Open folder"), false, 10,
                                      m_block);
    connect(open, &QAbstractButton::clicked, this, [this] {
        if (m_openFolder)
            m_openFolder();
    });
    m_blockLayout->addWidget(open);
    m_block->show();
}
