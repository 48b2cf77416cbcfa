/*
 * Shows one message's text as a column of pieces: prose in MessageTextView and fenced code in
 * CodeBlockView. setText splits an assistant's text into segments and matches them to the existing
 * pieces by index. A piece of the same kind is reused, a piece of the other kind is replaced, new
 * segments are appended and surplus pieces deleted. Views therefore update in place while streamed
 * text grows.
 */
#include "transcript/TextGroupView.h"

#include "platform/FixedPitchFont.h"
#include "transcript/CardParts.h"
#include "transcript/CodeBlockView.h"
#include "transcript/MessageSegment.h"
#include "transcript/MessageTextView.h"
#include "widgets/ShellTheme.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

QFont messageFont()
{
    // All prose uses the platform's fixed-pitch font at 11 pixels and normal weight.
    QFont f = FixedPitchFont::font();
    f.setPixelSize(11);
    f.setWeight(QFont::Normal);
    return f;
}


} // namespace

TextGroupView::TextGroupView(QWidget* parent) : QWidget(parent), m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(6);
}

TextGroupView::Piece TextGroupView::makePiece(const MessageSegment& segment, int redrawTick, bool markdown)
{
    Piece piece;
    piece.code = segment.kind == MessageSegment::Kind::code;
    if (piece.code) {
        piece.view = new CodeBlockView(segment.language, segment.source);
        // A code block sits inside a row that aligns it with the text. The row is what the column
        // holds and what gets deleted; the view is what gets updated.
        piece.row = CardParts::alignedWithText(piece.view, this);
    } else {
        piece.view = new MessageTextView(segment.text, messageFont(), m_color, redrawTick, markdown, this);
        piece.row = piece.view;
    }
    return piece;
}

void TextGroupView::setText(const QString& text, ChatMessage::Role role, int redrawTick)
{
    const QColor color = ShellTheme::text();
    // m_role starts empty, so the first call always records the role and colour here. Later, a
    // role or theme change drops every piece, because pieces keep the colour they were built with.
    if (m_role != role || m_color != color) {
        // Text built in other colours, or for another role, is built anew.
        for (const Piece& p : m_pieces) delete p.row;
        m_pieces.clear();
        m_role = role;
        m_color = color;
    }
    m_text = text;

    QList<MessageSegment> segments;
    const bool assistant = role == ChatMessage::Role::assistant;
    if (assistant)
        segments = splitFencedCode(text);
    else
        segments = {MessageSegment::prose(text)};

    for (qsizetype i = 0; i < segments.size(); ++i) {
        const MessageSegment& s = segments.at(i);
        const bool code = s.kind == MessageSegment::Kind::code;
        // Same index but a different kind, for example prose that becomes a code block once its
        // fence arrives. Deleting the old row removes it from the column, and insertWidget puts
        // the new row back at index i.
        if (i < m_pieces.size() && m_pieces.at(i).code != code) {
            delete m_pieces.at(i).row;
            m_pieces[i] = makePiece(s, redrawTick, assistant);
            m_column->insertWidget(int(i), m_pieces.at(i).row);
        } else if (i >= m_pieces.size()) {
            m_pieces.append(makePiece(s, redrawTick, assistant));
            m_column->addWidget(m_pieces.last().row);
        }
        const Piece& piece = m_pieces.at(i);
        if (code) {
            static_cast<CodeBlockView*>(piece.view)->setContent(s.language, s.source);
            piece.row->show();
        } else {
            // Empty prose takes no room.
            auto* view = static_cast<MessageTextView*>(piece.view);
            // Content is pushed on every call, even into a piece just made from this same segment.
            view->updateContent(s.text, messageFont(), color, redrawTick, assistant);
            piece.row->setVisible(!s.text.isEmpty());
        }
    }
    while (m_pieces.size() > segments.size()) delete m_pieces.takeLast().row;
    updateGeometry();
}

QList<QWidget*> TextGroupView::pieceViews() const
{
    QList<QWidget*> views;
    for (const Piece& p : m_pieces)
        if (!p.row->isHidden()) views.append(p.view);
    return views;
}

