#include "widgets/KeyringUnlockRow.h"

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
    connect(&KeyringUnlocked::shared(), &KeyringUnlocked::unlocked, this, [this] {
        hide();
        emit unlocked();
    });
    hide();
}

QString KeyringUnlockRow::lockedText()
{
    return QStringLiteral("The keyring is locked.");
}

void KeyringUnlockRow::check(bool secretNeeded)
{
    setVisible(secretNeeded && KeyringUnlock::isLocked() == std::optional<bool>(true));
}

void KeyringUnlockRow::unlock()
{
    m_unlock->setEnabled(false);
    QPointer<KeyringUnlockRow> self(this);
    // Once open, every row hears of it through KeyringUnlocked.
    KeyringUnlock::request(this, [self](bool) {
        if (self)
            self->m_unlock->setEnabled(true);
    });
}
