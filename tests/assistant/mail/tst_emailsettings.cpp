// The email settings pane and the credentials behind it: what each control
// stores, when email can be switched on and when it is switched off (and the
// mail deleted), over a store that fails on purpose and over the real
// stores, gnome-keyring on a private bus (running, absent, locked) and the
// settings file. Screenshots of the pane go to the build's artifacts.

#include "assistant/mail/EmailCredentials.h"
#include "assistant/mail/EmailSettingsView.h"
#include "widgets/KeyringUnlockRow.h"
#include "assistant/mail/MailFailure.h"
#include "common/TestSupport.h"
#include "fakes/session-bus/PrivateSessionBus.h"
#include "model/AppearanceManager.h"
#include "model/SecretStores.h"
#include "platform/Keyring.h"
#include "platform/UserDefaults.h"
#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Placeholder the password field shows while a password is stored; tests compare against it to
// tell whether the pane believes one is saved.
const QString savedPlaceholder = QStringLiteral("•••••••• (saved)");
// Placeholder shown while no password is stored; the pane goes back to it after Remove.
const QString emptyPlaceholder = QStringLiteral("Gmail app password");
// Message the pane's error label is expected to show when reading the store fails; the part after
// the colon is the same text FlakyStore's failing read returns.
const QString unreadable = QStringLiteral("The password could not be read: keyring access denied.");

// A password store whose reads and writes can be made to fail.
class FlakyStore : public TokenStore {
public:
    // The held password, where nullopt means nothing is stored; read() treats an empty string the
    // same way as nullopt.
    std::optional<QString> value;
    // When set, read() returns an error even if value holds a password, so tests can tell
    // "unreadable" apart from "absent".
    bool failReads = false;
    // When set, both write() and remove() fail and leave value untouched.
    bool failWrites = false;
    // Counts every write() and remove() call, failed ones included, so a test can prove that a
    // path never touched the store.
    int writes = 0;

    // The failure flag is checked before the value. An absent or empty value both come back as a
    // successful read holding an empty optional, so value = "" reads as "no password", not as an
    // error.
    ReadResult read() const override
    {
        if (failReads) return std::unexpected(TokenStoreError{QStringLiteral("keyring access denied")});
        if (!value || value->isEmpty()) return std::optional<QString>();
        return value;
    }
    // Stores v exactly as given, with no trimming, so any trimming seen in the saved value must
    // come from the pane. The call is counted before the failure check.
    WriteResult write(const QString& v) override
    {
        ++writes;
        if (failWrites) return std::unexpected(TokenStoreError{QStringLiteral("keyring access denied")});
        value = v;
        return {};
    }
    // Counted and failable in the same way as write(); on success it clears value back to nullopt.
    WriteResult remove() override
    {
        ++writes;
        if (failWrites) return std::unexpected(TokenStoreError{QStringLiteral("keyring access denied")});
        value.reset();
        return {};
    }
};

// Returns the permission bits of path, such as 0600, or -1 if stat fails. Masking with 07777 drops
// the file-type bits, so the result can be compared with 0600 directly.
int modeOf(const QString& path)
{
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Runs `fn` with no display in the environment, so that what it starts
// (the keyring daemon) can never put a password prompt on screen.
template <typename Fn>
auto withoutDisplay(Fn fn)
{
    // Copied before unsetting so it can be put back. A DISPLAY that was unset or empty beforehand
    // stays unset afterwards.
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    // fn must return a value, since its result is kept and returned after DISPLAY is restored.
    auto result = fn();
    if (!display.isEmpty()) qputenv("DISPLAY", display);
    return result;
}

} // namespace

// Each test gets a fresh settings file and a fresh cache folder from init(). The UserDefaults and
// AppearanceManager made there are installed as the process-wide shared instances and are detached
// again in cleanup().
class TestEmailSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    // Built over m_defaults, so it must be reset before m_defaults is replaced, which init() does.
    std::unique_ptr<AppearanceManager> m_appearance;
    // The mail cache folder that panes delete when email is switched off; init() creates it with
    // an index file so tests can watch it disappear.
    QString m_cacheDir;
    // Non-owning pointer to the store inside the most recent pane's credentials. pane() replaces
    // it, and it dangles once that view is destroyed.
    FlakyStore* m_store = nullptr;

    UserDefaults& defaults() { return *m_defaults; }

    // Writes the switch and the address to the settings before building the credentials, so the
    // pane starts from that stored state. The password seeds a FlakyStore that the credentials
    // then own.
    std::unique_ptr<EmailSettingsView> pane(bool enabled, const QString& address, std::optional<QString> password,
                                            bool failReads = false)
    {
        defaults().set(QStringLiteral("emailEnabled"), enabled);
        defaults().set(QStringLiteral("emailAddress"), address);
        auto store = std::make_unique<FlakyStore>();
        store->value = std::move(password);
        store->failReads = failReads;
        // The pointer is taken before ownership moves into EmailCredentials, so tests can still
        // inspect and steer the store afterwards.
        m_store = store.get();
        auto view = std::make_unique<EmailSettingsView>(
            std::make_unique<EmailCredentials>(defaults(), std::move(store), false), m_cacheDir);
        // A fixed size, so that layout checks and screenshots do not depend on the platform's
        // default window size.
        view->resize(520, 560);
        return view;
    }

    // optionalBool keeps "never written" apart from false, so a comparison with
    // optional<bool>(false) proves that the switch was actually written off.
    std::optional<bool> storedEnabled() { return defaults().optionalBool(QStringLiteral("emailEnabled")); }

    // The state of a pane that cannot switch email on: off, unchecked, disabled, with the hint
    // shown. isHidden is used instead of isVisible so the check also works on panes never shown.
    void checkNotReady(EmailSettingsView& v)
    {
        QVERIFY(!v.emailEnabled());
        QVERIFY(!v.switchBox()->isChecked());
        QVERIFY(!v.switchBox()->isEnabled());
        QVERIFY(!v.hintLabel()->isHidden());
    }

