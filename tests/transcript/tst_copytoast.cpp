// The copy toast: capsule size, placement above the point, fade and rise,
// the hold before the fade-out, replacement by a newer toast, Reduce Motion,
// and that it neither takes focus nor catches clicks.

#include "transcript/CopyToast.h"
#include "widgets/ShellTheme.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <limits>

namespace {

// Polls until the condition holds, answering events meanwhile; the time it took.
template <typename F>
qint64 waitFor(F condition, int timeoutMs = EventWaits::minimumMs)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < timeoutMs) QTest::qWait(5);
    return condition() ? t.elapsed() : -1;
}

// What a panel went through, recorded as it happens, so that a test that
// looks late (a busy machine) still sees each step: the end of the fade-in
// (set on the fade-in's own end), the highest point and when it was hidden.
struct PanelSteps : QObject {
    QPointer<CopyToastPanel> panel;
    QElapsedTimer clock;
    qint64 fadedInAt = -1;
    qreal fadedInOpacity = 0;
    int fadedInBottom = 0;
    int highest = std::numeric_limits<int>::max();
    qint64 hiddenAt = -1;

    int capsuleBottom() const { return panel->mapToGlobal(panel->capsuleRect().bottomLeft()).y() + 1; }

    // Right after the show: the fade-in is the panel's one animation group.
    PanelSteps(CopyToastPanel* shown, QElapsedTimer started) : panel(shown), clock(started), watched(shown)
    {
        highest = capsuleBottom();
        if (auto* fadeIn = panel->findChild<QAbstractAnimation*>(QString(), Qt::FindDirectChildrenOnly))
            connect(fadeIn, &QAbstractAnimation::finished, this, [this] {
                fadedInAt = clock.elapsed();
                fadedInOpacity = panel->opacity();
                fadedInBottom = capsuleBottom();
            });
        panel->installEventFilter(this);
    }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        // Compared as an object: the panel also hides while it is being
        // destroyed, when it is no longer a panel.
        if (o == watched && e->type() == QEvent::Move && panel) highest = std::min(highest, capsuleBottom());
        if (o == watched && e->type() == QEvent::Hide && hiddenAt < 0) hiddenAt = clock.elapsed();
        return false;
    }

private:
    const QObject* watched;
};

} // namespace

class TestCopyToast : public QObject {
    Q_OBJECT
    std::unique_ptr<QWidget> m_window;
    QPushButton* m_button = nullptr;
    QLineEdit* m_edit = nullptr;

    QPoint anchor() const { return m_window->mapToGlobal(QPoint(200, 150)); }

private slots:
    void init()
    {
        ShellTheme::setReduceMotionOverride(false);
        CopyToast::setCompositingOverride(false);
        m_window = std::make_unique<QWidget>();
        m_window->resize(400, 300);
        m_edit = new QLineEdit(m_window.get());
        m_edit->setGeometry(10, 250, 200, 24);
        m_button = new QPushButton(QStringLiteral("under"), m_window.get());
        m_button->setGeometry(150, 100, 100, 60);
        m_window->show();
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // Without a window manager activation may lag; what matters is
        // that the toast changes nothing about it.
        QTest::qWaitForWindowActive(m_window.get());
        m_edit->setFocus();
        QVERIFY(waitFor([] { return !CopyToast::shared().panel(); }) >= 0);
    }
    void cleanup()
    {
        m_window.reset();
        QVERIFY(waitFor([] { return !CopyToast::shared().panel(); }) >= 0);
        ShellTheme::setReduceMotionOverride(std::nullopt);
        CopyToast::setCompositingOverride(std::nullopt);
    }

    void capsuleIsFittedLabelPlusPadding()
    {
        CopyToast::shared().show(anchor(), QStringLiteral("Copied!"), m_button);
        CopyToastPanel* panel = CopyToast::shared().panel();
        QVERIFY(panel);
        const QFontMetricsF fm(ShellTheme::system(9.5, ShellTheme::Weight::medium));
        const QSize expected(int(std::ceil(fm.horizontalAdvance(QStringLiteral("Copied!")))) + 10, int(std::ceil(fm.height())) + 6);
        QCOMPARE(panel->capsuleRect().size(), expected);
        QCOMPARE(CopyToast::capsuleSize(QStringLiteral("Copied!")), expected);
        QCOMPARE(panel->size(), expected + QSize(16, 16));
    }

    void lifecycle_data()
    {
        QTest::addColumn<bool>("reduceMotion");
        QTest::newRow("motion") << false;
        QTest::newRow("reduce motion") << true;
    }
    void lifecycle()
    {
        QFETCH(bool, reduceMotion);
        ShellTheme::setReduceMotionOverride(reduceMotion);
        QElapsedTimer clock;
        clock.start();
        CopyToast::shared().show(anchor(), QStringLiteral("Copied!"), m_button);
        QPointer<CopyToastPanel> panel = CopyToast::shared().panel();
        QVERIFY(panel);
        QVERIFY(panel->isOverlay());
        PanelSteps steps(panel, clock);
        // Starts invisible, 8 lower (or in place with Reduce Motion).
        QCOMPARE(panel->opacity(), 0.0);
        QCOMPARE(steps.capsuleBottom(), anchor().y() - 6 + (reduceMotion ? 0 : 8));
        // Fades in and rises into place.
        QVERIFY(waitFor([&] { return steps.fadedInAt >= 0; }) >= 0);
        QCOMPARE(steps.fadedInOpacity, 1.0);
        QVERIFY(steps.fadedInAt >= 170);
        QCOMPARE(steps.fadedInBottom, anchor().y() - 6);
        QVERIFY(!panel || qAbs(panel->mapToGlobal(panel->capsuleRect().center()).x() - anchor().x()) <= 1);
        // Holds until 0.7 s after the show, then fades out drifting up.
        QVERIFY(waitFor([&] { return !panel || panel->opacity() < 1.0; }) >= 0);
        const qint64 fadeStart = clock.elapsed();
        QVERIFY2(fadeStart >= 690, qPrintable(QString::number(fadeStart)));
        QVERIFY(waitFor([] { return !CopyToast::shared().panel(); }) >= 0);
        QVERIFY(steps.hiddenAt >= 0);
        QVERIFY2(steps.hiddenAt >= 700 + 270, qPrintable(QString::number(steps.hiddenAt)));
        if (reduceMotion)
            QCOMPARE(steps.highest, anchor().y() - 6);
        else
            QVERIFY(steps.highest < anchor().y() - 6);
        QTRY_VERIFY(!panel);  // gone, not only hidden
    }

