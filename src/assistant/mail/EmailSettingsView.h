#pragma once

#include <optional>

#include <QString>
#include <QWidget>

#include <memory>

class EmailCredentials;
class KeyringUnlockRow;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

// The pane in which the user connects Ivra to one Gmail account: the switch
// "Connect email", the address, and the app password, which is saved to the
// password store and never shown again. What it stores ("emailEnabled",
// "emailAddress", the password) is what the phone bridge reads. Switching
// email off also deletes the local mail cache. The stored values are read
// when the pane is made, and the password again whenever the keyring
// service comes, goes, opens or answers again; the shell keeps one pane for
// the process.
class EmailSettingsView : public QWidget {
    Q_OBJECT

public:
    // Over the standard user defaults, the password store chosen now and
    // "~/.corvanta/email-cache".
    explicit EmailSettingsView(QWidget* parent = nullptr);
    EmailSettingsView(std::unique_ptr<EmailCredentials> creds, QString cacheDir, QWidget* parent = nullptr);
    ~EmailSettingsView() override;

    bool emailEnabled() const { return m_enabled; }
    const QString& address() const { return m_address; }
    QString appPassword() const;
    bool hasStoredPassword() const { return m_hasStoredPassword; }
    bool savedConfirmation() const { return m_savedConfirmation; }
    // The password store answered the pane's read with an error.
    bool passwordUnreadable() const { return m_passwordUnreadable; }
    const QString& cacheDir() const { return m_cacheDir; }
    const EmailCredentials& credentials() const { return *m_creds; }

    // An address (trimmed) and a stored password.
    bool canEnable() const;

    // The switch: on only when canEnable() allows it; off stores false and
    // deletes the cache folder.
    void setEmailEnabled(bool on);
    void savePassword();
    void removePassword();
    // "Saved ✓" for two seconds.
    void flashSaved();

    QCheckBox* switchBox() const { return m_switch; }
    QLabel* hintLabel() const { return m_hint; }
    QLineEdit* addressField() const { return m_addressField; }
    QLineEdit* passwordField() const { return m_passwordField; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* removeButton() const { return m_remove; }
    QLabel* savedLabel() const { return m_saved; }
    QLabel* passwordErrorLabel() const { return m_passwordError; }
    KeyringUnlockRow* keyringRow() const { return m_keyringRow; }
    QLabel* storageCaption() const { return m_storageCaption; }
    // How the last reading of the mailbox failed, one line; hidden while nothing did.
    QLabel* refreshStatusLabel() const { return m_refreshStatus; }

    QSize sizeHint() const override;

    // Where the password is kept: none while the keyring it is kept in has
    // no default collection.
    static QString storageCaptionText(std::optional<bool> passwordInKeyring);
    // "The password could not be read: <reason>."; nothing for a locked
    // keyring, which the Unlock… row says.
    static QString unreadableText(const QString& reason);

private:
    void addressChanged(const QString& text);
    void showPasswordError(const QString& text);
    // The stored password and where it goes, read again.
    void readPasswordAgain();
    // For the storage caption: whether the password is in the keyring; none
    // while the keyring that keeps the secrets has no default collection.
    std::optional<bool> passwordInKeyring() const;
    void refresh();
    void applyTheme();

    std::unique_ptr<EmailCredentials> m_creds;
    QString m_cacheDir;
    bool m_enabled = false;
    QString m_address;
    bool m_hasStoredPassword = false;
    bool m_passwordUnreadable = false;
    // Why the store could not be read.
    QString m_readError;
    bool m_moveRetried = false;
    bool m_savedConfirmation = false;

    QCheckBox* m_switch = nullptr;
    QLabel* m_hint = nullptr;
    QLineEdit* m_addressField = nullptr;
    QLineEdit* m_passwordField = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_remove = nullptr;
    QLabel* m_saved = nullptr;
    QLabel* m_passwordError = nullptr;
    KeyringUnlockRow* m_keyringRow = nullptr;
    QLabel* m_refreshStatus = nullptr;
    QLabel* m_appPasswordCaption = nullptr;
    QLabel* m_storageCaption = nullptr;
    QLabel* m_approvalCaption = nullptr;
    QList<QLabel*> m_headlines;
    QList<QFrame*> m_dividers;
};
