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
#include <QThread>

// Test class whose private slots run in declaration order between initTestCase and
// cleanupTestCase; the two members live for the whole run so every test sees the same appearance
// mode.
class TestStatusViews : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    // Declared after m_defaults, so it is destroyed before the defaults object that initTestCase
    // builds it from.
    std::unique_ptr<AppearanceManager> m_appearance;

    // Reads the symbol table and keeps the first whitespace-separated word of each line that is
    // neither blank nor starts with '#'; for example "  folder  x" gives "folder". If the file
    // cannot be opened, readAll yields nothing and the list comes back empty.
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

    // Counts pixels whose alpha is strictly above 128, read through pixelColor so any image format
    // works; a pixel at exactly 128 is not counted.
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
        // The defaults file goes in a fresh temporary directory.
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/d.json"));
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        // Installed as the shared instance: indicatorContent switches the mode on m_appearance and
        // expects StatusIndicator::colorOf to follow it.
        AppearanceManager::setShared(m_appearance.get());
    }

    void cleanupTestCase()
    {
        // The shared pointer is cleared before the unique_ptr members destroy the manager, and the
        // reduce-motion override set by the last two tests is undone.
        AppearanceManager::setShared(nullptr);
        ShellTheme::setReduceMotionOverride(std::nullopt);
    }

    // Every name the views use draws something, tinted as asked; names the
    // table lacks get the neutral glyph, never an empty square.
    void everySymbolDraws()
    {
        const QStringList names = tableNames();
        // An empty or truncated list fails here rather than passing with nothing checked.
        QVERIFY(names.size() >= 30);
        // "folder" serves as the probe for whether the package is present at all.
        const bool bundled = SymbolIcons::isBundled(QStringLiteral("folder"));
        if (!bundled)
            qWarning("icon package not bundled in this build: every symbol is the fallback");
        for (const QString& name : names) {
            // Every name must agree with the probe, so a package missing only some symbols fails.
            QCOMPARE(SymbolIcons::isBundled(name), bundled);
            const QImage img = SymbolIcons::pixmap(name, QColor(0xEC, 0x5D, 0x4B), 24).toImage();
            // A 24-pixel side has 576 pixels; more than 10 opaque ones means a glyph was drawn,
            // and the failure message names the symbol.
            QVERIFY2(opaquePixels(img) > 10, qPrintable(name));
        }
        const QImage unknown = SymbolIcons::pixmap(QStringLiteral("no.such.symbol"), Qt::red, 24).toImage();
        QVERIFY(opaquePixels(unknown) > 10);
        // The unknown name still draws the fallback but has no icon file behind it.
        QVERIFY(SymbolIcons::iconFileFor(QStringLiteral("no.such.symbol")).isEmpty());
    }

    void tintAndCutOut()
    {
        if (!SymbolIcons::isBundled(QStringLiteral("xmark.circle.fill")))
            QSKIP("icon package not bundled");
        const QColor red(0xEC, 0x5D, 0x4B);
        // At side 48, pixel (12, 24) lies in the left part of the circle and (24, 24) at its
        // centre, where the cross is.
        const QImage img = SymbolIcons::pixmap(QStringLiteral("xmark.circle.fill"), red, 48).toImage();
        // The body is filled with the colour; the cross is cut out of it.
        const QColor body = img.pixelColor(12, 24);
        QCOMPARE(body.alpha(), 255);
        // Red and green must be within 2 of the requested colour; blue is not checked.
        QVERIFY(qAbs(body.red() - red.red()) < 3 && qAbs(body.green() - red.green()) < 3);
        QVERIFY(img.pixelColor(24, 24).alpha() < 40);
        // The line form is not filled.
        const QImage line = SymbolIcons::pixmap(QStringLiteral("xmark.circle"), red, 48).toImage();
        // The same point falls inside the outline's ring, so it stays mostly transparent.
        QVERIFY(line.pixelColor(12, 24).alpha() < 40);
    }

    void indicatorContent_data()
    {
        // The rows encode priority: errored wins over attention, attention wins over busy and
        // idle, and only busy without attention gives the spinner.
        QTest::addColumn<AgentStatus>("status");
        QTest::addColumn<bool>("attention");
        QTest::addColumn<QString>("symbol"); // empty: the spinner
        // Expected colours are upper-case hex, matched against name().toUpper() in
        // indicatorContent.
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

    // A symbol drawn ahead on a worker is handed out as drawn, without being
    // drawn again, at its own pixel ratio. The same pixels at the other ratio
    // are another size on screen: drawn on their own, they match pixel for
    // pixel.
    void symbolsDrawnAheadAreHandedOutAsDrawn_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<int>("side");
        QTest::addColumn<qreal>("ratio");
        QTest::newRow("line, one pixel per point") << "plus" << QColor(0x12, 0x34, 0x56) << 12 << 1.0;
        QTest::newRow("line, two pixels per point") << "plus" << QColor(0x12, 0x34, 0x57) << 12 << 2.0;
        QTest::newRow("filled with a cut-out") << "checkmark.circle.fill" << QColor(0x5C, 0xB5, 0x72) << 12 << 2.0;
        QTest::newRow("translucent") << "equal" << QColor(0x10, 0x20, 0x30, 0x80) << 10 << 1.0;
        QTest::newRow("unknown name") << "no.such.symbol" << QColor(0x22, 0x44, 0x66) << 14 << 2.0;
    }

    void symbolsDrawnAheadAreHandedOutAsDrawn()
    {
        QFETCH(QString, name);
        QFETCH(QColor, color);
        QFETCH(int, side);
        QFETCH(qreal, ratio);
        using SymbolIcons::Request;
        const Request ahead{name, color, side, SymbolIcons::Weight::medium, ratio};
        // The other request covers the same device pixels: side 12 at ratio 1 becomes side 6 at
        // ratio 2, and side 12 at ratio 2 becomes side 24 at ratio 1.
        const Request other = ratio == 1.0 ? Request{name, color, side / 2, SymbolIcons::Weight::medium, 2.0}
                                           : Request{name, color, int(side * ratio), SymbolIcons::Weight::medium, 1.0};

        // Drawing first happens on a separate thread, which must finish within ten seconds.
        std::unique_ptr<QThread> worker(QThread::create([ahead] { SymbolIcons::drawAhead({ahead}); }));
        worker->start();
        QVERIFY(worker->wait(10000));
        // The count is taken after the worker is done, so any drawing on this thread shows up as a
        // change.
        const int drawn = SymbolIcons::drawingCount();
        SymbolIcons::drawAhead({ahead});
        const QPixmap handedOut = SymbolIcons::pixmap(ahead);
        // An unchanged count shows that neither the second drawAhead nor pixmap drew again.
        QCOMPARE(SymbolIcons::drawingCount(), drawn);
        QCOMPARE(handedOut.devicePixelRatio(), ratio);
        QCOMPARE(handedOut.deviceIndependentSize().toSize(), QSize(side, side));
        // A second request returns the very same pixmap, seen by its equal cache key.
        QCOMPARE(SymbolIcons::pixmap(ahead).cacheKey(), handedOut.cacheKey());

        const QPixmap onDemand = SymbolIcons::pixmap(other);
        // The other ratio is not served from the ahead copy: it is drawn exactly once.
        QCOMPARE(SymbolIcons::drawingCount(), drawn + 1);
        QCOMPARE(onDemand.devicePixelRatio(), other.devicePixelRatio);
        // Both are converted to one format so only their contents can differ.
        QImage a = handedOut.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage b = onDemand.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Both ratios are set to 1 so that the ratio each was drawn at does not enter the
        // comparison.
        a.setDevicePixelRatio(1);
        b.setDevicePixelRatio(1);
        QCOMPARE(a, b);
    }

    void indicatorContent()
    {
        QFETCH(AgentStatus, status);
        QFETCH(bool, attention);
        QFETCH(QString, symbol);
        QFETCH(QString, dark);
        QFETCH(QString, light);
        const auto content = StatusIndicator::contentFor(status, attention);
        // Spinner and symbol are exclusive: an empty expected symbol means the spinner.
        QCOMPARE(content.spinner, symbol.isEmpty());
        QCOMPARE(content.symbol, symbol);
        // The same content is checked in both modes, since colorOf takes its colour from the
        // shared appearance.
        m_appearance->setMode(AppearanceMode::dark);
        QCOMPARE(StatusIndicator::colorOf(content).name().toUpper(), dark);
        m_appearance->setMode(AppearanceMode::light);
        QCOMPARE(StatusIndicator::colorOf(content).name().toUpper(), light);

        StatusIndicator indicator(status, attention);
        // The indicator is 12 by 12 whatever its status.
        QCOMPARE(indicator.size(), QSize(12, 12));
        QCOMPARE(indicator.spinner() != nullptr, symbol.isEmpty());
    }

    // A busy session that needs attention shows the mark; once the flag is
    // cleared while busy, a spinner takes its place and turns.
    void spinnerReplacesAttentionMark()
    {
        // Motion is forced on so the system setting cannot keep the spinner still.
        ShellTheme::setReduceMotionOverride(false);
        // Busy with attention starts out showing the mark, not a spinner.
        StatusIndicator indicator(AgentStatus::busy, true);
        indicator.show();
        QVERIFY(QTest::qWaitForWindowExposed(&indicator));
        QVERIFY(!indicator.spinner());
        indicator.setNeedsAttention(false);
        QVERIFY(indicator.spinner());
        QVERIFY(indicator.spinner()->isVisible());
        // Spinning may begin only after events are processed, so the check is retried.
        QTRY_VERIFY(indicator.spinner()->isSpinning());
        const qreal a = indicator.spinner()->angle();
        // After 150 ms the angle must have moved.
        QTest::qWait(150);
        QVERIFY(indicator.spinner()->angle() != a);
        // Leaving busy removes the spinner.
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
        // The wait gives the icon time to start spinning if it were going to.
        QTest::qWait(100);
        QVERIFY(!still.isSpinning());
        QCOMPARE(still.angle(), 0.0);
        // Turning the setting off does not start an icon that is already shown.
        ShellTheme::setReduceMotionOverride(false);
        QTest::qWait(100);
        QCOMPARE(still.angle(), 0.0);
        // Only an icon shown after the change picks up the new setting and spins.
        SpinningIcon fresh;
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        QTRY_VERIFY(fresh.isSpinning());
    }
};

// Builds the application object and runs every private slot of the class.
QTEST_MAIN(TestStatusViews)
#include "tst_statusviews.moc"
