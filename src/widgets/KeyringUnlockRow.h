#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// "The keyring is locked." with an "Unlock…" button, for a pane that needs
// a secret from the desktop keyring. Hidden unless a secret is needed and
// the keyring is locked, looked at again whenever the keyring changed
// (KeyringSilence), and hidden once it opened, from this row or any other.
// Only a click on the button asks the keyring to unlock (its own prompt,
// answered later; nothing waits for it); the button stays disabled until
// the prompt ended.
class KeyringUnlockRow : public QWidget {
    Q_OBJECT
public:
    explicit KeyringUnlockRow(QWidget* parent = nullptr);

    // Shows the row when `secretNeeded` and the keyring is locked: hidden at
    // once when no secret is needed, else once the keyring answered (asked
    // off the main thread).
    void check(bool secretNeeded);
    QLabel* textLabel() const { return m_text; }
    QPushButton* unlockButton() const { return m_unlock; }

    static QString lockedText();

private:
    void unlock();

    QLabel* m_text;
    QPushButton* m_unlock;
    bool m_secretNeeded = false;
    bool m_asking = false;
    bool m_askAgain = false;
};
