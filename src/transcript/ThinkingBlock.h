#pragma once

#include <QWidget>

#include <functional>

class CappedTextView;
class ClickableRow;
class QGraphicsOpacityEffect;
class QTimer;
class SymbolGlyph;

// The agent's thinking of one message as a card that folds: a title row the
// user clicks, and under it the text while unfolded. While the message still
// streams and the card is folded, the title row pulses with the clock.
class ThinkingBlock : public QWidget {
    Q_OBJECT
public:
    static constexpr int toggleDurationMs = 120;
    static constexpr int textCap = 240;
    static constexpr int pulseIntervalMs = 16;

    explicit ThinkingBlock(QWidget* parent = nullptr);
    ThinkingBlock(const QString& text, bool isLive, QWidget* parent = nullptr);

    // Called for every new chunk: the folding state stays as the user left it.
    void setContent(const QString& text, bool isLive);
    QString text() const { return m_text; }
    bool isLive() const { return m_isLive; }
    bool isExpanded() const { return m_expanded; }
    void toggle();
    // As a click would, or at once (a row rebuilt as the user left it).
    void setExpanded(bool expanded, bool animated);

    // What the unfolded area shows: the text, or a placeholder while blank.
    static QString shownText(const QString& text);

    double titleOpacity() const;
    bool isPulsing() const;
    ClickableRow* titleRow() const { return m_title; }
    CappedTextView* textView() const { return m_textView; }
    QWidget* body() const { return m_body; }

    // Milliseconds since 1970 for the pulse; tests put in their own clock.
    static void setClock(std::function<qint64()> clock);


protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updatePulse();
    void applyOpacity();

    QString m_text;
    bool m_isLive = false;
    bool m_expanded = false;
    ClickableRow* m_title;
    SymbolGlyph* m_chevron;
    QGraphicsOpacityEffect* m_titleEffect;
    QWidget* m_body;
    CappedTextView* m_textView;
    QTimer* m_pulse;
};
