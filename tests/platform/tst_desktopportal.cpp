/*
 * Tests DesktopPortal against a fake settings portal served on a private dbus-daemon that is
 * started once for the whole case. Each test opens a service connection, where FakePortal is
 * registered under DesktopPortal's service name and object path, and a separate client connection
 * that is handed to the DesktopPortal under test. The reader's settled signal marks the end of its
 * first reads, and the checks run only after it. FakePortal answers from a hash keyed by
 * "namespace key": ReadOne returns the bare value, while Read wraps it in one more variant.
 * Changes are pushed by emitting SettingChanged on the exported object.
 */
#include "platform/DesktopPortal.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

// The settings portal as the desktop offers it, served on a private bus.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Values keep the type the test row gave them (uint, bool or QString), so a wrongly typed
    // setting reaches the client as it stands.
    QHash<QString, QVariant> values; // "namespace key" → value
    bool legacyOnly = false;         // a portal before ReadOne existed

    // On a missing key this sends the NotFound error itself; once QDBusContext has sent an error
    // reply, the slot's return value is discarded, so callers may return anything.
    QVariant lookup(const QString& ns, const QString& key, bool* found)
    {
        const auto it = values.constFind(ns + u' ' + key);
        *found = it != values.constEnd();
        if (!*found) sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such key"));
        return *found ? *it : QVariant();
    }

public slots:
    QDBusVariant ReadOne(const QString& ns, const QString& key)
    {
        if (legacyOnly) {
            // Gives the UnknownMethod error a portal without ReadOne would give, so the reader has
            // to fall back to Read.
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("no ReadOne"));
            return {};
        }
        bool found = false;
        const QVariant v = lookup(ns, key, &found);
        return QDBusVariant(v);
    }
    QDBusVariant Read(const QString& ns, const QString& key)
    {
        bool found = false;
        const QVariant v = lookup(ns, key, &found);
        // Read's reply is a variant holding a variant, so a client using it must unwrap twice.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(v)));
    }

signals:
    // Exported through ExportAllSignals, so emitting it on the service side reaches the client's
    // connection.
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);
};

class TestDesktopPortal : public QObject {
    Q_OBJECT

    QProcess m_daemon;
    QString m_address;
    // Makes every connection name unique: connectToBus with a name already in use returns that
    // same connection, which would put service and client on one connection.
    int m_connections = 0;

    QDBusConnection connect(const char* role)
    {
        // For example, the first call with "service" gives "service-1", and the next with "client"
        // gives "client-2".
        return QDBusConnection::connectToBus(m_address, QStringLiteral("%1-%2").arg(role).arg(++m_connections));
    }

    // A fake portal served on its own connection.
    std::unique_ptr<FakePortal> servePortal(QDBusConnection& bus)
    {
        auto portal = std::make_unique<FakePortal>();
        // The bus keeps only a raw pointer to the portal, so the returned unique_ptr must outlive
        // the test's use of the bus.
        bus.registerObject(QString::fromLatin1(DesktopPortal::objectPath), portal.get(),
                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        bus.registerService(QString::fromLatin1(DesktopPortal::serviceName));
        return portal;
    }

private slots:
    void initTestCase()
    {
        // --nofork keeps the daemon as this child so terminate() reaches it; --print-address=1
        // writes the bus address to stdout.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=/usr/share/dbus-1/session.conf"), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(EventWaits::minimumMs)) QSKIP("dbus-daemon is not installed");
        // The address is the first line the daemon prints; the wait allows up to 5 s for it.
        QTRY_VERIFY_WITH_TIMEOUT(m_daemon.canReadLine(), 5000);
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }

    void cleanupTestCase()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }

