#pragma once

#include "model/ChatMessage.h"

#include <QColor>
#include <QList>
#include <QWidget>

class QVBoxLayout;
struct MessageSegment;

// The text of one text group. An assistant's text is cut into prose, shown
// with Markdown, and fenced code blocks; a user's or the system's text is
// shown whole as typed. Pieces keep their views by position while the text
// grows.
class TextGroupView : public QWidget {
    Q_OBJECT
public:
    explicit TextGroupView(QWidget* parent = nullptr);
    void setText(const QString& text, ChatMessage::Role role, int redrawTick);
    QString text() const { return m_text; }
    // The views of the pieces in order (text views and code blocks), each
    // inside its row; empty prose has none.
    QList<QWidget*> pieceViews() const;


private:
    struct Piece {
        bool code = false;
        QWidget* row = nullptr;  // what the column holds
        QWidget* view = nullptr; // MessageTextView or CodeBlockView
    };
    Piece makePiece(const MessageSegment& segment, int redrawTick, bool markdown);

    QString m_text;
    std::optional<ChatMessage::Role> m_role;
    QColor m_color;
    QVBoxLayout* m_column;
    QList<Piece> m_pieces;
};
