// Message text in both appearances written to artifacts/ to be looked at:
// pills of every colour class, one pill hovered, one chip hovered and the
// "Copied!" toast over a clicked pill.

#include "common/TestSupport.h"

#include "composer/RichMessageText.h"
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "transcript/CopyToast.h"
#include "transcript/MessageTextView.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

namespace {

// Finds the block holding the document position, makes the position block-relative, and averages
// the cursor x before and after the character to get its horizontal middle; adding the layout's
// position gives the point in the view's document coordinates, halfway down the character's line.
QPointF charCenter(const MessageTextView& view, int position)
{
    const QTextBlock block = view.document()->findBlock(position);
    const QTextLayout* layout = block.layout();
    const int rel = position - block.position();
    const QTextLine line = layout->lineForTextPosition(rel);
    const qreal x = (line.cursorToX(rel) + line.cursorToX(rel + 1)) / 2;
    return layout->position() + QPointF(x, line.y() + line.height() / 2);
}

// The global point is mapped from the widget so handlers that read either coordinate agree;
// sendEvent delivers synchronously, so the view has handled the event before the next line runs.
void sendMouse(QWidget* w, QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, p, w->mapToGlobal(p), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

} // namespace

// Shows three message views in one window per appearance, hovers a pill and a chip, clicks a pill,
// checks the pills and the toast do not collide, and saves a PNG of the result.
class TestMessageTextScreenshot : public QObject {
    Q_OBJECT
    std::unique_ptr<UserDefaults> m_defaults;
    // Registered as the shared appearance for the whole run and unregistered in cleanupTestCase
    // before it is destroyed.
    std::unique_ptr<AppearanceManager> m_appearance;

private slots:
    void initTestCase()
    {
        // Settings live in an ini file inside a fresh temporary directory.
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/defaults.ini"));
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        AppearanceManager::setShared(m_appearance.get());
        // Created once so every row's img.save has a directory to write into; mkpath also succeeds
        // when it already exists.
        QDir().mkpath(QStringLiteral(CORVANTA_BINARY_DIR "/artifacts"));
    }
    void cleanupTestCase() { AppearanceManager::setShared(nullptr); }

    void screenshot_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void screenshot()
    {
        QFETCH(bool, dark);
        // The mode is set before any view of this row is built.
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // 11 × 72 / 96 gives 8.25 points, the point size of 11 pixels at 96 per inch.
        font.setPointSizeF(11 * 72.0 / 96.0);
        const QColor ink = dark ? m_appearance->darkText : m_appearance->lightText;

        QWidget window;
        window.setAutoFillBackground(true);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, dark ? m_appearance->darkBg : m_appearance->lightBg);
        window.setPalette(pal);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(16, 40, 16, 16);
        layout->setSpacing(10);
        // The first text covers the pill colour classes plus a pill to hover, the second a chip
        // and a plain link, the third a pill to click and a pill long enough to wrap.
        const QStringList texts = {
            QStringLiteral("Colours: `42`, `-0.5`, `\"quoted\"`, `run(x)`, `String`, `#ff8800`, `value` and `  `.\n"
                           "A **hovered** pill: `make check` (the shadow sits under it)."),
            QStringLiteral("A hovered chip https://github.com/corvanta/app/pull/7 beside a link https://doc.qt.io/qt-6/ here."),
            QStringLiteral("Clicked: `ls -la` copies its code; a long pill wraps: `git log --oneline --graph --decorate --all`."),
        };
        QList<MessageTextView*> views;
        for (const QString& t : texts) {
            // The views have no parent here; addWidget reparents them to the window, which then
            // owns them.
            auto* v = new MessageTextView(t, font, ink, 0, true);
            layout->addWidget(v);
            views << v;
        }
        layout->addStretch();
        window.resize(560, 330);
        window.show();
        // Positions are computed from laid-out text, so the window must be exposed and sized
        // before any probing.
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // Hover a pill and a chip.
        const QString first = views[0]->document()->toRawText();
        // Aiming at hovered + 1 puts the pointer on the second character of "make", well inside
        // the pill rather than on its edge.
        const int hovered = int(first.indexOf(QStringLiteral("make")));
        sendMouse(views[0]->viewport(), QEvent::MouseMove, charCenter(*views[0], hovered + 1), Qt::NoButton, Qt::NoButton);
        QVERIFY(views[0]->hoveredHit().has_value());
        // The chip sits in the document as an object replacement character, so its first
        // occurrence is the chip's position.
        const int chip = int(views[1]->document()->toRawText().indexOf(QChar::ObjectReplacementCharacter));
        sendMouse(views[1]->viewport(), QEvent::MouseMove, charCenter(*views[1], chip), Qt::NoButton, Qt::NoButton);
        QVERIFY(views[1]->hoveredHit().has_value());
        // Click a pill for the toast.
        const int clicked = int(views[2]->document()->toRawText().indexOf(QStringLiteral("ls")));
        const QPointF c = charCenter(*views[2], clicked);
        sendMouse(views[2]->viewport(), QEvent::MouseButtonPress, c, Qt::LeftButton, Qt::LeftButton);
        sendMouse(views[2]->viewport(), QEvent::MouseButtonRelease, c, Qt::LeftButton, Qt::NoButton);
        CopyToastPanel* toast = CopyToast::shared().panel();
        QVERIFY(toast);
        // Waits for the toast fade-in and both hover emphases to finish, so the image is not
        // captured mid-animation.
        QTRY_COMPARE(toast->opacity(), 1.0);
        QTRY_COMPARE(views[0]->hoverProgress(), 1.0);
        QTRY_COMPARE(views[1]->hoverProgress(), 1.0);

