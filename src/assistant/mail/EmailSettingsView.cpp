/*
 * Builds the settings page for reading Gmail: a switch, an address field, an app-password field
 * with Save and Remove, and captions saying where the password is kept. The state lives in
 * m_enabled, m_address, m_hasStoredPassword and m_passwordUnreadable, read from the credentials at
 * construction and updated by each handler. Keyring changes and secret moves call
 * readPasswordAgain, which reads the store again. refresh then works out every control's enabled
 * and visible state from these fields and the shared refresh status. Switching off deletes the
 * mail cache directory and clears that shared status.
 */
#include "assistant/mail/EmailSettingsView.h"
#include "widgets/KeyringUnlockRow.h"

#include "assistant/mail/EmailCache.h"
#include "assistant/mail/EmailCredentials.h"
#include "assistant/mail/MailFailure.h"
#include "model/SecretStores.h"
#include "platform/Keyring.h"
#include "platform/KeyringSilence.h"
#include "platform/UserDefaults.h"
#include "widgets/ShellTheme.h"

#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString savedPlaceholder = QStringLiteral("•••••••• (saved)");
const QString emptyPlaceholder = QStringLiteral("Gmail app password");
const QString notSavedText = QStringLiteral("The password could not be saved.");
const QString notRemovedText = QStringLiteral("The password could not be removed.");
// How long "Saved ✓" stays visible after a save: 2 s.
constexpr int savedMs = 2000;

// HexArgb gives "#AARRGGBB", so a colour's alpha carries into the style sheets.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

QColor green() { return ShellTheme::hex(QStringLiteral("#32D74B"), QStringLiteral("#248A3D")); }
QColor red() { return ShellTheme::hex(QStringLiteral("#EC5D4B"), QStringLiteral("#C83122")); }

QLabel* caption(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    // Plain text, so an error message or status holding "<" is shown as it stands rather than read
    // as markup.
    l->setTextFormat(Qt::PlainText);
    return l;
}

} // namespace

// Delegates to the full constructor, with new credentials and the cache's default directory.
EmailSettingsView::EmailSettingsView(QWidget* parent)
    : EmailSettingsView(std::make_unique<EmailCredentials>(), EmailCache::defaultDirectory(), parent)
{
}

