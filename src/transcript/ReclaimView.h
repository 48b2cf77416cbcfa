#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <functional>

class AgentSession;
class QLabel;

// Stands where a terminal session's terminal would be while a phone drives
// its view, with one button that takes the view back. Return without
// modifiers presses it.
class ReclaimView : public QWidget {
    Q_OBJECT
public:
    ReclaimView(AgentSession* session, std::function<void()> onReclaim, QWidget* parent = nullptr);

    QAbstractButton* reclaimButton() const { return m_button; }
    QLabel* iconLabel() const { return m_icon; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* sentenceLabel() const { return m_sentence; }

    static QString sentence();

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void restyle();

    std::function<void()> m_onReclaim;
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_sentence;
    QAbstractButton* m_button;
};
