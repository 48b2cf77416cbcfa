#pragma once

#include <QByteArray>
#include <QString>
#include <Qt>

// Turns a key press into the bytes xterm sends for it.
class TerminalKeyEncoder {
public:
    // key: a Qt::Key; text: what the key types (may be empty). Returns no
    // bytes for keys a terminal does not send (lone modifiers and the like).
    static QByteArray encode(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                             bool applicationCursorKeys);
};