        // Pills never overlap one another, and the toast stands above its pill.
        for (MessageTextView* v : views) {
            QList<QRectF> all;
            for (QTextBlock b = v->document()->begin(); b.isValid(); b = b.next()) {
                int start = -1, end = -1;
                for (auto it = b.begin(); !it.atEnd(); ++it) {
                    // Consecutive pill fragments are merged into one run that closes at the first
                    // non-pill fragment; a run still open when the block ends is closed after the
                    // loop.
                    const bool pill = it.fragment().charFormat().hasProperty(InlineCodePillProperty);
                    if (pill && start < 0) start = it.fragment().position();
                    if (pill) end = it.fragment().position() + it.fragment().length();
                    if ((!pill || it.atEnd()) && start >= 0) {
                        // pillRects gives one rectangle per line the run covers, so a wrapped pill
                        // adds two.
                        all << v->pillRects(start, end - start);
                        start = -1;
                    }
                }
                if (start >= 0) all << v->pillRects(start, end - start);
            }
            // Every pair is checked, including the two parts of one wrapped pill.
            for (int i = 0; i < all.size(); ++i)
                for (int j = i + 1; j < all.size(); ++j) QVERIFY(!all[i].intersects(all[j]));
        }
        // Six characters from "ls" spans the whole of "ls -la".
        const QRectF pill = *views[2]->rectInView(clicked, 6);
        // The + 1 turns the integer rect's bottom row into its exclusive lower edge.
        const int capsuleBottom = toast->mapToGlobal(toast->capsuleRect().bottomLeft()).y() + 1;
        // Both values are global, so the capsule's lower edge must sit at least 5 pixels above the
        // pill's top.
        QVERIFY(capsuleBottom <= views[2]->viewport()->mapToGlobal(pill.topLeft().toPoint()).y() - 5);

        const qreal scale = 2;
        // At a device pixel ratio of 2, render draws in logical coordinates while filling twice as
        // many pixels each way.
        QImage img(window.size() * scale, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(scale);
        // Black shows through anywhere the window leaves unpainted.
        img.fill(Qt::black);
        QPainter p(&img);
        window.render(&p);
        p.end();
        const QString file = QStringLiteral(CORVANTA_BINARY_DIR "/artifacts/message-text-%1.png").arg(dark ? u"dark" : u"light");
        QVERIFY(img.save(file));
        // The shared toast must be gone before the next row clicks, or that row could find this
        // row's panel.
        QTRY_VERIFY_WITH_TIMEOUT(!CopyToast::shared().panel(), 5000);
    }
};

QTEST_MAIN(TestMessageTextScreenshot)
#include "tst_messagetextscreenshot.moc"
