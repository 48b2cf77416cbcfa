#pragma once

#include "model/ChatMessage.h"
#include "transcript/DisplayGroup.h"
#include "transcript/GroupViewState.h"

#include <QList>
#include <QWidget>

class QVBoxLayout;

// One message of a transcript. Its blocks are folded into display groups,
// each shown by the view of its kind: a user's message as a tinted bubble on
// the trailing side, the agent's and the system's as plain content on the
// leading side. Called again for every streamed chunk, it updates the views
// in place: group views are kept by group id, so what the user unfolded
// stays unfolded.
class MessageBubble : public QWidget {
    Q_OBJECT
public:
    static constexpr int maximumUserWidth = 560;
    static constexpr int sideRoom = 60;
    static constexpr int groupSpacing = 6;

    explicit MessageBubble(QWidget* parent = nullptr);
    void setMessage(const ChatMessage& message, bool isLive);
    const ChatMessage& message() const { return m_message; }
    bool isLive() const { return m_isLive; }

    // The column that holds the group views (the tinted shape of a user's
    // message), and the view of each group by id, in order.
    QWidget* content() const { return m_content; }
    QWidget* groupView(int id) const;
    QList<QWidget*> groupViews() const;

    // What the user unfolded and scrolled in this message's groups, by group
    // id (only groups that differ from how they are made), and the same put
    // back at once on a bubble made anew for the message.
    BubbleViewState viewState() const;
    void restoreViewState(const BubbleViewState& state);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int contentWidth(int width) const;
    Qt::Alignment rowAlignment() const;
    void placeContent();
    struct Slot {
        DisplayGroup::Kind kind;
        QWidget* row = nullptr;  // what the column holds
        QWidget* view = nullptr; // the group's own view
    };
    void render();
    Slot makeSlot(const DisplayGroup& group);
    void updateSlot(const Slot& slot, const DisplayGroup& group);
    void placeByRole();

    ChatMessage m_message;
    bool m_isLive = false;
    std::optional<ChatMessage::Role> m_placedRole;
    QWidget* m_content;
    QVBoxLayout* m_column;
    QList<Slot> m_slots;
};
