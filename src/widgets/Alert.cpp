/*
 * Builds message boxes and restyles them. make() fills a box and stores its symbol as a dynamic
 * property, then applyStyle() sets the palette, fonts and icon and sizes the text column.
 * applyStyle() runs again on every theme change, so it reads everything it needs back from the box
 * itself, not from arguments.
 */
#include "widgets/Alert.h"

#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>

namespace Alert {

namespace {

// Side of the symbol pixmap in pixels; also counted as room beside the text column when sizing it.
constexpr int symbolSide = 32;
// Wider than this, the message wraps (at spaces only).
constexpr int comfortableWidth = 380;
// Room the window frame takes beside its title: its buttons and padding.
constexpr int frameChrome = 140;

// Dynamic property under which make() stores the symbol, so applyStyle() can redraw the icon after
// a theme change.
const char* const symbolProperty = "corvantaAlertSymbol";

// Symbol::none maps to an empty name; applyStyle() never asks for it.
QString symbolName(Symbol s)
{
    switch (s) {
    case Symbol::warning: return QStringLiteral("exclamationmark.triangle.fill");
    case Symbol::question: return QStringLiteral("questionmark.circle");
    case Symbol::none: break;
    }
    return QString();
}

// Width of the widest whitespace-separated word: the message column never goes narrower, so no
// word is broken. Empty text gives 0.
int longestWord(const QFontMetrics& fm, const QString& text)
{
    int widest = 0;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    for (const QString& w : text.split(space, Qt::SkipEmptyParts))
        widest = std::max(widest, fm.horizontalAdvance(w));
    return widest;
}

} // namespace

QString literalText(const QString& text)
{
    QString out = text;
    // Example: "A & B" becomes "A && B", which a mnemonic-aware widget shows as "A & B".
    out.replace(u'&', QStringLiteral("&&"));
    return out;
}

QMessageBox* make(QWidget* parent, Symbol symbol, const QString& title, const QString& message)
{
    auto* box = new QMessageBox(parent);
    // The box deletes itself when closed, so a caller's pointer is dangling after that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(title);
    // The title is also the box's main text, with the message as the informative text below it.
    box->setText(title);
    box->setInformativeText(message);
    box->setProperty(symbolProperty, int(symbol));
    applyStyle(box);
    // The box is the connection's context, so the connection ends when the box is deleted.
    QObject::connect(&ShellTheme::shared(), &ShellTheme::changed, box, [box] { applyStyle(box); });
    return box;
}

QPushButton* addButton(QMessageBox* box, const QString& text, QMessageBox::ButtonRole role)
{
    QPushButton* b = box->addButton(literalText(text), role);
    b->setFont(ShellTheme::sans(ShellTheme::Weight::medium, 12));
    return b;
}

void applyStyle(QMessageBox* box)
{
    box->setPalette(ShellTheme::palette());
    box->setFont(ShellTheme::sans(ShellTheme::Weight::regular, 12));
    const QFont titleFont = ShellTheme::sans(ShellTheme::Weight::semibold, 13);
    const QFont messageFont = ShellTheme::sans(ShellTheme::Weight::regular, 12);
    // These are the message box's internal label names; either label may be absent, hence the null
    // checks below.
    auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* message = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    if (title)
        title->setFont(titleFont);
    if (message) {
        message->setFont(messageFont);
        QPalette pal = message->palette();
        pal.setColor(QPalette::WindowText, ShellTheme::textSecondary());
        message->setPalette(pal);
    }
    for (QAbstractButton* b : box->buttons())
        b->setFont(ShellTheme::sans(ShellTheme::Weight::medium, 12));

    const auto symbol = Symbol(box->property(symbolProperty).toInt());
    if (symbol != Symbol::none) {
        // Warnings are drawn in a fixed amber, questions in the theme accent; the pixmap follows
        // the box's device pixel ratio.
        const QColor color = symbol == Symbol::warning ? QColor(0xE0, 0xA0, 0x30) : ShellTheme::accent();
        box->setIconPixmap(SymbolIcons::pixmap(symbolName(symbol), color, symbolSide, SymbolIcons::Weight::regular,
                                               box->devicePixelRatioF()));
    }

    // The text column: the whole title on one line, the message at a
    // comfortable width but never narrower than its longest word, all
    // within the screen.
    const QFontMetrics tfm(titleFont), mfm(messageFont);
    const int titleWidth = tfm.horizontalAdvance(box->text());
    // Capped so long messages wrap: a 600-pixel message asks for only 380.
    const int messageWidth = std::min(mfm.horizontalAdvance(box->informativeText()), comfortableWidth);
    const QScreen* screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    // Three quarters of the available screen width, or 1200 without any screen: a 1920-pixel
    // screen gives 1440.
    const int limit = screen ? screen->availableGeometry().width() * 3 / 4 : 1200;
    // The frame shows the title again, in its own bold face beside its
    // buttons: the box is at least that wide, or the frame cuts the title.
    QFont frameFont = QApplication::font("QMdiSubWindowTitleBar");
    frameFont.setBold(true);
    // The width the layout places left of the text column (symbol, margins, grid spacing). It is
    // subtracted because the frame title spans the whole window, while the column is only part of
    // it.
    int beside = symbol != Symbol::none ? symbolSide : 0;
    if (QLayout* l = box->layout()) {
        const QMargins m = l->contentsMargins();
        beside += m.left() + m.right();
        if (auto* grid = qobject_cast<QGridLayout*>(l))
            beside += std::max(0, grid->horizontalSpacing());
    }
    // Example: a frame title 200 wide, with beside = 32 + 24 + 6 = 62, needs a column of 200 + 140
    // − 62 = 278.
    const int frameWidth = QFontMetrics(frameFont).horizontalAdvance(box->windowTitle()) + frameChrome - beside;
    // The widest of the four needs, then capped at the screen limit; the limit wins even over a
    // longer word.
    const int column = std::min(
        limit, std::max({titleWidth, frameWidth, messageWidth, longestWord(mfm, box->informativeText())}));
    // Both labels get the same minimum, so the title and message share one column.
    if (title)
        title->setMinimumWidth(column);
    if (message)
        message->setMinimumWidth(column);
}

} // namespace Alert
