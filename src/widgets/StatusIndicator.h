#pragma once

#include "model/AgentStatus.h"
#include "widgets/SymbolIcons.h"

#include <QColor>
#include <QString>
#include <QWidget>

class SpinningIcon;

// A session's state at a glance: one coloured symbol, or the spinning icon
// while busy, always in a 12 by 12 frame.
class StatusIndicator : public QWidget {
    Q_OBJECT
public:
    // What the indicator shows: a symbol with its colours, or the spinner.
    struct Content {
        bool spinner = false;
        QString symbol;
        QString darkHex;  // empty for the spinner and for theme colours
        QString lightHex;
        bool tertiaryText = false; // coloured with the theme's tertiary text
        bool operator==(const Content&) const = default;
    };
    // Errored wins over attention, attention over every other state.
    static Content contentFor(AgentStatus status, bool needsAttention);
    static QColor colorOf(const Content& content);
    // The symbol an indicator in this state draws: its own, or the one its
    // spinner turns.
    static SymbolIcons::Request symbolFor(AgentStatus status, bool needsAttention, qreal devicePixelRatio);

    explicit StatusIndicator(AgentStatus status = AgentStatus::idle, bool needsAttention = false,
                             QWidget* parent = nullptr);

    void setStatus(AgentStatus status);
    void setNeedsAttention(bool needsAttention);
    void setState(AgentStatus status, bool needsAttention);
    AgentStatus status() const { return m_status; }
    bool needsAttention() const { return m_needsAttention; }
    Content content() const { return contentFor(m_status, m_needsAttention); }
    // The spinner child while busy, else null.
    SpinningIcon* spinner() const { return m_spinner; }

    QSize sizeHint() const override { return {12, 12}; }
    QSize minimumSizeHint() const override { return {12, 12}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    AgentStatus m_status;
    bool m_needsAttention;
    SpinningIcon* m_spinner = nullptr;
};
