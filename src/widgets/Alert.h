#pragma once

#include <QMessageBox>
#include <QString>

class QPushButton;
class QWidget;

// Message boxes in the application's own style: its fonts, its theme colours
// (following appearance changes while open), a bundled symbol instead of the
// platform's bitmap icons, and a width that shows the title on one line and
// never breaks a word of the message.
namespace Alert {

enum class Symbol { none, warning, question };

// A window-modal box, deleted when closed; texts are plain text.
QMessageBox* make(QWidget* parent, Symbol symbol, const QString& title, const QString& message);

// A button whose text is shown as given: "&" is not taken as a mnemonic mark.
QPushButton* addButton(QMessageBox* box, const QString& text, QMessageBox::ButtonRole role);

// The text with every "&" doubled, for buttons, menu items and labels with
// mnemonics, where a lone "&" would vanish and underline the next letter.
QString literalText(const QString& text);

// Fonts, colours, symbol and width again (after a theme change).
void applyStyle(QMessageBox* box);

} // namespace Alert
