// Symbol images, the status indicator and the spinning icon.

#include "common/TestSupport.h"

#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "widgets/ShellTheme.h"
#include "widgets/SpinningIcon.h"
#include "widgets/StatusIndicator.h"
#include "widgets/SymbolIcons.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

class TestStatusViews : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;

    static QStringList tableNames()
    {
        QFile f(TestSupport::sourceDir() + QStringLiteral("/src/widgets/resources/symbols.txt"));
        f.open(QIODevice::ReadOnly);
        QStringList names;
        for (const QString& line : QString::fromUtf8(f.readAll()).split(u'\n')) {
            const QString t = line.trimmed();
            if (!t.isEmpty() && !t.startsWith(u'#'))
                names << t.split(QRegularExpression(QStringLiteral("\\s+"))).first();
        }
        return names;
    }

    static int opaquePixels(const QImage& img)
    {
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixelColor(x, y).alpha() > 128) ++n;
        return n;
    }

private slots:
    void initTestCase()
    {
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/d.json"));
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        AppearanceManager::setShared(m_appearance.get());
    }

    void cleanupTestCase()
    {
        AppearanceManager::setShared(nullptr);
        ShellTheme::setReduceMotionOverride(std::nullopt);
    }

    // Every name the views use draws something, tinted as asked; names the
    // table lacks get the neutral glyph, never an empty square.
    void everySymbolDraws()
    {
        const QStringList names = tableNames();
        QVERIFY(names.size() >= 30);
        const bool bundled = SymbolIcons::isBundled(QStringLiteral("folder"));
        if (!bundled)
            qWarning("icon package not bundled in this build: every symbol is the fallback");
        for (const QString& name : names) {
            QCOMPARE(SymbolIcons::isBundled(name), bundled);
            const QImage img = SymbolIcons::pixmap(name, QColor(0xEC, 0x5D, 0x4B), 24).toImage();
            QVERIFY2(opaquePixels(img) > 10, qPrintable(name));
        }
        const QImage unknown = SymbolIcons::pixmap(QStringLiteral("no.such.symbol"), Qt::red, 24).toImage();
        QVERIFY(opaquePixels(unknown) > 10);
        QVERIFY(SymbolIcons::iconFileFor(QStringLiteral("no.such.symbol")).isEmpty());
    }

    void tintAndCutOut()
    {
        if (!SymbolIcons::isBundled(QStringLiteral("xmark.circle.fill")))
            QSKIP("icon package not bundled");
        const QColor red(0xEC, 0x5D, 0x4B);
        const QImage img = SymbolIcons::pixmap(QStringLiteral("xmark.circle.fill"), red, 48).toImage();
        // The body is filled with the colour; the cross is cut out of it.
        const QColor body = img.pixelColor(12, 24);
        QCOMPARE(body.alpha(), 255);
        QVERIFY(qAbs(body.red() - red.red()) < 3 && qAbs(body.green() - red.green()) < 3);
        QVERIFY(img.pixelColor(24, 24).alpha() < 40);
        // The line form is not filled.
        const QImage line = SymbolIcons::pixmap(QStringLiteral("xmark.circle"), red, 48).toImage();
        QVERIFY(line.pixelColor(12, 24).alpha() < 40);
    }

    void indicatorContent_data()
    {
        QTest::addColumn<AgentStatus>("status");
        QTest::addColumn<bool>("attention");
        QTest::addColumn<QString>("symbol"); // empty: the spinner
        QTest::addColumn<QString>("dark");
        QTest::addColumn<QString>("light");
        QTest::newRow("errored") << AgentStatus::errored << false << "xmark.circle.fill" << "#EC5D4B" << "#C83122";
        QTest::newRow("errored beats attention") << AgentStatus::errored << true << "xmark.circle.fill" << "#EC5D4B" << "#C83122";
        QTest::newRow("attention beats busy") << AgentStatus::busy << true << "exclamationmark.circle.fill" << "#F0A646" << "#D28500";
        QTest::newRow("attention when idle") << AgentStatus::idle << true << "exclamationmark.circle.fill" << "#F0A646" << "#D28500";
        QTest::newRow("busy") << AgentStatus::busy << false << "" << "#9E9E9E" << "#717171";
        QTest::newRow("idle") << AgentStatus::idle << false << "checkmark.circle.fill" << "#5CB572" << "#348F4F";
        QTest::newRow("exited") << AgentStatus::exited << false << "minus.circle.fill" << "#8A8A8A" << "#8E8E8E";
    }

    void indicatorContent()
    {
        QFETCH(AgentStatus, status);
        QFETCH(bool, attention);
        QFETCH(QString, symbol);
        QFETCH(QString, dark);
        QFETCH(QString, light);
        const auto content = StatusIndicator::contentFor(status, attention);
        QCOMPARE(content.spinner, symbol.isEmpty());
        QCOMPARE(content.symbol, symbol);
        m_appearance->setMode(AppearanceMode::dark);
        QCOMPARE(StatusIndicator::colorOf(content).name().toUpper(), dark);
        m_appearance->setMode(AppearanceMode::light);
        QCOMPARE(StatusIndicator::colorOf(content).name().toUpper(), light);

        StatusIndicator indicator(status, attention);
        QCOMPARE(indicator.size(), QSize(12, 12));
        QCOMPARE(indicator.spinner() != nullptr, symbol.isEmpty());
    }

    // A busy session that needs attention shows the mark; once the flag is
    // cleared while busy, a spinner takes its place and turns.
    void spinnerReplacesAttentionMark()
    {
        ShellTheme::setReduceMotionOverride(false);
        StatusIndicator indicator(AgentStatus::busy, true);
        indicator.show();
        QVERIFY(QTest::qWaitForWindowExposed(&indicator));
        QVERIFY(!indicator.spinner());
        indicator.setNeedsAttention(false);
        QVERIFY(indicator.spinner());
        QVERIFY(indicator.spinner()->isVisible());
        QTRY_VERIFY(indicator.spinner()->isSpinning());
        const qreal a = indicator.spinner()->angle();
        QTest::qWait(150);
        QVERIFY(indicator.spinner()->angle() != a);
        indicator.setStatus(AgentStatus::idle);
        QVERIFY(!indicator.spinner());
    }

    // With Reduce Motion on when it comes on screen the spinner stays upright,
    // and stays still after the setting goes off, until shown anew.
    void reduceMotionKeepsSpinnerStill()
    {
        ShellTheme::setReduceMotionOverride(true);
        SpinningIcon still;
        still.show();
        QVERIFY(QTest::qWaitForWindowExposed(&still));
        QTest::qWait(100);
        QVERIFY(!still.isSpinning());
        QCOMPARE(still.angle(), 0.0);
        ShellTheme::setReduceMotionOverride(false);
        QTest::qWait(100);
        QCOMPARE(still.angle(), 0.0);
        SpinningIcon fresh;
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        QTRY_VERIFY(fresh.isSpinning());
    }
};

QTEST_MAIN(TestStatusViews)
#include "tst_statusviews.moc"