    void newerShowReplacesAtOnce()
    {
        CopyToast::shared().show(anchor(), QStringLiteral("Copied!"), m_button);
        QPointer<CopyToastPanel> first = CopyToast::shared().panel();
        QTest::qWait(100);
        QElapsedTimer clock;
        clock.start();
        CopyToast::shared().show(anchor() + QPoint(40, 0), QStringLiteral("Copied!"), m_button);
        QPointer<CopyToastPanel> second = CopyToast::shared().panel();
        QVERIFY(second && second != first);
        PanelSteps steps(second, clock);
        // The first vanishes without fading.
        QVERIFY(!first || !first->isVisible());
        QTRY_VERIFY(!first);
        // The second keeps its own hold of 0.7 s.
        QVERIFY(waitFor([&] { return steps.fadedInAt >= 0; }) >= 0);
        QCOMPARE(steps.fadedInOpacity, 1.0);
        QVERIFY(waitFor([&] { return !second || second->opacity() < 1.0; }) >= 0);
        QVERIFY(clock.elapsed() >= 690);
    }

    void showDuringFadeOutKeepsNewer()
    {
        CopyToast::shared().show(anchor(), QStringLiteral("Copied!"), m_button);
        QPointer<CopyToastPanel> first = CopyToast::shared().panel();
        QElapsedTimer clock;
        clock.start();
        PanelSteps firstSteps(first, clock);
        QVERIFY(waitFor([&] { return firstSteps.fadedInAt >= 0; }) >= 0);
        QVERIFY(waitFor([&] { return !first || first->opacity() < 1.0; }) >= 0);
        clock.restart();
        CopyToast::shared().show(anchor(), QStringLiteral("Copied!"), m_button);
        QPointer<CopyToastPanel> second = CopyToast::shared().panel();
        PanelSteps steps(second, clock);
        QTRY_VERIFY(!first);
        // The newer one stays the toast for the whole of its own life: past
        // the moment the first fade-out would have ended, up to its own end.
        QVERIFY(waitFor([&] { return !second || CopyToast::shared().panel() != second; }) >= 0);
        QVERIFY2(steps.hiddenAt >= 700 + 270, qPrintable(QString::number(steps.hiddenAt)));
        QVERIFY2(clock.elapsed() >= 700 + 270, qPrintable(QString::number(clock.elapsed())));
    }

    void takesNoFocusNorClicks_data()
    {
        QTest::addColumn<bool>("ownWindow");
        QTest::newRow("inside the window") << false;
        QTest::newRow("window of its own") << true;
    }
    void takesNoFocusNorClicks()
    {
        QFETCH(bool, ownWindow);
        CopyToast::setCompositingOverride(ownWindow);
        QWidget* active = QApplication::activeWindow();
        const QPoint at = m_window->mapToGlobal(m_button->geometry().center() + QPoint(0, 20));
        CopyToast::shared().show(at, QStringLiteral("Copied!"), m_button);
        CopyToastPanel* panel = CopyToast::shared().panel();
        QVERIFY(panel);
        QCOMPARE(panel->isOverlay(), !ownWindow);
        QTest::qWait(50);
        QCOMPARE(QApplication::focusWidget(), m_edit);
        QVERIFY(QApplication::activeWindow() != panel);
        if (active) QCOMPARE(QApplication::activeWindow(), active);
        QVERIFY(panel->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(panel->focusPolicy(), Qt::NoFocus);
        if (ownWindow) {
            QVERIFY(panel->isWindow());
            const Qt::WindowFlags flags = panel->windowFlags();
            QVERIFY(flags.testFlag(Qt::WindowTransparentForInput));
            QVERIFY(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
            QCOMPARE(flags & Qt::WindowType_Mask, Qt::ToolTip);
            QVERIFY(panel->testAttribute(Qt::WA_ShowWithoutActivating));
            QVERIFY(panel->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
        } else {
            // What lies under the capsule gets the click.
            const QPoint local = m_window->mapFromGlobal(panel->mapToGlobal(panel->capsuleRect().center()));
            QVERIFY(panel->geometry().contains(local));
            QCOMPARE(m_window->childAt(local), m_button);
            bool clicked = false;
            connect(m_button, &QPushButton::clicked, this, [&] { clicked = true; });
            QTest::mouseClick(m_window->windowHandle(), Qt::LeftButton, {}, local);
            QTRY_VERIFY(clicked);
        }
    }
};

QTEST_MAIN(TestCopyToast)
#include "tst_copytoast.moc"