EmailSettingsView::EmailSettingsView(std::unique_ptr<EmailCredentials> creds, QString cacheDir, QWidget* parent)
    : QWidget(parent), m_creds(std::move(creds)), m_cacheDir(std::move(cacheDir))
{
    m_enabled = m_creds->enabled();
    m_address = m_creds->address();
    // A read error means unreadable; a successful read may hold no value or an empty string, and
    // both count as no stored password.
    const TokenStore::ReadResult stored = m_creds->passwordStore().read();
    m_passwordUnreadable = !stored;
    if (!stored) m_readError = stored.error().message;
    m_hasStoredPassword = stored && *stored && !(*stored)->isEmpty();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the view's width and scrolls only vertically.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(20);

    const auto group = [column] {
        auto* g = new QVBoxLayout;
        g->setSpacing(6);
        column->addLayout(g);
        return g;
    };
    // Dividers and headlines are collected so that applyTheme can restyle them whenever the theme
    // changes.
    const auto divider = [this, column, content] {
        auto* line = new QFrame(content);
        line->setFrameShape(QFrame::HLine);
        line->setFixedHeight(1);
        m_dividers << line;
        column->addWidget(line);
    };
    const auto headline = [this, content](const QString& text) {
        auto* l = new QLabel(text, content);
        m_headlines << l;
        return l;
    };

    QVBoxLayout* switchGroup = group();
    m_switch = new QCheckBox(QStringLiteral("Connect email"), content);
    switchGroup->addWidget(m_switch);
    m_hint = caption(QStringLiteral("Enter a Gmail address and save an app password below to enable."), content);
    switchGroup->addWidget(m_hint);
    m_refreshStatus = new QLabel(content);
    m_refreshStatus->setTextFormat(Qt::PlainText);
    m_refreshStatus->setWordWrap(true);
    switchGroup->addWidget(m_refreshStatus);
    divider();

    QVBoxLayout* addressGroup = group();
    addressGroup->addWidget(headline(QStringLiteral("Gmail Address")));
    m_addressField = new QLineEdit(content);
    m_addressField->setPlaceholderText(QStringLiteral("you@gmail.com"));
    m_addressField->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    addressGroup->addWidget(m_addressField);
    divider();

    QVBoxLayout* passwordGroup = group();
    passwordGroup->addWidget(headline(QStringLiteral("App Password")));
    m_passwordField = new QLineEdit(content);
    m_passwordField->setEchoMode(QLineEdit::Password);
    passwordGroup->addWidget(m_passwordField);
    // Starts empty and hidden; showPasswordError sets both its text and its visibility.
    m_passwordError = caption(QString(), content);
    passwordGroup->addWidget(m_passwordError);
    m_keyringRow = new KeyringUnlockRow(content);
    passwordGroup->addWidget(m_keyringRow);
    // A keyring that opened, came, went or answers again may hold the
    // password now, or be where it goes. After the row: it is shown or
    // hidden first.
    connect(&KeyringSilence::shared(), &KeyringSilence::keyringChanged, this, &EmailSettingsView::readPasswordAgain);
    // A keyring held closed may have opened meanwhile, without a word.
    KeyringSilence::shared().askIfClosed();
    // A password that waited in the settings file may be in the keyring now.
    connect(&SecretMoves::shared(), &SecretMoves::moved, this, &EmailSettingsView::readPasswordAgain);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    m_save = new QPushButton(QStringLiteral("Save"), content);
    m_remove = new QPushButton(QStringLiteral("Remove"), content);
    m_saved = new QLabel(QStringLiteral("Saved ✓"), content);
    row->addWidget(m_save, 0, Qt::AlignVCenter);
    row->addWidget(m_remove, 0, Qt::AlignVCenter);
    row->addWidget(m_saved, 0, Qt::AlignVCenter);
    row->addStretch(1);
    passwordGroup->addLayout(row);
    m_appPasswordCaption = caption(QStringLiteral("Generate one at myaccount.google.com → Security → App passwords."),
                                   content);
    passwordGroup->addWidget(m_appPasswordCaption);
    divider();

    // Written now and rewritten after each save or re-read, as the storage place can change.
    m_storageCaption = caption(storageCaptionText(passwordInKeyring()), content);
    column->addWidget(m_storageCaption);
    m_approvalCaption =
        caption(QStringLiteral("Ivra can draft replies; you review and approve every message before it's sent."), content);
    column->addWidget(m_approvalCaption);
    column->addStretch(1);

    {
        // Showing the stored values is no edit.
        const QSignalBlocker blockSwitch(m_switch), blockAddress(m_addressField);
        m_switch->setChecked(m_enabled);
        m_addressField->setText(m_address);
    }
    if (m_passwordUnreadable) showPasswordError(unreadableText(m_readError));
    // A password left in the settings file moves into the keyring once it opens.
    m_keyringRow->check(m_passwordUnreadable || m_creds->passwordLeftInSettingsFile());

    connect(m_switch, &QCheckBox::toggled, this, &EmailSettingsView::setEmailEnabled);
    connect(m_addressField, &QLineEdit::textChanged, this, &EmailSettingsView::addressChanged);
    connect(m_passwordField, &QLineEdit::textChanged, this, &EmailSettingsView::refresh);
    connect(m_save, &QPushButton::clicked, this, &EmailSettingsView::savePassword);
    connect(m_remove, &QPushButton::clicked, this, &EmailSettingsView::removePassword);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &EmailSettingsView::applyTheme);
    connect(&EmailRefreshStatus::shared(), &EmailRefreshStatus::changed, this, &EmailSettingsView::refresh);
    // Run once so the first paint already has themed labels and the right enabled states.
    applyTheme();
    refresh();
}

EmailSettingsView::~EmailSettingsView() = default;

// Three answers are possible. False when the credentials say the password is not in the keyring.
// True when the keyring is not held without a default collection. Otherwise false if the settings
// say secrets are not kept in the keyring, and nullopt when it cannot be told, which makes
// storageCaptionText leave out where it is stored.
std::optional<bool> EmailSettingsView::passwordInKeyring() const
{
    if (!m_creds->passwordInKeyring()) return false;
    if (!KeyringSilence::heldWithoutDefaultCollection()) return true;
    // Not kept in the keyring yet: it stays in the file, as with none.
    if (!SecretStores::keptInKeyring(m_creds->defaults())) return false;
    return std::nullopt;
}