private slots:
    // Runs once, before any test.
    void initTestCase()
    {
        // Keyring calls that cannot be answered fail in seconds, not ten.
        Keyring::setTimeoutMs(5000);
    }

    // The shared pointers are cleared before the old objects are destroyed, so no global refers to
    // a freed instance while the new ones are built.
    void init()
    {
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
        m_appearance.reset();
        // A new temporary directory per test, so no setting leaks from one test into the next.
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir(QStringLiteral("config"))
                                                    + QStringLiteral("/corvanta.json"));
        UserDefaults::setStandard(m_defaults.get());
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        AppearanceManager::setShared(m_appearance.get());
        // The cache folder sits under its own temporary home; it exists at the start of each test
        // only because of the index file written next.
        m_cacheDir = TestSupport::makeTempDir(QStringLiteral("home")) + QStringLiteral("/.corvanta/email-cache");
        // The index file gives deletion tests something to watch vanish; tests that need no folder
        // remove it themselves.
        QVERIFY(TestSupport::writeFile(m_cacheDir + QStringLiteral("/index.md"), "# Recent email (read-only)\n\n"));
    }

    // Only the shared pointers are cleared; the objects themselves live until the next init()
    // replaces them.
    void cleanup()
    {
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    // MARK: the credentials

    void setUp_data()
    {
        // Each row gives the stored switch, address, store contents and read failure, and the
        // isSetUp result expected from them.
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("address");
        QTest::addColumn<std::optional<QString>>("password");
        QTest::addColumn<bool>("failReads");
        QTest::addColumn<bool>("setUp");
        // A non-empty password used by every row that has one.
        const std::optional<QString> pw = QStringLiteral("abcd efgh ijkl mnop");
        // The only row expected to be set up: switch on, non-empty address, and a readable,
        // non-empty password.
        QTest::newRow("all three") << true << QStringLiteral("me@gmail.com") << pw << false << true;
        QTest::newRow("switched off") << false << QStringLiteral("me@gmail.com") << pw << false << false;
        QTest::newRow("no address") << true << QString() << pw << false << false;
        // No password and an empty password (next row) both count as not set up, since FlakyStore
        // reads both as an empty optional.
        QTest::newRow("no password") << true << QStringLiteral("me@gmail.com") << std::optional<QString>() << false << false;
        QTest::newRow("empty password") << true << QStringLiteral("me@gmail.com") << std::optional<QString>(QString())
                                        << false << false;
        // A password is present, but the failing read makes isSetUp false.
        QTest::newRow("store unreadable") << true << QStringLiteral("me@gmail.com") << pw << true << false;
    }

    // Builds credentials straight over the settings and a FlakyStore, with no pane, and checks
    // that asking isSetUp reports the row's result and writes nothing.
    void setUp()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, address);
        QFETCH(std::optional<QString>, password);
        QFETCH(bool, failReads);
        QFETCH(bool, setUp);
        defaults().set(QStringLiteral("emailEnabled"), enabled);
        // An empty address is never written, so the "no address" row tests a missing key rather
        // than a stored blank.
        if (!address.isEmpty()) defaults().set(QStringLiteral("emailAddress"), address);
        auto store = std::make_unique<FlakyStore>();
        store->value = password;
        store->failReads = failReads;
        FlakyStore* s = store.get();
        EmailCredentials creds(defaults(), std::move(store), false);
        QCOMPARE(creds.isSetUp(), setUp);
        // Asking changes nothing.
        QCOMPARE(s->writes, 0);
        // Comparing optionals also catches an empty password being turned into an absent one, or
        // the reverse.
        QCOMPARE(s->value, password);
        // The switch must read back exactly as stored; isSetUp never flips it off.
        QCOMPARE(defaults().boolValue(QStringLiteral("emailEnabled")), enabled);
    }

    // MARK: the pane

    void anAddressOfSpacesIsNoAddress()
    {
        // Three spaces count as no address, so the pane starts not ready even though a password is
        // stored.
        auto v = pane(false, QStringLiteral("   "), QStringLiteral("secret"));
        checkNotReady(*v);
        QVERIFY(v->hintLabel()->text() == QStringLiteral("Enter a Gmail address and save an app password below to enable."));
        // setText emits the same change signal as typing, so the pane reacts at once: the switch
        // becomes usable and the hint goes, with no save step.
        v->addressField()->setText(QStringLiteral("me@gmail.com"));
        QVERIFY(v->switchBox()->isEnabled());
        QVERIFY(v->hintLabel()->isHidden());
        // Clicking the switch writes true to the settings straight away.
        v->switchBox()->click();
        QVERIFY(v->emailEnabled());
        QCOMPARE(storedEnabled(), std::optional<bool>(true));
    }

    // Rows cover an empty entry and entries made only of whitespace, line breaks included.
    void blankPasswordsCannotBeSaved_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("nothing") << QString();
        QTest::newRow("spaces") << QStringLiteral("    ");
        QTest::newRow("spaces and line breaks") << QStringLiteral(" \n\t \r\n ");
    }

    // The typed text must leave Save disabled, and calling savePassword directly must still write
    // nothing. This shows the guard sits in the save path itself, not only on the button.
    void blankPasswordsCannotBeSaved()
    {
        QFETCH(QString, typed);
        auto v = pane(false, QStringLiteral("me@gmail.com"), std::nullopt);
        v->passwordField()->setText(typed);
        QVERIFY(!v->saveButton()->isEnabled());
        v->savePassword();
        QCOMPARE(m_store->writes, 0);
        QVERIFY(!v->hasStoredPassword());
    }

    // The test runs on a shown window, because savedLabel's isVisible is only true for a shown
    // window.
    void savingTrimsEmptiesAndConfirmsForTwoSeconds()
    {
        auto v = pane(false, QStringLiteral("me@gmail.com"), std::nullopt);
        v->show();
        QCOMPARE(v->passwordField()->placeholderText(), emptyPlaceholder);
        QCOMPARE(v->passwordField()->echoMode(), QLineEdit::Password);
        QVERIFY(!v->removeButton()->isEnabled());
        checkNotReady(*v);
        // Leading and trailing whitespace, the newline included, is trimmed while inner spaces
        // stay: "  abcd efgh ijkl mnop \n" is saved as "abcd efgh ijkl mnop".
        v->passwordField()->setText(QStringLiteral("  abcd efgh ijkl mnop \n"));
        QVERIFY(v->saveButton()->isEnabled());
        // The clock starts before the click so that the elapsed time covers the whole life of the
        // confirmation.
        QElapsedTimer clock;
        clock.start();
        v->saveButton()->click();
        QCOMPARE(m_store->value, std::optional<QString>(QStringLiteral("abcd efgh ijkl mnop")));
        // The field is emptied after a save, and the saved state shows only through the
        // placeholder.
        QCOMPARE(v->appPassword(), QString());
        QCOMPARE(v->passwordField()->placeholderText(), savedPlaceholder);
        QVERIFY(v->savedLabel()->isVisible());
        QCOMPARE(v->savedLabel()->text(), QStringLiteral("Saved ✓"));
        QVERIFY(v->removeButton()->isEnabled());
        QVERIFY(!v->saveButton()->isEnabled());
        // Saving does not switch email on; it makes it possible.
        QVERIFY(!v->emailEnabled());
        QVERIFY(v->switchBox()->isEnabled());
        QVERIFY(v->hintLabel()->isHidden());
        // Waits up to six seconds for the confirmation to go; the next line requires that it
        // stayed at least 1900 ms, allowing 100 ms below two seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!v->savedLabel()->isVisible(), 6000);
        QVERIFY2(clock.elapsed() >= 1900, "the confirmation went before two seconds");
        // The pane's own flag must clear along with the label.
        QVERIFY(!v->savedConfirmation());
    }

    // Starts on with a stored password, so the switch opens checked.
    void removingWhileOnSwitchesOffAndDeletesTheMail()
    {
        auto v = pane(true, QStringLiteral("me@gmail.com"), QStringLiteral("secret"));
        QVERIFY(v->switchBox()->isChecked());
        QCOMPARE(v->passwordField()->placeholderText(), savedPlaceholder);
        // Removing the password while email is on must clear the store, write the switch off,
        // delete the whole cache folder and leave the pane not ready.
        v->removeButton()->click();
        QCOMPARE(m_store->value, std::optional<QString>());
        // The switch is written as false, not merely removed, as storedEnabled's optional shows.
        QCOMPARE(storedEnabled(), std::optional<bool>(false));
        QVERIFY(!QFileInfo::exists(m_cacheDir));
        QCOMPARE(v->passwordField()->placeholderText(), emptyPlaceholder);
        checkNotReady(*v);
    }

    // Only an address that is blank after trimming switches email off. Changing it to another
    // non-empty address leaves the switch and the cache as they were.
    void clearingTheAddressWhileOnSwitchesOffAndDeletesTheMail()
    {
        auto v = pane(true, QStringLiteral("me@gmail.com"), QStringLiteral("secret"));
        v->addressField()->setText(QStringLiteral("me@gmail.co"));
        QCOMPARE(storedEnabled(), std::optional<bool>(true));
        QVERIFY(QFileInfo::exists(m_cacheDir));
        // A single space counts as blank, so this edit switches email off and deletes the cache.
        v->addressField()->setText(QStringLiteral(" "));
        QCOMPARE(storedEnabled(), std::optional<bool>(false));
        QVERIFY(!QFileInfo::exists(m_cacheDir));
        // The password survives; only the address made the pane not ready.
        QCOMPARE(m_store->value, std::optional<QString>(QStringLiteral("secret")));
        checkNotReady(*v);
    }

    // Types into a shown, focused field one key at a time, and checks the setting after every key.
    void theAddressIsStoredOnEveryKeystrokeUntrimmed()
    {
        auto v = pane(false, QString(), std::nullopt);
        v->show();
        // Key events only reach the field once the window is exposed and the field has focus.
        QVERIFY(QTest::qWaitForWindowExposed(v.get()));
        v->addressField()->setFocus();
        const QString typed = QStringLiteral(" me@gmail.com ");
        for (qsizetype i = 0; i < typed.size(); ++i) {
            // Each character of typed is ASCII, so toLatin1 gives the key to send.
            QTest::keyClick(v->addressField(), typed[i].toLatin1());
            // After i + 1 keys the stored value is that exact prefix, spaces kept: after two keys
            // it is " m".
            QCOMPARE(defaults().string(QStringLiteral("emailAddress")), std::optional<QString>(typed.first(i + 1)));
        }
        // The final address keeps both the leading and the trailing space.
        QCOMPARE(v->address(), typed);
    }

    // Stored on with no password: the pane opens on, without the hint, and
    // the first edit of the address switches email off.
    void onWithoutAPasswordGoesOffAtTheFirstEdit()
    {
        // Stored on with no password, the switch opens checked and usable, as the comment above
        // says.
        auto v = pane(true, QStringLiteral("me@gmail.com"), std::nullopt);
        QVERIFY(v->switchBox()->isChecked());
        QVERIFY(v->switchBox()->isEnabled());
        QVERIFY(v->hintLabel()->isHidden());
        // Any change to the address, even one appended letter, switches email off and deletes the
        // cache.
        v->addressField()->setText(QStringLiteral("me@gmail.comx"));
        QCOMPARE(storedEnabled(), std::optional<bool>(false));
        QVERIFY(!QFileInfo::exists(m_cacheDir));
        checkNotReady(*v);
    }

    // With an address but no password, switching on programmatically is refused.
    void switchingOnNeedsAnAddressAndAPassword()
    {
        auto v = pane(false, QStringLiteral("me@gmail.com"), std::nullopt);
        // Calls the setter directly, not the disabled switch, to show that the refusal is in the
        // pane's logic.
        v->setEmailEnabled(true);
        QVERIFY(!v->emailEnabled());
        QVERIFY(!v->switchBox()->isChecked());
        // pane() stored false beforehand, so this shows that the refusal never wrote true.
        QCOMPARE(storedEnabled(), std::optional<bool>(false));
        // Refusing to switch on deletes nothing.
        QVERIFY(QFileInfo::exists(m_cacheDir));
    }

    // Deletes the cache folder before the pane is built, so switching off finds nothing to delete.
    void switchingOffWithoutACacheFolderIsQuiet()
    {
        QVERIFY(QDir(m_cacheDir).removeRecursively());
        auto v = pane(true, QStringLiteral("me@gmail.com"), QStringLiteral("secret"));
        v->switchBox()->click();
        QVERIFY(!v->emailEnabled());
        QCOMPARE(storedEnabled(), std::optional<bool>(false));
        // A missing cache folder is not reported as an error when switching off.
        QVERIFY(v->passwordErrorLabel()->isHidden());
        QVERIFY(v->switchBox()->isEnabled());
        // The switch still works afterwards, and switching back on stores true.
        v->switchBox()->click();
        QCOMPARE(storedEnabled(), std::optional<bool>(true));
    }

    // A store that cannot be read says nothing about the password: the
    // switch stays as stored and no edit switches email off.
    void anUnreadableStoreKeepsEmailAsItWas()
    {
        // The last argument makes every read fail while a password is held, so the pane cannot
        // learn whether one exists.
        auto v = pane(true, QStringLiteral("me@gmail.com"), QStringLiteral("secret"), true);
        QVERIFY(v->passwordUnreadable());
        QVERIFY(!v->passwordErrorLabel()->isHidden());
        QCOMPARE(v->passwordErrorLabel()->text(), unreadable);
        QVERIFY(v->switchBox()->isChecked());
        // While the store is unreadable the credentials are not set up, yet the switch stays
        // checked.
        QVERIFY(!v->credentials().isSetUp());
        // Clearing the address does not switch email off while the password cannot be read, so the
        // cache stays.
        v->addressField()->setText(QString());
        QCOMPARE(storedEnabled(), std::optional<bool>(true));
        QVERIFY(QFileInfo::exists(m_cacheDir));
        QVERIFY(v->switchBox()->isChecked());
        // Nothing was written to or removed from the store.
        QCOMPARE(m_store->writes, 0);
        // A password saved now clears the message.
        v->addressField()->setText(QStringLiteral("me@gmail.com"));
        // Reads are allowed again before saving, since the isSetUp check at the end reads the
        // store back.
        m_store->failReads = false;
        v->passwordField()->setText(QStringLiteral("new"));
        v->savePassword();
        QVERIFY(v->passwordErrorLabel()->isHidden());
        QVERIFY(v->credentials().isSetUp());
    }

    // Every write fails, so the save below cannot succeed.
    void aFailedSaveIsNotConfirmed()
    {
        auto v = pane(false, QStringLiteral("me@gmail.com"), std::nullopt);
        m_store->failWrites = true;
        v->passwordField()->setText(QStringLiteral("secret"));
        v->savePassword();
        QVERIFY(!v->savedConfirmation());
        QVERIFY(v->savedLabel()->isHidden());
        QVERIFY(!v->hasStoredPassword());
        // The typed password stays in the field after a failed save, so it can be saved again
        // without retyping.
        QCOMPARE(v->appPassword(), QStringLiteral("secret"));
        QCOMPARE(v->passwordErrorLabel()->text(), QStringLiteral("The password could not be saved."));
        checkNotReady(*v);
    }

    // MARK: the real stores

    void theSettingsFileWithoutAKeyring()
    {
        // On the test's private bus a running keyring is stopped, so the settings file becomes the
        // store. If a keyring is still detected afterwards, it is not ours and the test skips.
        if (PrivateSessionBus::active() && SecretStores::useKeychain()) QVERIFY(PrivateSessionBus::killKeyring());
        if (SecretStores::useKeychain()) QSKIP("a keyring runs on this bus and is not ours to stop");
        // Default-constructed credentials use the real stores instead of a FlakyStore.
        EmailSettingsView v(std::make_unique<EmailCredentials>(), m_cacheDir);
        QVERIFY(!v.credentials().passwordInKeyring());
        QCOMPARE(v.storageCaption()->text(),
                 QStringLiteral("Uses a Gmail app password (not your login), stored in your settings file, readable only "
                                "by you. Ivra reads your recent email locally to answer questions, and can draft replies "
                                "— it never deletes anything."));
        v.addressField()->setText(QStringLiteral("me@gmail.com"));
        v.passwordField()->setText(QStringLiteral("file secret"));
        v.savePassword();
        // With no keyring the password is written to the settings under emailAppPassword.
        QCOMPARE(defaults().string(QStringLiteral("emailAppPassword")), std::optional<QString>(QStringLiteral("file secret")));
        // The settings file must be readable and writable by its owner only, as the caption
        // claims.
        QCOMPARE(modeOf(defaults().filePath()), 0600);
        // A saved password alone is not enough; the switch must be on as well.
        QVERIFY(!v.credentials().isSetUp());
        v.switchBox()->click();
        QVERIFY(v.credentials().isSetUp());
        // Fresh credentials, reading the same settings, also see email as set up, so the state
        // lives in the stores and not in the view.
        QVERIFY(EmailCredentials().isSetUp());
    }

    void theKeyringWhenOneRuns()
    {
        // startKeyring returns why the keyring cannot run, or an empty string once it is running.
        if (const QString missing = startKeyring(); !missing.isEmpty()) QSKIP(qPrintable(missing));
        // A freshly started daemon may refuse its first write.
        warmUpKeyring();
        // With a keyring running, new credentials keep the password there, and the caption says
        // so.
        EmailSettingsView v(std::make_unique<EmailCredentials>(), m_cacheDir);
        QVERIFY(v.credentials().passwordInKeyring());
        QVERIFY(v.storageCaption()->text().startsWith(
            QStringLiteral("Uses a Gmail app password (not your login), stored in your keyring. Ivra reads")));
        v.addressField()->setText(QStringLiteral("me@gmail.com"));
        v.passwordField()->setText(QStringLiteral("keyring secret"));
        v.savePassword();
        QVERIFY(v.passwordErrorLabel()->isHidden());
        // Reads the saved value directly through Keyring under the same service and key names that
        // the write below uses.
        QCOMPARE(Keyring::read(QStringLiteral("corvanta.email"), QStringLiteral("emailAppPassword")),
                 (std::expected<std::optional<QString>, KeyringError>(QStringLiteral("keyring secret"))));
        // The password must not be in the settings: the key is absent, and after a sync the raw
        // file does not contain the text.
        QVERIFY(!defaults().contains(QStringLiteral("emailAppPassword")));
        QVERIFY(defaults().sync());
        QVERIFY(!TestSupport::readFile(defaults().filePath()).contains("keyring secret"));
        v.switchBox()->click();
        QVERIFY(EmailCredentials().isSetUp());

        // Locked (as after the session locks), the keyring cannot be read:
        // the pane says so, and clearing the address leaves email on.
        QVERIFY(PrivateSessionBus::lockKeyring());
        EmailSettingsView locked(std::make_unique<EmailCredentials>(), m_cacheDir);
        QVERIFY(locked.passwordUnreadable());
        // Said once, by the Unlock… row below.
        QVERIFY(locked.passwordErrorLabel()->isHidden());
        QVERIFY(locked.switchBox()->isChecked());
        // Clearing the address leaves email on and the cache in place, as with the failing
        // FlakyStore read.
        locked.addressField()->setText(QString());
        QCOMPARE(storedEnabled(), std::optional<bool>(true));
        QVERIFY(QFileInfo::exists(m_cacheDir));
        locked.addressField()->setText(QStringLiteral("me@gmail.com"));
        // Fresh credentials cannot read the locked keyring, so they report not set up.
        QVERIFY(!EmailCredentials().isSetUp());

        // The pane says the keyring is locked and offers to unlock it. Nothing
        // but that button asks the service to unlock: not a write from a
        // background job, which is refused instead of raising a prompt.
        QTRY_VERIFY(!locked.keyringRow()->isHidden());
        QCOMPARE(locked.keyringRow()->textLabel()->text(), QStringLiteral("The keyring is locked."));
        // dbus-monitor prints every Secret Service call on the session bus, so Unlock calls can be
        // counted.
        QProcess monitor;
        monitor.start(QStringLiteral("dbus-monitor"),
                      {QStringLiteral("--session"), QStringLiteral("interface='org.freedesktop.Secret.Service'")});
        // Waits up to a minute for the monitor's first output, which is taken as the sign that its
        // match rule is in place.
        QVERIFY(monitor.waitForReadyRead(60000)); // subscribed
        QByteArray seen;
        // Adds all output read so far to seen and counts "member=Unlock" in the whole of it, so
        // every call returns a running total.
        const auto unlockCalls = [&] {
            seen += monitor.readAllStandardOutput();
            return seen.count("member=Unlock");
        };
        // A direct write to the locked keyring is refused with accessDenied.
        QCOMPARE(Keyring::write(QStringLiteral("corvanta.email"), QStringLiteral("emailAppPassword"), QStringLiteral("x")),
                 (std::expected<void, KeyringError>(std::unexpected(KeyringError::accessDenied))));
        // Gives any stray Unlock call 300 ms to reach the monitor before counting.
        QTest::qWait(300);
        QCOMPARE(unlockCalls(), 0);
        // Nothing waits for the prompt, which no one answers here: a call
        // that did would last the keyring's whole time-out.
        Keyring::setTimeoutMs(180000);
        QElapsedTimer click;
        click.start();
        locked.keyringRow()->unlockButton()->click();
        QVERIFY2(click.elapsed() < 60000, qPrintable(QString::number(click.elapsed())));
        // Restores the short time-out set in initTestCase.
        Keyring::setTimeoutMs(5000);
        // Exactly one Unlock call must appear within ten seconds of the click.
        QTRY_COMPARE_WITH_TIMEOUT(unlockCalls(), 1, 10000);
        monitor.kill();
        monitor.waitForFinished();
        // Stops the keyring so the following tests start with none running.
        QVERIFY(PrivateSessionBus::killKeyring());
    }

    // A password saved while no keyring ran is kept in the settings file. A
    // keyring that then comes back locked leaves it there and the pane
    // offers Unlock…; once it is open, the password is in the keyring and no
    // longer in the file, and the pane says so, without being made again.
    void aPasswordKeptInTheFileMovesIntoTheKeyringOnceOpen()
    {
        // Skips with the reason startKeyring gives when no keyring can run.
        if (const QString missing = startKeyring(); !missing.isEmpty()) QSKIP(qPrintable(missing));
        // A freshly started daemon may refuse its first write.
        warmUpKeyring();
        (void)Keyring::remove(QStringLiteral("corvanta.email"), QStringLiteral("emailAppPassword"));
        // With the keyring stopped, the save below can only go to the settings file.
        QVERIFY(PrivateSessionBus::killKeyring());
        EmailSettingsView v(std::make_unique<EmailCredentials>(), m_cacheDir);
        v.addressField()->setText(QStringLiteral("me@gmail.com"));
        v.passwordField()->setText(QStringLiteral("file secret"));
        v.savePassword();
        QCOMPARE(defaults().string(QStringLiteral("emailAppPassword")), std::optional<QString>(QStringLiteral("file secret")));
        QVERIFY(!v.credentials().passwordInKeyring());

        // Restarted with no display, so its prompts can never reach a screen.
        QVERIFY(withoutDisplay([] { return PrivateSessionBus::startKeyring(); }));
        // Locked immediately after starting, so the pane finds a keyring it cannot read yet.
        QVERIFY(PrivateSessionBus::lockKeyring());
        // The pane notices the returning keyring without being rebuilt; it may take up to a
        // minute.
        QTRY_VERIFY_WITH_TIMEOUT(!v.keyringRow()->isHidden(), 60000);
        // Still in the settings file, and the pane says so.
        QVERIFY(!v.credentials().passwordInKeyring());
        QVERIFY(v.storageCaption()->text().contains(QStringLiteral("stored in your settings file")));
        QCOMPARE(defaults().string(QStringLiteral("emailAppPassword")), std::optional<QString>(QStringLiteral("file secret")));

        // The user types the keyring's password into the prompt of this click.
        QVERIFY(PrivateSessionBus::unlockKeyring());
        v.keyringRow()->unlockButton()->click();
        // The row goes once the keyring is open.
        QTRY_VERIFY_WITH_TIMEOUT(v.keyringRow()->isHidden(), 60000);
        // Moved off the main thread once the keyring opened.
        QTRY_COMPARE_WITH_TIMEOUT(Keyring::read(QStringLiteral("corvanta.email"), QStringLiteral("emailAppPassword")),
                                  (std::expected<std::optional<QString>, KeyringError>(QStringLiteral("file secret"))),
                                  60000);
        // The settings entry goes only after the copy, which is also polled.
        QTRY_VERIFY(!defaults().contains(QStringLiteral("emailAppPassword")));
        QVERIFY(v.hasStoredPassword());
        QVERIFY(v.passwordErrorLabel()->isHidden());
        // The caption catches up asynchronously, so it is polled too.
        QTRY_VERIFY(v.storageCaption()->text().contains(QStringLiteral("stored in your keyring")));
        (void)Keyring::remove(QStringLiteral("corvanta.email"), QStringLiteral("emailAppPassword"));
        QVERIFY(PrivateSessionBus::killKeyring());
    }

    // MARK: how it looks

    void screenshots()
    {
        // Screenshots go to an artifacts folder beside the test binary; mkpath does nothing if it
        // exists.
        const QString dir = TestSupport::binaryDir() + QStringLiteral("/artifacts");
        QDir().mkpath(dir);
        // Installs the application's palette so the images match the app's colours.
        ShellTheme::installApplicationPalette();
        // Four images: dark and light, each with a not-ready pane and an enabled one.
        for (AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::light}) {
            AppearanceManager::shared().setMode(mode);
            for (bool on : {false, true}) {
                // The enabled pane has an address and a password; the other has neither, so the
                // hint shows.
                auto v = on ? pane(true, QStringLiteral("me@gmail.com"), QStringLiteral("secret"))
                            : pane(false, QString(), std::nullopt);
                v->show();
                QVERIFY(QTest::qWaitForWindowExposed(v.get()));
                // A short pause so layout and painting settle before measuring and grabbing.
                QTest::qWait(50);
                // The captions wrap to the width and are shown whole.
                const QList<QLabel*> labels = v->findChildren<QLabel*>();
                for (QLabel* l : labels) {
                    if (!l->isVisible()) continue;
                    // A wrapping label must be at least as tall as its text needs at its width;
                    // non-wrapping labels are exempt.
                    QVERIFY2(l->height() >= l->heightForWidth(l->width()) || !l->wordWrap(), qPrintable(l->text()));
                    // Every visible label must end inside the view's width.
                    QVERIFY2(l->geometry().right() < v->width(), qPrintable(l->text()));
                }
                const int lineHeight = v->storageCaption()->fontMetrics().height();
                // The storage caption must take at least two lines, which shows it wraps instead
                // of being cut to one.
                QVERIFY(v->storageCaption()->height() >= 2 * lineHeight);
                // The content sits in a scroll area, so a pane taller than its window can still be
                // reached.
                QVERIFY(v->findChild<QScrollArea*>());
                // Gives names such as "/email-settings-on-dark.png" or
                // "/email-settings-not-ready-light.png".
                const QString name = QStringLiteral("/email-settings-%1-%2.png")
                                         .arg(on ? QStringLiteral("on") : QStringLiteral("not-ready"),
                                              mode == AppearanceMode::dark ? QStringLiteral("dark") : QStringLiteral("light"));
                QVERIFY(v->grab().save(dir + name));
            }
        }
    }

    // A refresh that failed shows in the pane as one line in the error
    // colour, drawn; a new password or switching off clears it.
    void aFailedRefreshShowsAsOneLine()
    {
        // Same artifacts folder and palette as the screenshots test.
        const QString dir = TestSupport::binaryDir() + QStringLiteral("/artifacts");
        QDir().mkpath(dir);
        ShellTheme::installApplicationPalette();
        // The line expected from the raw reply below: the capability line and the tag "a1" are
        // dropped, and the remaining text follows a fixed prefix.
        const QString expected = QStringLiteral(
            "The mail server refused the password: NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)");
        for (AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::light}) {
            AppearanceManager::shared().setMode(mode);
            // The status label starts hidden because no refresh has failed yet.
            auto v = pane(true, QStringLiteral("me@gmail.com"), QStringLiteral("secret"));
            QVERIFY(v->refreshStatusLabel()->isHidden());
            v->show();
            QVERIFY(QTest::qWaitForWindowExposed(v.get()));
            // Told after the pane was made, as a question's refresh tells it.
            EmailRefreshStatus::shared().failed(MailFailure::forReading(EmailReaderError::login(
                QStringLiteral("* CAPABILITY IMAP4rev1\r\na1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n"))));
            QLabel* status = v->refreshStatusLabel();
            // The label shows asynchronously, so its visibility is polled.
            QTRY_VERIFY(status->isVisible());
            QCOMPARE(status->text(), expected);
            // A short pause so the label is painted before the grab.
            QTest::qWait(50);
            const QImage shot = v->grab().toImage();
            QVERIFY(shot.save(dir + QStringLiteral("/email-settings-refresh-error-%1.png")
                                        .arg(mode == AppearanceMode::dark ? QStringLiteral("dark") : QStringLiteral("light"))));
            // The line is drawn in red.
            const QRect area(status->mapTo(v.get(), QPoint(0, 0)), status->size());
            int red = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) {
                    // Scales widget coordinates to image pixels, since the grab can be larger than
                    // the widget: at a ratio of 2, widget x 10 samples image x 20.
                    const QColor c = shot.pixelColor(x * shot.width() / v->width(), y * shot.height() / v->height());
                    // A pixel counts as red when its red channel exceeds both green and blue by
                    // more than 60.
                    if (c.red() > c.green() + 60 && c.red() > c.blue() + 60) ++red;
                }
            // More than 50 red pixels shows the text was actually drawn in the error colour.
            QVERIFY2(red > 50, qPrintable(QStringLiteral("%1 red pixels").arg(red)));

            // A new password is tried with the next question: the old failure goes.
            v->passwordField()->setText(QStringLiteral("new-secret"));
            // Saving a new password hides the old failure at once.
            v->savePassword();
            QVERIFY(status->isHidden());
            // A failure given as plain text shows the label again.
            EmailRefreshStatus::shared().failed(expected);
            QVERIFY(status->isVisible());
            // Switching email off hides the label and clears the shared status text as well.
            v->setEmailEnabled(false);
            QVERIFY(status->isHidden());
            QVERIFY(EmailRefreshStatus::shared().text().isEmpty());
        }
    }

