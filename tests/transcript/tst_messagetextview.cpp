// The message text view: pill geometry and colours, sizing and the rebuild
// rule, hover emphasis, and what clicks on pills, chips, links and plain text
// do (with the real clipboard, read back through xclip).

#include "common/TestSupport.h"

#include "composer/AttachmentFormat.h"
#include "composer/InlineImageAttachment.h"
#include "composer/RichMessageText.h"
#include "model/AppearanceManager.h"
#include "model/LayoutDebugSettings.h"
#include "platform/UserDefaults.h"
#include "transcript/CopyToast.h"
#include "transcript/MessageTextView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <cmath>
#include <memory>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

namespace {

// Same 8.25-point fixed-pitch font the screenshot test uses, so pixel sizes here match what it
// shows.
QFont messageFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(11 * 72.0 / 96.0);
    return font;
}

// A run of pill text as a document position and a character count.
struct Run {
    int start = 0;
    int length = 0;
};

// The pill runs of the view's document, in order.
QList<Run> pillRuns(const MessageTextView& view)
{
    QList<Run> runs;
    for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            // Only a QColor-valued pill property counts; a fragment beginning exactly where the
            // last run ends extends it, so pill text split across fragments with different formats
            // still yields one run.
            if (f.charFormat().property(InlineCodePillProperty).metaType().id() != QMetaType::QColor) continue;
            if (!runs.isEmpty() && runs.last().start + runs.last().length == f.position())
                runs.last().length += f.length();
            else
                runs.append({f.position(), f.length()});
        }
    }
    return runs;
}

int positionOf(const MessageTextView& view, QChar c)
{
    // Index in the shown raw text, not the source string; -1 when the character is absent.
    return int(view.document()->toRawText().indexOf(c));
}

// The glyph box of the character at a position: its x span and its line's box.
QRectF glyphBox(const MessageTextView& view, int position)
{
    const QTextBlock block = view.document()->findBlock(position);
    const QTextLayout* layout = block.layout();
    const int rel = position - block.position();
    const QTextLine line = layout->lineForTextPosition(rel);
    const QPointF o = layout->position();
    // The box's width runs from the cursor before the character to the cursor after it, and its
    // height is the whole line's, not the glyph's ink.
    const qreal x1 = line.cursorToX(rel), x2 = line.cursorToX(rel + 1);
    return {o.x() + x1, o.y() + line.y(), x2 - x1, line.height()};
}

// Composites an opaque colour from top drawn with its alpha over an opaque bottom; for example,
// white at alpha 0.5 over black gives a grey of 0.5 in each channel.
QColor over(const QColor& top, const QColor& bottom)
{
    const qreal a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)), float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