QString EmailSettingsView::storageCaptionText(std::optional<bool> passwordInKeyring)
{
    // nullopt gives no clause at all; true and false pick the keyring or the settings file.
    const QString where = !passwordInKeyring ? QString()
                          : *passwordInKeyring
                              ? QStringLiteral(", stored in your keyring")
                              : QStringLiteral(", stored in your settings file, readable only by you");
    return QStringLiteral("Uses a Gmail app password (not your login)") + where
        + QStringLiteral(". Ivra reads your recent email locally to answer questions, and can draft replies — it "
                         "never deletes anything.");
}

QString EmailSettingsView::unreadableText(const QString& reason)
{
    // A locked keyring is said once, by the Unlock… row.
    if (reason == Keyring::errorText(KeyringError::accessDenied)) return QString();
    return QStringLiteral("The password could not be read: ") + reason + u'.';
}

QString EmailSettingsView::appPassword() const { return m_passwordField->text(); }

// Both a non-blank address and a stored password are needed: an address of only spaces fails.
bool EmailSettingsView::canEnable() const { return !m_address.trimmed().isEmpty() && m_hasStoredPassword; }

QSize EmailSettingsView::sizeHint() const { return QSize(520, 560); }

void EmailSettingsView::setEmailEnabled(bool on)
{
    const QString key = QString::fromLatin1(EmailCredentials::enabledKey);
    // A switch-on that is not allowed writes false, like a switch-off. Example: ticking the switch
    // with an empty address stores false, leaves m_enabled false, unticks the box and keeps the
    // cache.
    if (on && canEnable()) {
        m_creds->defaults().set(key, true);
        m_enabled = true;
    } else {
        m_creds->defaults().set(key, false);
        m_enabled = false;
        // Only switching off removes the mail; a refused switch-on had nothing to remove.
        if (!on) {
            QDir(m_cacheDir).removeRecursively();
            // The failure was of mail that is no longer read.
            EmailRefreshStatus::shared().clear();
        }
    }
    if (m_switch->isChecked() != m_enabled) {
        // The blocker stops the corrected state from emitting toggled and calling this method
        // again.
        const QSignalBlocker block(m_switch);
        m_switch->setChecked(m_enabled);
    }
    refresh();
}

void EmailSettingsView::addressChanged(const QString& text)
{
    m_address = text;
    // The address is saved on every keystroke, not on Save.
    m_creds->defaults().set(QString::fromLatin1(EmailCredentials::addressKey), text);
    // A store that could not be read says nothing about the password, so it
    // is no reason to switch email off and delete the mail.
    if (m_enabled && !canEnable() && !m_passwordUnreadable) setEmailEnabled(false);
    refresh();
}

void EmailSettingsView::savePassword()
{
    // The password is stored trimmed. A blank or whitespace-only entry does nothing, matching
    // refresh, which disables Save for it.
    const QString trimmed = m_passwordField->text().trimmed();
    if (trimmed.isEmpty()) return;
    // Kept in the settings file while no keyring service runs, until one does.
    if (!m_creds->passwordStore().writeByUser(trimmed)) {
        // On failure the field keeps its text so it can be saved again, and the unlock row is
        // asked to show.
        showPasswordError(notSavedText);
        m_keyringRow->check(true);
        refresh();
        return;
    }
    // Clearing the field emits textChanged, so refresh disables Save before the confirmation is
    // flashed.
    m_passwordField->clear();
    m_hasStoredPassword = true;
    m_passwordUnreadable = false;
    // Where it went: the keyring, or the settings file until one runs.
    m_storageCaption->setText(storageCaptionText(passwordInKeyring()));
    // A new password is tried with the next question; the old one's failure is moot.
    EmailRefreshStatus::shared().clear();
    showPasswordError(QString());
    flashSaved();
}

void EmailSettingsView::removePassword()
{
    // Whatever the outcome, the typed text goes and any showing confirmation is cancelled.
    const bool removed = m_creds->passwordStore().remove().has_value();
    m_passwordField->clear();
    m_savedConfirmation = false;
    if (removed) {
        m_hasStoredPassword = false;
        m_passwordUnreadable = false;
        showPasswordError(QString());
        EmailRefreshStatus::shared().clear();
    } else {
        showPasswordError(notRemovedText);
    }
    // Disconnecting turns email off even when the store kept the password.
    if (m_enabled) setEmailEnabled(false);
    refresh();
}