    void answers_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<bool>("legacyOnly");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("reduced");
        // Keys follow FakePortal's "namespace key" form.
        const QString scheme = QStringLiteral("org.freedesktop.appearance color-scheme");
        const QString motion = QStringLiteral("org.freedesktop.appearance reduced-motion");
        const QString animations = QStringLiteral("org.gnome.desktop.interface enable-animations");
        QTest::newRow("prefers dark") << QVariantMap{{scheme, 1u}} << false << true << false;
        QTest::newRow("prefers light") << QVariantMap{{scheme, 2u}} << false << false << false;
        QTest::newRow("no preference") << QVariantMap{{scheme, 0u}} << false << false << false;
        // With ReadOne refused, both values must arrive through Read's double variant.
        QTest::newRow("old portal, dark") << QVariantMap{{scheme, 1u}, {motion, 1u}} << true << true << true;
        QTest::newRow("reduced motion") << QVariantMap{{motion, 1u}} << false << false << true;
        // With no portal motion key, the desktop's animation switch being off counts as reduced
        // motion.
        QTest::newRow("animations off") << QVariantMap{{animations, false}} << false << false << true;
        QTest::newRow("animations on") << QVariantMap{{animations, true}} << false << false << false;
        // The portal's own key decides over the desktop's animation switch.
        QTest::newRow("motion key wins") << QVariantMap{{motion, 0u}, {animations, false}} << false << false << false;
        // A string where a number is expected is ignored, so the reader keeps light.
        QTest::newRow("wrong type ignored") << QVariantMap{{scheme, QStringLiteral("dark")}} << false << false << false;
    }

    void answers()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(bool, legacyOnly);
        QFETCH(bool, dark);
        QFETCH(bool, reduced);
        QDBusConnection serviceBus = connect("service");
        QVERIFY(serviceBus.isConnected());
        auto portal = servePortal(serviceBus);
        // Filled before the reader exists, so its first reads already see these values.
        for (auto it = settings.begin(); it != settings.end(); ++it) portal->values.insert(it.key(), it.value());
        portal->legacyOnly = legacyOnly;

        DesktopPortal reader(connect("client"));
        QSignalSpy settled(&reader, &DesktopPortal::settled);
        QVERIFY(settled.wait(EventWaits::minimumMs));
        QCOMPARE(reader.hasAnswered(), true);
        QCOMPARE(reader.prefersDark(), dark);
        QCOMPARE(reader.reducedMotion(), reduced);
        // Dropping the service connection releases the portal name before the next row registers
        // it again.
        QDBusConnection::disconnectFromBus(serviceBus.name());
    }

    void followsAnnouncedChanges()
    {
        QDBusConnection serviceBus = connect("service");
        auto portal = servePortal(serviceBus);
        portal->values.insert(QStringLiteral("org.freedesktop.appearance color-scheme"), 2u);

        DesktopPortal reader(connect("client"));
        QSignalSpy settled(&reader, &DesktopPortal::settled);
        QVERIFY(settled.wait(EventWaits::minimumMs));
        QVERIFY(!reader.prefersDark());

        // Made after settled, so these spies count only changes pushed later.
        QSignalSpy dark(&reader, &DesktopPortal::prefersDarkChanged);
        QSignalSpy motion(&reader, &DesktopPortal::reducedMotionChanged);
        emit portal->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                                     QDBusVariant(1u));
        QVERIFY(dark.wait(EventWaits::minimumMs));
        QVERIFY(reader.prefersDark());
        emit portal->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("reduced-motion"),
                                     QDBusVariant(1u));
        QVERIFY(motion.wait(EventWaits::minimumMs));
        QVERIFY(reader.reducedMotion());
        // Unrelated settings change nothing.
        emit portal->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"),
                                     QDBusVariant(1u));
        // A repeat of the value already in force; dark.count() staying 1 shows it raises no second
        // change.
        emit portal->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                                     QDBusVariant(1u));
        // Gives any stray change signal time to arrive before counting.
        QTest::qWait(50);
        QCOMPARE(dark.count(), 1);
        QDBusConnection::disconnectFromBus(serviceBus.name());
    }

    void noPortalMeansLightAndFullMotion()
    {
        // A bus without the portal: every read fails, the fallbacks stand.
        DesktopPortal reader(connect("client"));
        QSignalSpy settled(&reader, &DesktopPortal::settled);
        QVERIFY(settled.wait(EventWaits::minimumMs));
        QVERIFY(!reader.hasAnswered());
        QVERIFY(!reader.prefersDark());
        QVERIFY(!reader.reducedMotion());

        // And no bus at all.
        DesktopPortal detached;
        QVERIFY(!detached.prefersDark());
        QVERIFY(!detached.reducedMotion());
        QVERIFY(!detached.hasAnswered());
    }
};

QTEST_GUILESS_MAIN(TestDesktopPortal)
#include "tst_desktopportal.moc"
