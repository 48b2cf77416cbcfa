#pragma once

#include "transcript/GroupViewState.h"

#include <QHash>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class ACPSession;
class AgentSession;
class ChatInputBar;
class ComposerController;
class ModePickerPill;
class ModelPickerPill;
class PermissionSheet;
class TranscriptStack;
class UsagePill;
class QLabel;

// The whole view of one chat-style session: a floating header card with the
// session's name and its pills, the transcript of the session's runtime
// (error banner, one bubble per message, working indicator) that keeps its
// newest content in view, and the composer. A permission request of the
// agent shows the permission sheet in front of it. The pane only reads the
// runtime and calls its operations; it owns nothing but the draft.
class MessageBubble;

class ChatView : public QWidget {
    Q_OBJECT
public:
    explicit ChatView(AgentSession* session, QWidget* parent = nullptr);
    ~ChatView() override;

    AgentSession* session() const;
    ACPSession* runtime() const;

    // Row keys of the transcript.
    static QString errorKey() { return QStringLiteral("__error__"); }
    // The notice that the agent ended, after the last message.
    static QString endedKey() { return QStringLiteral("__ended__"); }
    static QString thinkingKey() { return QStringLiteral("__thinking__"); }
    static QString bottomKey() { return QStringLiteral("__bottom__"); }

    std::optional<QUuid> liveAssistantMessageID() const;
    bool shouldShowThinking() const;

    TranscriptStack* transcript() const { return m_stack; }
    ChatInputBar* inputBar() const { return m_bar; }
    ComposerController* composer() const { return m_controller; }
    QWidget* headerCard() const { return m_header; }
    QLabel* nameLabel() const { return m_name; }
    ModePickerPill* modePill() const { return m_modePill; }
    ModelPickerPill* modelPill() const { return m_modelPill; }
    UsagePill* usagePill() const { return m_usagePill; }
    PermissionSheet* permissionSheet() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void rebuildRows();
    void refreshHeader();
    void placeHeader();
    void refreshComposer();
    void refreshLive();
    void refreshPermission();
    void messageUpdated(int index);
    void statusChanged();
    // Brings the bottom row into view after the layout settled.
    void keepBottom(int durationMs);
    int messageRowOffset() const;
    QWidget* makeRow(int row, QWidget* parent);
    void updateRow(QWidget* widget, int row);
    int estimateRow(int row, int width) const;
    void releaseRow(QWidget* widget, int row);
    bool keepRow(QWidget* widget, int row);
    void dropKeptRows();
    void dropFarKeptRows();
    std::optional<QUuid> messageIdAt(int row) const;

    QPointer<AgentSession> m_session;
    QPointer<ACPSession> m_runtime;
    ComposerController* m_controller;
    TranscriptStack* m_stack;
    QWidget* m_barHolder;
    ChatInputBar* m_bar;
    QWidget* m_header;
    QLabel* m_name;
    ModePickerPill* m_modePill;
    ModelPickerPill* m_modelPill;
    UsagePill* m_usagePill;
    QPointer<PermissionSheet> m_sheet;
    std::optional<QUuid> m_liveId;
    bool m_thinkingShown = false;
    bool m_shownOnce = false;
    bool m_hasBanner = false;
    qsizetype m_messageCount = 0;
    // What the user left unfolded or scrolled in rows that went out of view.
    QHash<QUuid, BubbleViewState> m_viewStates;
    // Rows scrolled out of use, laid out still, by message, the most recent
    // last: one scrolled back to is moved into place, not built again.
    QHash<QUuid, QPointer<MessageBubble>> m_kept;
    QList<QUuid> m_keptOrder;
    static constexpr int keptRows = 40;
    static constexpr int keptViewports = 8;
};
