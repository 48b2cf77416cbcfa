#pragma once

#include "platform/acp/AcpSchema.h"

#include <QList>
#include <QWidget>
#include <functional>

class QScrollArea;
class QVBoxLayout;

// The floating list of slash commands above the composer box: one row per
// command, the highlighted one tinted with the accent. The pointer moves the
// highlight and a click chooses; the bar owns the list, the highlight and
// what choosing does. Every text is shown as plain text.
class SlashCommandPopover : public QWidget {
    Q_OBJECT
public:
    using Command = acp::AvailableCommand;
    static constexpr int kMaxWidth = 420;
    static constexpr int kMaxHeight = 240;

    explicit SlashCommandPopover(QWidget* parent = nullptr);

    void setCommands(const QList<Command>& commands);
    // Out of range: no row highlighted.
    void setSelectedIndex(int index);
    int selectedIndex() const { return m_selected; }

    // A click on a row.
    std::function<void(const Command&)> onSelect;
    // The pointer entered a row: the bar writes the highlight back.
    std::function<void(int)> onHover;

    int rowCount() const { return int(m_rows.size()); }
    QWidget* row(int i) const { return m_rows.value(i); }
    // The row's hint label, or nullptr when the command has no hint.
    QWidget* hintOf(int i) const;
    // Height of the whole list, at most kMaxHeight, for a width.
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    // Calls onSelect with the row's command.
    void chooseRow(int i);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void restyle();

    QList<Command> m_commands;
    int m_selected = 0;
    QScrollArea* m_scroll;
    QWidget* m_content;
    QVBoxLayout* m_layout;
    QList<QWidget*> m_rows;
};
