/*
 * Builds the close confirmation for a session: textsFor picks the title, message and button
 * labels, and make turns them into a message box whose buttons call the given callbacks. The
 * worktree choice appears only when the session's worktree is flagged as created by this program
 * and the caller passed a removal callback; otherwise the box has just Cancel and Close.
 */
#include "shell/CloseConfirmAlert.h"

#include "model/AgentSession.h"
#include "widgets/Alert.h"

#include <QMessageBox>
#include <QPushButton>

namespace CloseConfirmAlert {

bool isWorktree(const AgentSession& session)
{
    const auto wt = session.worktree();
    return wt && wt->createdByCorvanta;
}

Texts textsFor(const AgentSession& session, bool canRemoveWorktree)
{
    Texts t;
    t.title = QStringLiteral("Close \u201C") + session.displayName() + QStringLiteral("\u201D?");
    if (isWorktree(session) && canRemoveWorktree) {
        t.message = QStringLiteral("Deleting the worktree is refused if it has uncommitted changes.");
        t.buttons = {QStringLiteral("Cancel"), QStringLiteral("Close & delete worktree"),
                     QStringLiteral("Close, keep worktree")};
    } else {
        t.message = QStringLiteral("This ends the session.");
        t.buttons = {QStringLiteral("Cancel"), QStringLiteral("Close")};
    }
    return t;
}

QMessageBox* make(QWidget* parent, const AgentSession& session, std::function<void()> onClose,
                  std::function<void()> onCloseRemovingWorktree, std::function<void()> finished)
{
    // Whether a removal callback was given decides the button set, so the three-button branch
    // below exists only when onCloseRemovingWorktree is non-empty and can call it unchecked.
    const Texts t = textsFor(session, bool(onCloseRemovingWorktree));
    QMessageBox* box = Alert::make(parent, Alert::Symbol::warning, t.title, t.message);
    QPushButton* cancel = Alert::addButton(box, t.buttons[0], QMessageBox::RejectRole);
    // Escape acts as Cancel, which runs no action of its own and only closes the box.
    box->setEscapeButton(cancel);
    if (t.buttons.size() == 3) {
        QPushButton* remove = Alert::addButton(box, t.buttons[1], QMessageBox::DestructiveRole);
        QPushButton* keep = Alert::addButton(box, t.buttons[2], QMessageBox::AcceptRole);
        // Keeping the worktree is the default, so pressing Return never deletes it.
        box->setDefaultButton(keep);
        QObject::connect(remove, &QPushButton::clicked, box, [onCloseRemovingWorktree] { onCloseRemovingWorktree(); });
        QObject::connect(keep, &QPushButton::clicked, box, [onClose] {
            if (onClose) onClose();
        });
    } else {
        QPushButton* close = Alert::addButton(box, t.buttons[1], QMessageBox::DestructiveRole);
        box->setDefaultButton(close);
        QObject::connect(close, &QPushButton::clicked, box, [onClose] {
            if (onClose) onClose();
        });
    }
    QObject::connect(box, &QMessageBox::finished, box, [finished] {
        if (finished) finished();
    });
    return box;
}

} // namespace CloseConfirmAlert