void EmailSettingsView::readPasswordAgain()
{
    // The same three-way reading as at construction: error, no value, or a string that may be
    // empty.
    const TokenStore::ReadResult again = m_creds->passwordStore().read();
    m_passwordUnreadable = !again;
    m_readError = again ? QString() : again.error().message;
    m_hasStoredPassword = again && *again && !(*again)->isEmpty();
    showPasswordError(m_passwordUnreadable ? unreadableText(m_readError) : QString());
    m_storageCaption->setText(storageCaptionText(passwordInKeyring()));
    const bool leftInFile = m_creds->passwordLeftInSettingsFile();
    m_keyringRow->check(m_passwordUnreadable || leftInFile);
    refresh();
    // A keyring just back may refuse its first write, and the move of the
    // password with it; asked again off this thread, an open keyring gets
    // one more try.
    if (!leftInFile) {
        // The flag allows a single retry while the password stays in the file; it resets once the
        // password has left the file, so a later stay gets its own retry.
        m_moveRetried = false;
    } else if (!m_moveRetried) {
        m_moveRetried = true;
        KeyringSilence::askLocked(this, [this](std::optional<bool> locked) {
            // Only a keyring known to be open asks for the move; locked or unknown does nothing.
            if (locked == std::optional<bool>(false)) SecretMoves::shared().request();
        });
    }
}

void EmailSettingsView::flashSaved()
{
    m_savedConfirmation = true;
    refresh();
    // With this view as the context, the timer does not fire after the view is gone.
    QTimer::singleShot(savedMs, this, [this] {
        m_savedConfirmation = false;
        refresh();
    });
}

void EmailSettingsView::showPasswordError(const QString& text)
{
    m_passwordError->setText(text);
    m_passwordError->setVisible(!text.isEmpty());
}

void EmailSettingsView::refresh()
{
    const bool ready = canEnable();
    // While on, the switch stays enabled so it can be turned off even when the address or password
    // is missing.
    m_switch->setEnabled(m_enabled || ready);
    m_hint->setVisible(!m_enabled && !ready);
    m_passwordField->setPlaceholderText(m_hasStoredPassword ? savedPlaceholder : emptyPlaceholder);
    m_save->setEnabled(!m_passwordField->text().trimmed().isEmpty());
    m_remove->setEnabled(m_hasStoredPassword);
    m_saved->setVisible(m_savedConfirmation);
    // Visibility follows the label's text, so an error set earlier stays in step with it.
    m_passwordError->setVisible(!m_passwordError->text().isEmpty());
    const QString& status = EmailRefreshStatus::shared().text();
    m_refreshStatus->setText(status);
    m_refreshStatus->setVisible(!status.isEmpty());
}

void EmailSettingsView::applyTheme()
{
    const QString secondary = QStringLiteral("color: %1;").arg(css(ShellTheme::textSecondary()));
    const QFont captionFont = ShellTheme::system(11);
    for (QLabel* l : {m_hint, m_appPasswordCaption, m_storageCaption, m_approvalCaption}) {
        l->setFont(captionFont);
        l->setStyleSheet(secondary);
    }
    for (QLabel* l : std::as_const(m_headlines)) {
        l->setFont(ShellTheme::system(13, ShellTheme::Weight::semibold));
        l->setStyleSheet(QStringLiteral("color: %1;").arg(css(ShellTheme::text())));
    }
    m_saved->setFont(captionFont);
    m_saved->setStyleSheet(QStringLiteral("color: %1;").arg(css(green())));
    for (QLabel* l : {m_passwordError, m_refreshStatus}) {
        l->setFont(captionFont);
        l->setStyleSheet(QStringLiteral("color: %1;").arg(css(red())));
    }
    for (QFrame* line : std::as_const(m_dividers))
        line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(ShellTheme::border())));
    // The prominent button takes the accent colour.
    const QColor accent = ShellTheme::accent();
    // Text on the accent is dark when the accent's lightness is above 0.6 and white otherwise, so
    // it stays readable on either kind of accent.
    const QColor onAccent = accent.lightnessF() > 0.6 ? QColor(0x16, 0x16, 0x16) : QColor(0xFF, 0xFF, 0xFF);
    m_save->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 5px;"
                                         " padding: 4px 14px; }"
                                         "QPushButton:disabled { background: %3; color: %4; }")
                              .arg(css(accent), css(onAccent), css(ShellTheme::border()),
                                   css(ShellTheme::textTertiary())));
}
