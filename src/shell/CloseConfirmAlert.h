#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class AgentSession;
class QMessageBox;
class QWidget;

// The confirmation before a session is closed. For a session in a worktree
// this program made, and when the caller can remove it, it also offers to
// delete the worktree.
namespace CloseConfirmAlert {

struct Texts {
    QString title;
    QString message;
    QStringList buttons; // in order, "Cancel" first
};

bool isWorktree(const AgentSession& session);
Texts textsFor(const AgentSession& session, bool canRemoveWorktree);

// Builds the window-modal box; pressing a button runs its action, and every
// way of closing it calls `finished`. The box deletes itself when closed.
QMessageBox* make(QWidget* parent, const AgentSession& session, std::function<void()> onClose,
                  std::function<void()> onCloseRemovingWorktree, std::function<void()> finished = {});

} // namespace CloseConfirmAlert
