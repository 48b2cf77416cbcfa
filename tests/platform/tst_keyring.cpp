#include "platform/Keyring.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#ifdef CORVANTA_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

#include "fakes/session-bus/PrivateSessionBus.h"

namespace {

// Items the Secret Service holds for one service/account, counted with the
// desktop's own tool.
int itemCount(const QString& service, const QString& account)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/secret-tool"),
            {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), service,
             QStringLiteral("user"), account});
    if (!p.waitForFinished(10000)) return -1;
    int n = 0;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) n += line.startsWith("[/") ? 1 : 0;
    return n;
}

} // namespace

class TestKeyring : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
#ifndef CORVANTA_HAVE_KEYCHAIN
        QSKIP("built without the keyring library");
#endif
        if (!PrivateSessionBus::active()) QSKIP("no private session bus (dbus-run-session missing)");
        // Only a running service counts, not one the bus could start.
        QVERIFY(!Keyring::isAvailable());
        if (!PrivateSessionBus::startKeyring()) QSKIP("gnome-keyring is not installed");
        QVERIFY(Keyring::isAvailable());
    }

    void storesReplacesAndRemoves()
    {
        const QString service = QStringLiteral("com.corvanta.test");
        const QString account = QStringLiteral("token");
        auto r = Keyring::read(service, account);
        QVERIFY(r.has_value());
        QVERIFY(!r->has_value());

        QVERIFY(Keyring::write(service, account, QStringLiteral("first ✓")).has_value());
        QVERIFY(Keyring::write(service, account, QStringLiteral("second ✓")).has_value());
        r = Keyring::read(service, account);
        QVERIFY(r.has_value() && r->has_value());
        QCOMPARE(**r, QStringLiteral("second ✓"));
        if (QFile::exists(QStringLiteral("/usr/bin/secret-tool"))) QCOMPARE(itemCount(service, account), 1);

        // Another account of the same service is a separate item.
        QVERIFY(Keyring::write(service, QStringLiteral("other"), QStringLiteral("x")).has_value());
        QCOMPARE(**Keyring::read(service, account), QStringLiteral("second ✓"));

        QVERIFY(Keyring::remove(service, account).has_value());
        r = Keyring::read(service, account);
        QVERIFY(r.has_value() && !r->has_value());
        QVERIFY(Keyring::remove(service, account).has_value()); // nothing to remove is fine
        QCOMPARE(**Keyring::read(service, QStringLiteral("other")), QStringLiteral("x"));
    }

    // Bytes that are not UTF-8 (stored by something else) are no text.
    void anItemThatIsNotUtf8ReadsAsAbsent()
    {
#ifdef CORVANTA_HAVE_KEYCHAIN
        const QString service = QStringLiteral("com.corvanta.test.bytes");
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(QStringLiteral("a"));
        job->setBinaryData(QByteArray("ok\xff\xfe", 4));
        QSignalSpy done(job, &QKeychain::Job::finished);
        job->start();
        QVERIFY(done.wait(10000));
        QCOMPARE(job->error(), QKeychain::NoError);

        const auto r = Keyring::read(service, QStringLiteral("a"));
        QVERIFY(r.has_value());
        QVERIFY(!r->has_value());
        QVERIFY(Keyring::remove(service, QStringLiteral("a")).has_value());
#endif
    }

    // A keyring that stops answering is an error, never "nothing stored".
    void aDeadKeyringReadsAsAnErrorNotAsAbsent()
    {
        const QString service = QStringLiteral("com.corvanta.test.dead");
        QVERIFY(Keyring::write(service, QStringLiteral("a"), QStringLiteral("kept")).has_value());
        QVERIFY(PrivateSessionBus::killKeyring());

        const auto r = Keyring::read(service, QStringLiteral("a"));
        QVERIFY(!r.has_value());
        QVERIFY(!Keyring::write(service, QStringLiteral("a"), QStringLiteral("new")).has_value());

        QVERIFY(PrivateSessionBus::startKeyring());
        const auto back = Keyring::read(service, QStringLiteral("a"));
        QVERIFY(back.has_value() && back->has_value());
        QCOMPARE(**back, QStringLiteral("kept"));
    }
};

int main(int argc, char** argv)
{
    PrivateSessionBus::ensure(argc, argv);
    QCoreApplication app(argc, argv);
    TestKeyring tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_keyring.moc"