private:
    // Starts the keyring on the private bus; why it cannot, when it cannot.
    static QString startKeyring()
    {
#ifndef CORVANTA_HAVE_KEYCHAIN
        // Without keyring support compiled in, every keyring test skips with this reason.
        return QStringLiteral("built without the keyring library");
#else
        // The keyring is only started on the private test bus, never on the user's own.
        if (!PrivateSessionBus::active()) return QStringLiteral("no private session bus");
        // Started with no display so that it cannot show a prompt.
        if (!withoutDisplay([] { return PrivateSessionBus::startKeyring(); }))
            return QStringLiteral("gnome-keyring is not installed");
        return QString();
#endif
    }

    // The write is retried until it succeeds, within QTRY_VERIFY's default five seconds; the
    // warm-up item is then removed so that it does not stay in the keyring.
    static void warmUpKeyring()
    {
        QTRY_VERIFY(Keyring::write(QStringLiteral("corvanta.test"), QStringLiteral("warm-up"), QStringLiteral("x")).has_value());
        QVERIFY(Keyring::remove(QStringLiteral("corvanta.test"), QStringLiteral("warm-up")).has_value());
    }
};

// The pane is drawn on the test's own X server; the bus and what it starts
// get no display.
int main(int argc, char** argv)
{
    // Only when no private bus is active yet is the current DISPLAY copied aside, so a copy made
    // earlier is not overwritten.
    if (!PrivateSessionBus::active() && qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("CORVANTA_PANE_DISPLAY", qgetenv("DISPLAY"));
    // Sets up the private session bus, for this process and the keyring it starts.
    PrivateSessionBus::ensure(argc, argv);
    PrivateSessionBus::useGenerousKeyringProbes();
    // Puts the pane back on the saved display; with no display at all the pane is drawn offscreen.
    if (qEnvironmentVariableIsSet("CORVANTA_PANE_DISPLAY"))
        qputenv("DISPLAY", qgetenv("CORVANTA_PANE_DISPLAY"));
    else if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A fixed 96 DPI keeps label sizes and screenshots the same from one screen to another.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestEmailSettings tc;
    // Lets QtTest find the test's source path.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_emailsettings.moc"
