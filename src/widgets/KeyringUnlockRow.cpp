#include "widgets/KeyringUnlockRow.h"

#include "platform/KeyringSilence.h"
#include "platform/KeyringUnlock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

KeyringUnlockRow::KeyringUnlockRow(QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    m_text = new QLabel(lockedText(), this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_unlock = new QPushButton(QStringLiteral("Unlock…"), this);
    row->addWidget(m_text, 1);
    row->addWidget(m_unlock, 0, Qt::AlignVCenter);
    connect(m_unlock, &QPushButton::clicked, this, &KeyringUnlockRow::unlock);
    connect(&KeyringSilence::shared(), &KeyringSilence::keyringChanged, this, [this](bool open) {
        // A keyring service that came back locked is offered for unlocking;
        // one that went away has nothing to unlock.
        if (!open) {
            check(m_secretNeeded);
            return;
        }
        // An answer still on its way is from before the unlock.
        if (m_asking) m_askAgain = true;
        hide();
    });
    hide();
}

QString KeyringUnlockRow::lockedText()
{
    return QStringLiteral("The keyring is locked.");
}

void KeyringUnlockRow::check(bool secretNeeded)
{
    m_secretNeeded = secretNeeded;
    if (!secretNeeded) {
        hide();
        return;
    }
    // Asked off the main thread; a check made while one is under way is
    // answered by the one after it.
    if (m_asking) {
        m_askAgain = true;
        return;
    }
    m_asking = true;
    KeyringSilence::askLocked(this, [this](std::optional<bool> locked) {
        m_asking = false;
        if (m_askAgain) {
            m_askAgain = false;
            check(m_secretNeeded);
            return;
        }
        setVisible(m_secretNeeded && locked == std::optional<bool>(true));
    });
}

void KeyringUnlockRow::unlock()
{
    m_unlock->setEnabled(false);
    QPointer<KeyringUnlockRow> self(this);
    // Once open, every row hears of it through KeyringSilence.
    KeyringUnlock::request(this, [self](const KeyringUnlock::Answer& answer) {
        if (!self) return;
        self->m_unlock->setEnabled(true);
        // Not opened: still locked, or the keyring is gone.
        if (!answer.unlocked) self->check(self->m_secretNeeded);
    });
}
