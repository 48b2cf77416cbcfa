#pragma once

#include "platform/acp/AcpSchema.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>

#include <functional>
#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace PermissionRules {
// An option reads as solid when its kind contains "allow" (case-sensitive).
bool isStrong(const QString& kind);
// "path[:line]" of each location that has a path, in order.
QStringList locationLines(const acp::ToolCallUpdate& toolCall);
// The tool call's title, "Tool call" when it has none (an empty title stays).
QString title(const acp::ToolCallUpdate& toolCall);
} // namespace PermissionRules

// One answer of the sheet: the option's name at the left, its kind at the right.
class PermissionOptionButton : public QAbstractButton {
    Q_OBJECT
public:
    PermissionOptionButton(const acp::PermissionOption& option, QWidget* parent = nullptr);
    const acp::PermissionOption& option() const { return m_option; }
    bool isStrong() const;
    QColor fillColor() const;
    QColor nameColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    acp::PermissionOption m_option;
};

// The sheet an agent's permission request shows in front of the chat pane:
// what the tool call is and touches, one button per option and "Cancel".
// It does not block its window: the composer's stop button must stay
// reachable to end the whole turn, not just this one tool call. It has no
// minimize button, which would hide the whole application with it. No
// button is a default: Return answers nothing while the user may still be
// typing. Escape or closing the window ends it without a choice
// (dismissedByUser); closing it from the code (closeQuietly) says nothing,
// so only the user's own act answers the agent.
class PermissionSheet : public QDialog {
    Q_OBJECT
public:
    PermissionSheet(const acp::RequestPermissionRequest& request, QWidget* parent);

    // Replaces the content with another request.
    void setRequest(const acp::RequestPermissionRequest& request);
    const acp::RequestPermissionRequest& request() const { return m_request; }

    // An option, or none for "Cancel".
    std::function<void(const std::optional<acp::PermissionOption>&)> onChoose;

    // Hides the sheet without reporting a dismissal.
    void closeQuietly();

    QList<PermissionOptionButton*> optionButtons() const { return m_buttons; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QList<QLabel*> locationLabels() const { return m_locationLabels; }
    QLabel* captionLabel() const { return m_caption; }
    QLabel* titleLabel() const { return m_title; }
    QScrollArea* locationsArea() const { return m_locationsArea; }
    QScrollArea* optionsArea() const { return m_optionsArea; }

    static constexpr int sheetWidth = 420;

signals:
    // The user ended the sheet without a choice (Escape, the window's close).
    void dismissedByUser();

public slots:
    void reject() override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void rebuild();
    void fitHeight();

    acp::RequestPermissionRequest m_request;
    QLabel* m_caption;
    QLabel* m_title;
    QScrollArea* m_locationsArea;
    QWidget* m_locations;
    QVBoxLayout* m_locationsLayout;
    QWidget* m_divider;
    QScrollArea* m_optionsArea;
    QWidget* m_options;
    QVBoxLayout* m_optionsLayout;
    QAbstractButton* m_cancel;
    QList<PermissionOptionButton*> m_buttons;
    QList<QLabel*> m_locationLabels;
    bool m_quiet = false;
};