// Compares red, green and blue only, each within tolerance out of 255, to absorb rounding from
// antialiasing and premultiplied storage.
bool near(const QColor& a, const QColor& b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Defaults suit plain moves, where no button changes and none is held.
void sendMouse(QWidget* w, QEvent::Type type, QPointF p, Qt::MouseButton button = Qt::NoButton,
               Qt::MouseButtons buttons = Qt::NoButton)
{
    QMouseEvent e(type, p, w->mapToGlobal(p), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// A press and release at the same point, with the button held only between them.
void click(QWidget* w, QPointF p)
{
    sendMouse(w, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    sendMouse(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
}

// Reads the clipboard through another X client, answering its requests
// meanwhile.
QByteArray xclip(const QStringList& args)
{
    QProcess p;
    // xclip -o prints the clipboard selection, with the caller's extra arguments appended.
    p.start(QStringLiteral("xclip"), QStringList{QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")} + args);
    // On failure a marker string is returned so the assertions that read it fail with a readable
    // message.
    if (!p.waitForStarted(EventWaits::minimumMs)) return "<xclip did not start>";
    QElapsedTimer t;
    t.start();
    // xclip asks this process, the clipboard owner, for the data, so events must keep being
    // processed while it runs or neither side would progress; the loop gives up after
    // EventWaits::minimumMs.
    while (p.state() != QProcess::NotRunning && t.elapsed() < EventWaits::minimumMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        p.waitForFinished(5);
    }
    return p.readAllStandardOutput();
}

} // namespace

// Registered as the handler for each tested scheme, so a URL the view opens lands in opened
// instead of reaching the system.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Appends each URL in call order, so a test can check both which URLs were opened and how many
    // times.
    void open(const QUrl& url) { opened << url; }
};

class TestMessageTextView : public QObject {
    Q_OBJECT
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    // Each show() replaces the window, which destroys the previous one together with its view.
    std::unique_ptr<QWidget> m_window;
    UrlRecorder m_urls;
    // Holds shot.png, which texts reference through "%1" to get a media stack.
    QString m_dir;

    // A view of the text at a width, shown in a window with the appearance's
    // background.
    MessageTextView* show(const QString& text, int width = 420, bool markdown = true)
    {
        // The view sits at (20, 30) with a height from heightForWidth; the window adds 40 in width
        // and 200 in height around it.
        m_window = std::make_unique<QWidget>();
        m_window->setAutoFillBackground(true);
        QPalette pal = m_window->palette();
        pal.setColor(QPalette::Window, m_appearance->isDark() ? m_appearance->darkBg : m_appearance->lightBg);
        m_window->setPalette(pal);
        auto* view = new MessageTextView(text, messageFont(), m_appearance->isDark() ? m_appearance->darkText : m_appearance->lightText,
                                         0, markdown, m_window.get());
        view->setGeometry(20, 30, width, view->heightForWidth(width));
        m_window->resize(width + 40, view->height() + 200);
        m_window->show();
        if (!QTest::qWaitForWindowExposed(m_window.get())) qWarning("window not exposed");
        return view;
    }

    QImage render(int scale = 4)
    {
        // The image is scale times the window with a matching device pixel ratio, so pixel probes
        // multiply logical coordinates by scale.
        QImage img(m_window->size() * scale, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(scale);
        img.fill(Qt::black);
        QPainter p(&img);
        m_window->render(&p);
        p.end();
        return img;
    }

    QColor bg() const { return m_appearance->isDark() ? m_appearance->darkBg : m_appearance->lightBg; }

private slots:
    void initTestCase()
    {
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/defaults.ini"));
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        AppearanceManager::setShared(m_appearance.get());
        m_dir = TestSupport::makeTempDir(QStringLiteral("media"));
        QImage img(60, 40, QImage::Format_RGB32);
        img.fill(Qt::darkCyan);
        QVERIFY(img.save(m_dir + QStringLiteral("/shot.png")));
        // The handlers also cover schemes that must never open, so a wrong open shows up in opened
        // rather than being lost.
        for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "corvanta-evil"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_urls, "open");
    }
    void cleanupTestCase()
    {
        for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "corvanta-evil"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        m_window.reset();
        AppearanceManager::setShared(nullptr);
    }
    void init()
    {
        // Runs before every test function, so a dark row of one test never leaks into the next
        // test and URLs recorded earlier do not count.
        m_appearance->setMode(AppearanceMode::light);
        m_urls.opened.clear();
    }

    // ---- geometry ----

    void pillGeometry_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void pillGeometry()
    {
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        MessageTextView* view = show(QStringLiteral("run `ls -la` now"));
        const QList<Run> runs = pillRuns(*view);
        QCOMPARE(runs.size(), 1);
        // The space inside the backticks is shown as a no-break space, U+00A0.
        QCOMPARE(view->document()->toRawText().mid(runs[0].start, runs[0].length), QStringLiteral("ls\u00A0-la"));
        const QList<QRectF> rects = view->pillRects(runs[0].start, runs[0].length);
        QCOMPARE(rects.size(), 1);
        const QRectF first = glyphBox(*view, runs[0].start);
        const QRectF last = glyphBox(*view, runs[0].start + runs[0].length - 1);
        // The pill overhangs the first and last glyph boxes by 3.5 on each side.
        QCOMPARE(rects[0].left(), first.left() - 3.5);
        QCOMPARE(rects[0].right(), last.right() + 3.5);
        // Starts from the first fragment's font and switches to the fragment that begins at the
        // run; only the first block is searched, which holds the whole one-line text.
        QFont code = view->document()->begin().begin().fragment().charFormat().font();
        for (auto it = view->document()->begin().begin(); !it.atEnd(); ++it)
            if (it.fragment().position() == runs[0].start) code = it.fragment().charFormat().font();
        const QFontMetricsF fm(code);
        // The height is the code font's ascent plus descent plus 4.
        QCOMPARE(rects[0].height(), fm.ascent() + fm.descent() + 4);
        // The pill holds the run's glyphs.
        QVERIFY(rects[0].top() < first.top() + first.height() / 2 && rects[0].bottom() > first.top() + first.height() / 2);

        // Pixel probes at 4 × scale: the fill inside the left overhang, the
        // border on the left edge.
        const QImage img = render(4);
        const QPointF origin = view->pos();
        const qreal midY = origin.y() + rects[0].center().y();
        const LayoutDebugSettings& s = LayoutDebugSettings::shared();
        // Dark uses fixed values; light reads its fill and border from LayoutDebugSettings, so the
        // expected light colours follow those settings.
        const QColor fill = dark ? QColor::fromRgbF(0.18f, 0.18f, 0.18f, 0.92f)
                                 : QColor::fromRgbF(s.inlineCodeFillWhite(), s.inlineCodeFillWhite(), s.inlineCodeFillWhite(),
                                                    s.inlineCodeFillAlpha());
        const QColor border = dark ? QColor::fromRgbF(0.35f, 0.35f, 0.35f, 0.55f)
                                   : QColor::fromRgbF(s.inlineCodeBorderWhite(), s.inlineCodeBorderWhite(),
                                                      s.inlineCodeBorderWhite(), s.inlineCodeBorderAlpha());
        // Maps a logical point in the window to the 4× image.
        const auto pixel = [&](qreal x, qreal y) { return img.pixelColor(int(x * 4), int(y * 4)); };
        const QColor filled = over(fill, bg());
        // Two points in from the pill's left edge lies inside the 3.5 overhang, so it shows pure
        // fill and no glyph.
        QVERIFY2(near(pixel(origin.x() + rects[0].left() + 2, midY), filled),
                 qPrintable(pixel(origin.x() + rects[0].left() + 2, midY).name() + QStringLiteral(" vs ") + filled.name()));
        const QColor edge = over(border, filled);
        // A third of a point from the edge catches the border drawn over the fill; antialiasing
        // there earns a tolerance of 6.
        QVERIFY2(near(pixel(origin.x() + rects[0].left() + 0.3, midY), edge, 6),
                 qPrintable(pixel(origin.x() + rects[0].left() + 0.3, midY).name() + QStringLiteral(" vs ") + edge.name()));
        // Outside the pill: the background.
        QVERIFY(near(pixel(origin.x() + rects[0].left() - 1, midY), bg()));
        // One point above the pill's top at its centre must be plain background too.
        QVERIFY(near(pixel(origin.x() + rects[0].center().x(), origin.y() + rects[0].top() - 1), bg()));
    }

    void pillEdges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("edge");
        // Each row puts the pill where its overhang would cross the container: first in the text,
        // last with the width set just past it, or first in a heading.
        QTest::newRow("left edge") << QStringLiteral("`ls` first") << QStringLiteral("left");
        QTest::newRow("right edge") << QStringLiteral("last `ls`") << QStringLiteral("right");
        QTest::newRow("heading left edge") << QStringLiteral("# `make` it") << QStringLiteral("left");
    }
    void pillEdges()
    {
        QFETCH(QString, text);
        QFETCH(QString, edge);
        MessageTextView* view = show(text);
        if (edge == u"right") {
            // The container ends 1 point after the run.
            const Run run = pillRuns(*view).value(0);
            // With the run ending at x = 57.2, for example, w is 58 + 1 + margin.
            const int w = int(std::ceil(glyphBox(*view, run.start + run.length - 1).right())) + 1 + MessageTextView::margin;
            view->resize(w, view->heightForWidth(w));
        }
        const Run run = pillRuns(*view).value(0);
        QVERIFY(run.length > 0);
        const QList<QRectF> rects = view->pillRects(run.start, run.length);
        QCOMPARE(rects.size(), 1);
        const qreal containerLeft = MessageTextView::margin;
        const qreal containerRight = view->document()->textWidth() - MessageTextView::margin;
        if (edge == u"left") {
            // At the container's left edge the pill is clamped to the margin instead of
            // overhanging 3.5 to its left.
            QCOMPARE(rects[0].left(), containerLeft);
        } else {
            QVERIFY(rects[0].right() <= containerRight + 1e-6);
            // At the right edge the pill stays inside the container yet still reaches past its
            // last glyph.
            QVERIFY(rects[0].right() > glyphBox(*view, run.start + run.length - 1).right());
        }
    }

    void wrappedPill()
    {
        const QString text = QStringLiteral("then run `alpha-beta-gamma-delta-epsilon-zeta-theta-iota` and wait");
        MessageTextView* view = show(text, 600);
        Run run;
        int w = 600;
        // Narrows by 7 from 600 until the run splits into two rectangles, stopping above 120; the
        // assertion below fails if no width split it.
        for (; w > 120; w -= 7) {
            view->resize(w, view->heightForWidth(w));
            run = pillRuns(*view).value(0);
            if (view->pillRects(run.start, run.length).size() == 2) break;
        }
        const QList<QRectF> rects = view->pillRects(run.start, run.length);
        QCOMPARE(rects.size(), 2);
        // 21 is the line pitch, so the second part starts exactly one line lower.
        QCOMPARE(rects[1].top() - rects[0].top(), 21.0);
        QCOMPARE(rects[0].height(), rects[1].height());
        // The second part starts at the container's left edge: no overhang.
        QCOMPARE(rects[1].left(), qreal(MessageTextView::margin));
        // Both parts are filled.
        const QImage img = render(2);
        // Expected light-mode fill; init has reset the mode to light.
        const QColor filled = over(QColor::fromRgbF(0.93f, 0.93f, 0.93f, 0.96f), bg());
        for (const QRectF& r : rects) {
            // 1.5 in from each part's left edge, at its vertical middle.
            const QPointF p = view->pos() + QPointF(r.left() + 1.5, r.center().y());
            QVERIFY2(near(img.pixelColor(int(p.x() * 2), int(p.y() * 2)), filled), "part of a wrapped pill unfilled");
        }
    }

    // ---- sizing and the rebuild rule ----

    void sizing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::newRow("one line") << QStringLiteral("hi") << 1;
        QTest::newRow("three lines") << QStringLiteral("a\nb `c`\nd") << 3;
        QTest::newRow("blank line") << QStringLiteral("a\n\nb") << 3;
        QTest::newRow("heading") << QStringLiteral("## Title\nbody") << 2;
        QTest::newRow("chip") << QStringLiteral("see https://github.com/corvanta/app/pull/7") << 1;
    }
    void sizing()
    {
        QFETCH(QString, text);
        QFETCH(int, lines);
        MessageTextView* view = show(text, 500);
        // Each line takes 21 plus the margin above and below; for three lines that is 63 + 2 ×
        // margin, and a blank line or a heading counts as one ordinary line.
        QCOMPARE(view->heightForWidth(500), 21 * lines + 2 * MessageTextView::margin);
        QCOMPARE(view->fittingSize(500).height(), 21 * lines + 2 * MessageTextView::margin);
        // The view hugs its text.
        QVERIFY(view->fittingSize(500).width() < 400);
        // sizeHint reports the same width as fittingSize at 500.
        QCOMPARE(view->sizeHint().width(), view->fittingSize(500).width());
    }

    void wrappedLinesCount()
    {
        const QString text = QStringLiteral("word ").repeated(40).trimmed();
        MessageTextView* view = show(text, 200);
        int lines = 0;
        // Counts laid-out lines across all blocks, so wrapped lines count separately.
        for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) lines += b.layout()->lineCount();
        QVERIFY(lines > 2);
        // The view's height follows the same 21-per-line rule for wrapped lines.
        QCOMPARE(view->height(), 21 * lines + 2 * MessageTextView::margin);
        QVERIFY(view->fittingSize(200).width() <= 200);
    }

    void rebuildRule_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("rebuilds");
        QTest::newRow("nothing") << QStringLiteral("nothing") << false;
        QTest::newRow("font") << QStringLiteral("font") << false;
        QTest::newRow("colour") << QStringLiteral("colour") << false;
        QTest::newRow("markdown flag") << QStringLiteral("markdown") << false;
        QTest::newRow("redraw token") << QStringLiteral("token") << true;
        QTest::newRow("text") << QStringLiteral("text") << true;
    }
    void rebuildRule()
    {
        QFETCH(QString, change);
        QFETCH(bool, rebuilds);
        const QString text = QStringLiteral("some `code` here");
        // Built unshown with redraw token 3; the constructor's build is the first counted.
        MessageTextView view(text, messageFont(), Qt::black, 3, true);
        QCOMPARE(view.buildCount(), 1);
        const QString shown = view.document()->toRawText();
        const QTextDocument* before = view.document();
        const QColor ink = view.document()->begin().begin().fragment().charFormat().foreground().color();
        QFont font = messageFont();
        QColor color = Qt::black;
        int token = 3;
        bool markdown = true;
        QString next = text;
        if (change == u"font") font.setPointSizeF(20);
        if (change == u"colour") color = Qt::red;
        if (change == u"markdown") markdown = false;
        if (change == u"token") token = 4;
        if (change == u"text") next = text + QStringLiteral(" more");
        // Font, colour and markdown changes alone do not rebuild: the same document object stays,
        // its text stays, and even its ink keeps the old colour; only a new redraw token or new
        // text rebuilds.
        view.updateContent(next, font, color, token, markdown);
        QCOMPARE(view.buildCount(), rebuilds ? 2 : 1);
        if (!rebuilds) {
            QCOMPARE(view.document(), before);
            QCOMPARE(view.document()->toRawText(), shown);
            QCOMPARE(view.document()->begin().begin().fragment().charFormat().foreground().color(), ink);
        }
        // The same values again build nothing.
        view.updateContent(next, font, color, token, markdown);
        QCOMPARE(view.buildCount(), rebuilds ? 2 : 1);
    }

    // Streaming keeps the blocks that did not change; what shows must still
    // be exactly what a fresh build gives.
    void streamingMatchesFreshBuild_data()
    {
        QTest::addColumn<QStringList>("steps");
        const QString chip = QStringLiteral("https://github.com/corvanta/app/pull/7");
        QTest::newRow("growing") << QStringList{QStringLiteral("## Plan\nrun `make"), QStringLiteral("## Plan\nrun `make check` then"),
                                                QStringLiteral("## Plan\nrun `make check` then\nsee https://example.com/a and **bold**")};
        QTest::newRow("earlier line changes") << QStringList{QStringLiteral("a `x`\nb\nc"), QStringLiteral("a `y`\nb\nc d")};
        QTest::newRow("shrinks") << QStringList{QStringLiteral("one\ntwo\nthree"), QStringLiteral("one\ntwo"), QStringLiteral("one")};
        QTest::newRow("empty and back") << QStringList{QStringLiteral("x\ny"), QString(), QStringLiteral("z")};
        QTest::newRow("chip in the changing end") << QStringList{QStringLiteral("pr\nsee ") + chip, QStringLiteral("pr\nsee ") + chip + QStringLiteral(" ok")};
        QTest::newRow("chip before the changing end") << QStringList{chip + QStringLiteral("\nnext"), chip + QStringLiteral("\nnext `a`")};
        // "%1" is replaced by the path of shot.png before the row runs, giving a media stack.
        QTest::newRow("stack") << QStringList{QStringLiteral("look %1\nmore"), QStringLiteral("look %1\nmore text")};
    }
    void streamingMatchesFreshBuild()
    {
        QFETCH(QStringList, steps);
        for (QString& step : steps) step.replace(QStringLiteral("%1"), m_dir + QStringLiteral("/shot.png"));
        // The view starts from the first step and is updated with every step including the first,
        // which matches and so changes nothing; fresh is built straight from the last step.
        MessageTextView streamed(steps.first(), messageFont(), Qt::black, 0, true);
        streamed.resize(400, 200);
        for (const QString& step : steps) streamed.updateContent(step, messageFont(), Qt::black, 0, true);
        MessageTextView fresh(steps.last(), messageFont(), Qt::black, 0, true);
        // Lists each block's line height and each fragment's text with its properties; CellId is
        // dropped and cell images are checked separately below, and Rotations is skipped.
        const auto describe = [](const MessageTextView& v) {
            QStringList out;
            for (QTextBlock b = v.document()->begin(); b.isValid(); b = b.next()) {
                out << QStringLiteral("block %1").arg(b.blockFormat().lineHeight());
                for (auto it = b.begin(); !it.atEnd(); ++it) {
                    QTextCharFormat f = it.fragment().charFormat();
                    f.clearProperty(AttachmentFormat::CellId);
                    QStringList props;
                    const auto all = f.properties();
                    for (auto p = all.begin(); p != all.end(); ++p)
                        if (p.key() != AttachmentFormat::Rotations) props << QStringLiteral("%1=%2").arg(p.key()).arg(p.value().toString());
                    out << it.fragment().text() + u'|' + props.join(u',');
                }
            }
            return out;
        };
        // Documents that were swapped out are gone.
        QCOMPARE(streamed.findChildren<QTextDocument*>(Qt::FindDirectChildrenOnly).size(), 1);
        QCOMPARE(streamed.document()->toRawText(), fresh.document()->toRawText());
        QCOMPARE(describe(streamed), describe(fresh));
        // Pictures of attachments are in the shown document's own table.
        for (QTextBlock b = streamed.document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (AttachmentFormat::kindOf(it.fragment().charFormat()) != AttachmentFormat::Kind::none)
                    QVERIFY(!InlineImageAttachmentCell::forDocument(streamed.document())
                                 ->preparedImage(AttachmentFormat::cellId(it.fragment().charFormat())).isNull());
    }

    // The view lays its text out itself, once per width; what shows must be
    // what an editor that follows its own width makes of the same text.
    void layoutMatchesEditor_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("markdown");
        QTest::addColumn<int>("width");
        const QString prose = QStringLiteral("Step 4 keeps `value_7` in the cache and calls `flush()` when the buffer "
                                             "is full, so the writer never blocks the reader. ").repeated(6);
        QTest::newRow("long paragraph") << prose << true << 520;
        QTest::newRow("narrow") << prose << true << 180;
        QTest::newRow("headings, links, blank lines")
            << QStringLiteral("## Plan\n\nrun `make check` then see https://example.com/a and **bold**\n\n\nlast\tline")
            << true << 400;
        QTest::newRow("typed prompt") << QStringLiteral("please refactor the parser so that it handles quoted strings, "
                                                        "escaped characters and nested brackets\nsecond line")
                                      << false << 300;
        QTest::newRow("one short line") << QStringLiteral("ok") << false << 300;
        QTest::newRow("empty") << QString() << true << 300;
    }
    void layoutMatchesEditor()
    {
        QFETCH(QString, text);
        QFETCH(bool, markdown);
        QFETCH(int, width);
        QWidget window;
        window.resize(width + 400, 900);
        auto* view = new MessageTextView(text, messageFont(), Qt::black, 0, markdown, &window);
        // Asked at other widths first, as layouts do, then shown at one.
        view->sizeHint();
        view->heightForWidth(width + 200);
        view->heightForWidth(width);
        view->setGeometry(0, 0, width, view->heightForWidth(width));

        auto* editor = new QTextEdit(&window);
        editor->setFrameShape(QFrame::NoFrame);
        editor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        editor->setFont(messageFont());
        // The reference document comes from makeAttributedDraft with the view's margin, in a
        // frameless editor without scroll bars, so its lines follow the width alone.
        std::unique_ptr<QTextDocument> built = makeAttributedDraft(text, messageFont(), Qt::black, markdown);
        built->setDocumentMargin(MessageTextView::margin);
        editor->setDocument(built.get());
        editor->setGeometry(0, 0, width, view->height());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // Describes each laid-out line by start, length, position, natural width and height, which
        // must match line for line.
        const auto lines = [](const QTextDocument* doc) {
            QStringList out;
            for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
                const QTextLayout* l = b.layout();
                for (int i = 0; i < l->lineCount(); ++i) {
                    const QTextLine line = l->lineAt(i);
                    out << QStringLiteral("%1+%2 at %3,%4 w %5 h %6")
                               .arg(b.position() + line.textStart())
                               .arg(line.textLength())
                               .arg(l->position().x() + line.x())
                               .arg(l->position().y() + line.y())
                               .arg(line.naturalTextWidth())
                               .arg(line.height());
                }
            }
            return out;
        };
        // Retried because the text width may settle only after the window is shown.
        QTRY_COMPARE(view->document()->textWidth(), qreal(width));
        QCOMPARE(lines(view->document()), lines(built.get()));
        QCOMPARE(view->document()->size(), built->size());
        QCOMPARE(view->height(), int(std::ceil(built->size().height())));
        // built is declared after window and so destroyed first; detaching it keeps the editor
        // from holding a destroyed document.
        editor->setDocument(nullptr);

        // Shown and asked again at the width it has: nothing is laid out.
        const int before = MessageTextView::layoutsMade();
        view->heightForWidth(width);
        view->sizeHint();
        view->repaint();
        view->move(10, 20);
        view->repaint();
        QCOMPARE(MessageTextView::layoutsMade(), before);
        // A new width lays it out again, once.
        view->resize(width - 40, view->height());
        QCOMPARE(MessageTextView::layoutsMade(), before + 1);
        QCOMPARE(view->heightForWidth(width - 40), int(std::ceil(view->document()->size().height())));
        QCOMPARE(MessageTextView::layoutsMade(), before + 1);
    }

    // ---- hover ----

    void hoverFadesInAndHandsOver()
    {
        MessageTextView* view = show(QStringLiteral("try `one` or `one` plain words here"));
        const QList<Run> runs = pillRuns(*view);
        QCOMPARE(runs.size(), 2);
        QWidget* vp = view->viewport();
        // No animation exists before any hover.
        QCOMPARE(view->hoverAnimation(), nullptr);

        // The second character's centre lies well inside the first pill.
        const QPointF onFirst = glyphBox(*view, runs[0].start + 1).center();
        QElapsedTimer t;
        t.start();
        sendMouse(vp, QEvent::MouseMove, onFirst);
        QVERIFY(view->hoveredHit().has_value());
        QCOMPARE(view->hoveredHit()->kind, InlineHitTarget::Kind::codePill);
        QCOMPARE(view->hoveredHit()->start, runs[0].start);
        QCOMPARE(vp->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(view->hoverAnimation());
        QCOMPARE(view->hoverAnimation()->duration(), 180);
        QCOMPARE(view->hoverAnimation()->easingCurve().type(), QEasingCurve::OutCubic);
        QTRY_COMPARE(view->hoverProgress(), 1.0);
        // At least 150 ms must pass, allowing some timer slack on the 180 ms fade.
        QVERIFY2(t.elapsed() >= 150, qPrintable(QString::number(t.elapsed())));
        // Nothing runs once the emphasis is full.
        QTRY_COMPARE(view->hoverAnimation(), nullptr);

        // Straight onto an identical pill elsewhere: another target, no fade.
        const QPointF onSecond = glyphBox(*view, runs[1].start + 1).center();
        // Moving straight onto another pill switches both targets but keeps the emphasis full, so
        // no new fade starts.
        sendMouse(vp, QEvent::MouseMove, onSecond);
        QCOMPARE(view->hoveredHit()->start, runs[1].start);
        QCOMPARE(view->animatingHit()->start, runs[1].start);
        QCOMPARE(view->hoverProgress(), 1.0);
        QTRY_COMPARE(view->hoverAnimation(), nullptr);
        QCOMPARE(view->hoverProgress(), 1.0);

        // Onto plain text: fades out, then forgets the target.
        const int plain = int(view->document()->toRawText().indexOf(QStringLiteral("plain"))) + 2;
        sendMouse(vp, QEvent::MouseMove, glyphBox(*view, plain).center());
        QVERIFY(!view->hoveredHit());
        // While fading out, the animating target stays the old pill even though nothing is
        // hovered.
        QCOMPARE(view->animatingHit()->start, runs[1].start);
        QCOMPARE(vp->cursor().shape(), Qt::IBeamCursor);
        QTRY_VERIFY(!view->animatingHit());
        QCOMPARE(view->hoverProgress(), 0.0);
        QCOMPARE(view->hoverAnimation(), nullptr);

        // Leaving the view over a pill fades out too.
        sendMouse(vp, QEvent::MouseMove, onFirst);
        QTRY_COMPARE(view->hoverProgress(), 1.0);
        // Leave is sent to the view itself, not its viewport.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(view, &leave);
        QVERIFY(!view->hoveredHit());
        QTRY_VERIFY(!view->animatingHit());
        QCOMPARE(view->hoverProgress(), 0.0);
    }

    void easingIsCubicOut()
    {
        const QEasingCurve curve(QEasingCurve::OutCubic);
        // Checks OutCubic against 1 − (1 − u)³; for u = 0.5 that is 0.875.
        for (qreal u : {0.0, 0.1, 0.25, 0.5, 0.8, 1.0}) QVERIFY(qAbs(curve.valueForProgress(u) - (1 - std::pow(1 - u, 3))) < 1e-9);
    }

    void hoverBand_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("hovers");
        QTest::newRow("on the glyph") << QStringLiteral("on") << true;
        QTest::newRow("3 above") << QStringLiteral("above3") << true;
        QTest::newRow("3 below") << QStringLiteral("below3") << true;
        QTest::newRow("4 above") << QStringLiteral("above4") << false;
        QTest::newRow("beside the end of its line") << QStringLiteral("beside") << false;
        QTest::newRow("media stack") << QStringLiteral("stack") << false;
    }
    void hoverBand()
    {
        QFETCH(QString, where);
        QFETCH(bool, hovers);
        MessageTextView* view = show(where == u"stack" ? QStringLiteral("look %1 here").arg(m_dir + QStringLiteral("/shot.png"))
                                                       : QStringLiteral("run `make`"));
        QPointF p;
        if (where == u"stack") {
            p = glyphBox(*view, positionOf(*view, QChar::ObjectReplacementCharacter)).center();
        } else {
            const Run run = pillRuns(*view).value(0);
            const QRectF g = glyphBox(*view, run.start + 1);
            p = g.center();
            // 2.9 above or below the glyph box still hovers while 4 above does not, so the band
            // reaches about 3 beyond the line's box.
            if (where == u"above3") p.setY(g.top() - 2.9);
            if (where == u"below3") p.setY(g.bottom() + 2.9);
            if (where == u"above4") p.setY(g.top() - 4);
            // 20 past the run's last glyph on the same line is beside the pill, not on it.
            if (where == u"beside") p.setX(glyphBox(*view, run.start + run.length - 1).right() + 20);
        }
        sendMouse(view->viewport(), QEvent::MouseMove, p);
        QCOMPARE(view->hoveredHit().has_value(), hovers);
        // An animation exists exactly when something is hovered.
        QCOMPARE(view->hoverAnimation() != nullptr, hovers);
    }

    // ---- clicks ----

    void pillClickCopiesAndShowsToast_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("wrap");
        QTest::newRow("one line") << QStringLiteral("run `ls -la` now") << QStringLiteral("ls -la") << false;
        QTest::newRow("wrapped") << QStringLiteral("then run `git log --oneline --graph --decorate --all-branches` and wait")
                                 << QStringLiteral("git log --oneline --graph --decorate --all-branches") << true;
    }
    void pillClickCopiesAndShowsToast()
    {
        QFETCH(QString, text);
        QFETCH(QString, code);
        QFETCH(bool, wrap);
        MessageTextView* view = show(text, 600);
        Run run = pillRuns(*view).value(0);
        if (wrap) {
            // Narrows by 7 until the run covers two lines, giving up below 150.
            for (int w = 600; w > 150 && view->pillRects(run.start, run.length).size() < 2; w -= 7)
                view->resize(w, view->heightForWidth(w));
            QCOMPARE(view->pillRects(run.start, run.length).size(), 2);
        }
        // A known clipboard value shows whether the click replaced it.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        click(view->viewport(), glyphBox(*view, run.start + 1).center());
        // The clipboard holds the code with plain spaces, though the document shows a no-break
        // space in pills.
        QCOMPARE(QGuiApplication::clipboard()->text(), code);
        QVERIFY(!view->textCursor().hasSelection());
        // Another X client sees plain text with plain spaces.
        const QByteArray targets = xclip({QStringLiteral("-target"), QStringLiteral("TARGETS")});
        QVERIFY2(targets.contains("UTF8_STRING"), targets.constData());
        QVERIFY2(!targets.contains("text/html"), targets.constData());
        QCOMPARE(QString::fromUtf8(xclip({QStringLiteral("-target"), QStringLiteral("UTF8_STRING")})), code);

        // The toast stands 6 points above the middle of the pill's top edge;
        // for a wrapped pill, of the rectangle spanning both lines.
        CopyToastPanel* panel = CopyToast::shared().panel();
        QVERIFY(panel);
        QCOMPARE(panel->label(), QStringLiteral("Copied!"));
        QTRY_COMPARE(panel->opacity(), 1.0);
        QRectF spanning;
        for (const QRectF& r : view->pillRects(run.start, run.length)) spanning = spanning.isNull() ? r : spanning.united(r);
        // The anchor is the middle of the top edge of the rectangle spanning every part of the
        // pill, in global coordinates.
        const QPoint anchor = view->viewport()->mapToGlobal(QPointF(spanning.center().x(), spanning.top()).toPoint());
        const QRect capsule(panel->mapToGlobal(panel->capsuleRect().topLeft()), panel->capsuleRect().size());
        // top plus height is the capsule's exclusive lower edge, which must sit exactly 6 above
        // the anchor.
        QCOMPARE(capsule.top() + capsule.height(), anchor.y() - 6);
        // Horizontal centring is allowed one pixel for rounding.
        QVERIFY(qAbs(capsule.center().x() - anchor.x()) <= 1);
        // Waits for the toast to go so the next test starts without one.
        QTRY_VERIFY_WITH_TIMEOUT(!CopyToast::shared().panel(), 5000);
    }

    void chipClickOpensOnly()
    {
        const QString url = QStringLiteral("https://github.com/corvanta/app/pull/7");
        MessageTextView* view = show(QStringLiteral("see %1 now").arg(url));
        // A toast left over from an earlier test must be gone, or the absence check after the
        // click would mean nothing.
        QTRY_VERIFY_WITH_TIMEOUT(!CopyToast::shared().panel(), 5000);
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        const QPointF p = glyphBox(*view, positionOf(*view, QChar::ObjectReplacementCharacter)).center();
        sendMouse(view->viewport(), QEvent::MouseMove, p);
        QCOMPARE(view->hoveredHit()->kind, InlineHitTarget::Kind::githubChip);
        QCOMPARE(view->viewport()->cursor().shape(), Qt::PointingHandCursor);
        click(view->viewport(), p);
        // The chip's URL is opened exactly once, and nothing is copied or selected.
        QCOMPARE(m_urls.opened, QList<QUrl>{QUrl(url)});
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
        QVERIFY(!CopyToast::shared().panel());
        QVERIFY(!view->textCursor().hasSelection());
    }

    void linkClicks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << QStringLiteral("https://example.com/docs/page") << true;
        QTest::newRow("http www") << QStringLiteral("www.example.com/a") << true;
        QTest::newRow("mailto") << QStringLiteral("ops@example.com") << true;
        // File, javascript and custom-scheme links are still detected as links but must not be
        // opened; their handlers are registered, so an open would be recorded.
        QTest::newRow("file") << QStringLiteral("file://localhost/etc/passwd") << false;
        QTest::newRow("javascript") << QStringLiteral("javascript://x/%0Aalert(1)") << false;
        QTest::newRow("custom scheme") << QStringLiteral("corvanta-evil://run/now") << false;
    }
    void linkClicks()
    {
        QFETCH(QString, link);
        QFETCH(bool, opens);
        MessageTextView* view = show(QStringLiteral("see %1 for more").arg(link));
        // Finds the link by its first four characters in the shown text; "see " comes first, so a
        // found link lies past position 0.
        const int at = int(view->document()->toRawText().indexOf(link.left(4)));
        QVERIFY(at > 0);
        QVERIFY2(view->document()->findBlock(at).begin() != view->document()->findBlock(at).end(), "no text");
        const QPointF p = glyphBox(*view, at + 2).center();
        QVERIFY(view->linkURL(p).has_value());  // detected as a link either way
        // Links are not hit targets, so they get no pill-style hover.
        QVERIFY(!view->hitTarget(p));
        click(view->viewport(), p);
        QCOMPARE(m_urls.opened.size(), opens ? 1 : 0);
        if (opens) QCOMPARE(m_urls.opened[0].scheme().isEmpty(), false);
    }

    void clickAfterLinkEndingText()
    {
        MessageTextView* view = show(QStringLiteral("details at https://example.com/x"), 500);
        const QRectF last = glyphBox(*view, int(view->document()->toRawText().size()) - 1);
        // A click 60 to the right of the end of text that ends in a link still opens that link.
        click(view->viewport(), QPointF(last.right() + 60, last.center().y()));
        QCOMPARE(m_urls.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/x"))});
    }

    void plainAndStackClicksSelect_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("drag on plain text") << QStringLiteral("drag");
        QTest::newRow("click on a media stack") << QStringLiteral("stack");
        QTest::newRow("empty text") << QStringLiteral("empty");
    }
    void plainAndStackClicksSelect()
    {
        QFETCH(QString, what);
        const QString text = what == u"empty" ? QString()
                                              : QStringLiteral("alpha beta %1 gamma").arg(m_dir + QStringLiteral("/shot.png"));
        MessageTextView* view = show(text);
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        QWidget* vp = view->viewport();
        if (what == u"empty") {
            // With empty text nothing is hit or linked at any point, so the click does nothing.
            QVERIFY(!view->hitTarget(QPointF(20, 15)));
            QVERIFY(!view->linkURL(QPointF(20, 15)));
            click(vp, QPointF(20, 15));
        } else if (what == u"stack") {
            const int at = positionOf(*view, QChar::ObjectReplacementCharacter);
            const QRectF box = glyphBox(*view, at);
            QVERIFY(!view->hitTarget(box.center()));
            // Press on the stack and drag to the end of "gamma": a selection.
            sendMouse(vp, QEvent::MouseButtonPress, QPointF(box.left() + 1, box.center().y()), Qt::LeftButton, Qt::LeftButton);
            const QRectF end = glyphBox(*view, int(view->document()->toRawText().size()) - 1);
            sendMouse(vp, QEvent::MouseMove, QPointF(end.right(), end.center().y()), Qt::NoButton, Qt::LeftButton);
            sendMouse(vp, QEvent::MouseButtonRelease, QPointF(end.right(), end.center().y()), Qt::LeftButton, Qt::NoButton);
            QVERIFY(view->textCursor().hasSelection());
            QVERIFY(view->textCursor().selectedText().endsWith(QStringLiteral("gamma")));
        } else {
            // Positions 0 and 9 are the first "a" of "alpha" and the last "a" of "beta"; pressing
            // half a point inside the first and releasing half a point before the end of the
            // second selects exactly "alpha beta".
            const QRectF a = glyphBox(*view, 0), b = glyphBox(*view, 9);
            sendMouse(vp, QEvent::MouseButtonPress, a.center() - QPointF(a.width() / 2 - 0.5, 0), Qt::LeftButton, Qt::LeftButton);
            sendMouse(vp, QEvent::MouseMove, QPointF(b.right() - 0.5, b.center().y()), Qt::NoButton, Qt::LeftButton);
            sendMouse(vp, QEvent::MouseButtonRelease, QPointF(b.right() - 0.5, b.center().y()), Qt::LeftButton, Qt::NoButton);
            QCOMPARE(view->textCursor().selectedText(), QStringLiteral("alpha beta"));
        }
        // Selecting neither opens anything nor copies to the clipboard.
        QVERIFY(m_urls.opened.isEmpty());
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    }
};

QTEST_MAIN(TestMessageTextView)
#include "tst_messagetextview.moc"
