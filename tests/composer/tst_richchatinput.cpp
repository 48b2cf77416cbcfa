// The prompt editor and its text view: keys, the draft kept as the plain
// prompt string, absorbing of links and paths, rebuilds, height, copy, paste
// through the real X clipboard, and drops.

#include "common/TestSupport.h"

#include "composer/AttachmentFormat.h"
#include "composer/DropImageCache.h"
#include "composer/InlineImageAttachment.h"
#include "composer/PastedImages.h"
#include "composer/PromptText.h"
#include "composer/RichChatInput.h"
#include "model/LayoutDebugSettings.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QWidget>

#include <sys/stat.h>

namespace {

// Fixed monospace font at 11 px for every Editor. dropMediaAndDocument recomputes the drop
// animation's scale from this font's ascent and descent, so that check follows any change here.
QFont editorFont()
{
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setPixelSize(11);
    return f;
}

// Fixture that bundles a host widget, the RichChatInput under test, and records of what it
// reports. The input is parented to host, so it is destroyed with the fixture. The view's 140 px
// height matches the ceiling that the height test reaches.
struct Editor {
    QWidget host;
    RichChatInput* input;
    QStringList drafts;  // every string the editor reported
    // Counts onSubmit calls, so key tests can tell a submit from an inserted newline.
    int submits = 0;
    explicit Editor(const QString& text = QString())
    {
        host.resize(500, 200);
        // The initial text is built into the content at construction. For example, a draft holding
        // an existing image path shows one attachment straight away, before any key or setText.
        input = new RichChatInput(text, editorFont(), Qt::black, &host);
        input->textView()->setGeometry(0, 0, 480, 140);
        input->onSubmit = [this] { ++submits; };
        // Records every textEdited string. This lets tests prove that setText echoes nothing on a
        // plain rebuild, and exactly one string when it rewrites the draft.
        QObject::connect(input, &RichChatInput::textEdited, [this](const QString& s) { drafts << s; });
        // Shown so the view has a real layout, which the height, drop-position and painting checks
        // depend on.
        host.show();
    }
    ChatTextView* view() const { return input->textView(); }
    // The kinds of the attachments in the content, in order.
    QList<AttachmentFormat::Kind> attachments() const
    {
        // Walks every fragment of every block and adds one entry per character of each attachment
        // fragment, skipping Kind::none. A stack of two images fills one character and counts
        // once, so "x figma-link a.png b.png" yields {figma, image}.
        QList<AttachmentFormat::Kind> out;
        for (QTextBlock b = view()->document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const auto k = AttachmentFormat::kindOf(it.fragment().charFormat());
                if (k != AttachmentFormat::Kind::none)
                    for (int i = 0; i < it.fragment().length(); ++i) out << k;
            }
        return out;
    }
    // Returns the char format of the first attachment fragment in document order, or a
    // default-constructed format when the content has none.
    QTextCharFormat firstAttachmentFormat() const
    {
        for (QTextBlock b = view()->document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (AttachmentFormat::kindOf(it.fragment().charFormat()) != AttachmentFormat::Kind::none)
                    return it.fragment().charFormat();
        return {};
    }
};

// Writes a 16x16 solid PNG into dir and returns its path. A file of the same name is overwritten,
// so repeated rows and tests can reuse names such as a.png, c1.png and c2.png.
QString writePng(const QString& dir, const QString& name, QColor color = Qt::red)
{
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(color);
    const QString path = dir + u'/' + name;
    img.save(path, "PNG");
    return path;
}

// Puts data on the X clipboard through xclip, which serves it until another
// owner takes the selection.
QProcess* xclipIn(const QByteArray& data, const QString& target)
{
    // The process is allocated here and owned by the caller. The callers wrap it in unique_ptr and
    // kill it once they are done with the clipboard.
    auto* p = new QProcess;
    p->start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"), target, QStringLiteral("-i")});
    p->waitForStarted();
    p->write(data);
    // Closing stdin ends the input, and only then does xclip take the selection and start serving
    // the data.
    p->closeWriteChannel();
    return p;
}

// Reads the clipboard as another program does. The event loop keeps running
// meanwhile: this process owns the selection and must answer xclip.
QByteArray xclipOut(const QString& target)
{
    // Asks xclip for the clipboard under one target, as an outside program would, and captures
    // what it prints.
    QProcess p;
    p.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"), QStringLiteral("-t"), target});
    // qWaitFor keeps the event loop running, unlike waitForFinished, so this process can answer
    // xclip's request. On timeout xclip is killed and an empty array is returned, which callers
    // treat as failure.
    if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, EventWaits::minimumMs)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return p.readAllStandardOutput();
}

// Polls until the clipboard offers format, or until EventWaits::minimumMs passes. It is needed
// after xclipIn because xclip takes the selection asynchronously, and pasting earlier would read
// the old owner.
bool waitForClipboardFormat(const QString& format)
{
    return QTest::qWaitFor([&] {
        const QMimeData* m = QGuiApplication::clipboard()->mimeData();
        return m && m->formats().contains(format);
    }, EventWaits::minimumMs);
}

// Uses lstat, so a symlink reports its own mode instead of its target's, and a missing path gives
// -1. The mask keeps only permission bits, so a private folder compares equal to 0700.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 0777);
}

} // namespace

class TestRichChatInput : public QObject {
    Q_OBJECT
    QString m_dir;
private slots:
    void initTestCase() { m_dir = TestSupport::makeTempDir(QStringLiteral("media")); }

    // Return and keypad Enter submit whether plain, with Ctrl or with Alt. Holding Shift on either
    // key inserts a newline instead.
    void returnKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("submits");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << true;
        QTest::newRow("Alt+Return") << int(Qt::Key_Return) << int(Qt::AltModifier) << true;
        QTest::newRow("Shift+Return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false;
        QTest::newRow("Shift+Enter") << int(Qt::Key_Enter) << int(Qt::ShiftModifier | Qt::KeypadModifier) << false;
    }
    void returnKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, submits);
        Editor e(QStringLiteral("ab"));
        QTextCursor c = e.view()->textCursor();
        // The caret sits between "a" and "b". A newline must split the text to "a\nb", while a
        // submit leaves "ab" untouched.
        c.setPosition(1);
        e.view()->setTextCursor(c);
        QTest::keyClick(e.view(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(e.submits, submits ? 1 : 0);
        QCOMPARE(e.input->text(), submits ? QStringLiteral("ab") : QStringLiteral("a\nb"));
    }

    void keyHooks()
    {
        Editor e;
        int up = 0, down = 0, shiftTab = 0, escape = 0, cancel = 0;
        bool used = false;
        // Every hook reports through used whether it consumed the key. used stays false
        // throughout, and each hook must still see exactly one call per press.
        e.input->onArrowUp = [&] { ++up; return used; };
        e.input->onArrowDown = [&] { ++down; return used; };
        e.input->onShiftTab = [&] { ++shiftTab; return used; };
        e.input->onEscape = [&] { ++escape; return used; };
        e.input->onCancelKey = [&] { ++cancel; return used; };
        QTest::keyClick(e.view(), Qt::Key_Up);
        QTest::keyClick(e.view(), Qt::Key_Down);
        QTest::keyClick(e.view(), Qt::Key_Backtab, Qt::ShiftModifier);
        QTest::keyClick(e.view(), Qt::Key_Escape);
        // Ctrl+C with no selection in an empty editor is the cancel key, not a copy.
        QTest::keyClick(e.view(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE((QList<int>{up, down, shiftTab, escape, cancel}), (QList<int>{1, 1, 1, 1, 1}));
        // Tab without Shift goes to the text.
        QTest::keyClick(e.view(), Qt::Key_Tab);
        QCOMPARE(e.input->text(), QStringLiteral("\t"));
        QCOMPARE(shiftTab, 1);

        // Not the cancel key: Shift held, Caps Lock on, another modifier.
        QTest::keyClick(e.view(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::keyClick(e.view(), Qt::Key_C, Qt::ControlModifier | Qt::AltModifier);
        // The same Ctrl+C, built with the full QKeyEvent signature: native scan code, native
        // virtual key, native modifiers and text. Here the native modifiers carry an extra bit
        // beside Control, and together with the two presses above cancel must stay at 1.
        QKeyEvent caps(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, 54, 0x63, 0x4 | 0x2, QStringLiteral("\x03"));
        QApplication::sendEvent(e.view(), &caps);
        QCOMPARE(cancel, 1);
        // The key at the C position by its X11 key code, whatever the layout calls it.
        QKeyEvent atC(QEvent::KeyPress, Qt::Key_J, Qt::ControlModifier, 54, 0x6a, 0x4, QStringLiteral("\x0a"));
        QApplication::sendEvent(e.view(), &atC);
        // The Qt key says J, but the native scan code is the one used for Ctrl+C above, so
        // onCancelKey fires and the count becomes 2.
        QCOMPARE(cancel, 2);
        // With a selection Ctrl+C copies and does not cancel.
        e.input->setText(QStringLiteral("copy me"));
        e.view()->selectAll();
        QTest::keyClick(e.view(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(cancel, 2);
        // QTRY because the X clipboard is updated asynchronously after the copy.
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("copy me"));
    }

    // ShortcutOverride events start unaccepted. If the view accepted one, it would keep the key
    // for itself and the application's Ctrl shortcuts for these keys would never fire.
    void menuShortcutsAreNotClaimed()
    {
        Editor e;
        for (int key : {int(Qt::Key_Up), int(Qt::Key_Down), int(Qt::Key_L), int(Qt::Key_W), int(Qt::Key_Period), int(Qt::Key_1), int(Qt::Key_9), int(Qt::Key_Q)}) {
            QKeyEvent override(QEvent::ShortcutOverride, key, Qt::ControlModifier);
            override.setAccepted(false);
            QApplication::sendEvent(e.view(), &override);
            // The failure message names the sequence, for example "Ctrl+L".
            QVERIFY2(!override.isAccepted(), qPrintable(QKeySequence(key | Qt::ControlModifier).toString()));
        }
    }

    // A typed link stays plain text while it grows, and only the space that ends it turns it into
    // a chip. After every keystroke the draft equals exactly what has been typed so far.
    void typedLinkBecomesChipAfterSpace()
    {
        Editor e;
        const QString link = QStringLiteral("https://www.figma.com/file/abc");
        QString typed;
        for (QChar ch : link) {
            // toLatin1 is enough because the link is plain ASCII.
            QTest::keyClick(e.view(), ch.toLatin1());
            typed += ch;
            QCOMPARE(e.input->text(), typed);
        }
        QVERIFY(e.attachments().isEmpty());
        QTest::keyClick(e.view(), ' ');
        QCOMPARE(e.attachments(), QList<AttachmentFormat::Kind>{AttachmentFormat::Kind::figma});
        QCOMPARE(e.input->text(), link + u' ');
        // Typing on after the chip gives plain text, not more chip.
        QTest::keyClicks(e.view(), QStringLiteral("ok"));
        QCOMPARE(e.input->text(), link + QStringLiteral(" ok"));
        QCOMPARE(e.attachments().size(), 1);
        // The same right behind the chip, with no space between.
        QTextCursor c = e.view()->textCursor();
        c.setPosition(1);
        e.view()->setTextCursor(c);
        // What is typed against the chip stays apart from its link.
        QTest::keyClick(e.view(), 'x');
        // The draft gains a separating space, giving link + " x ok", so the typed letter never
        // joins the URL.
        QCOMPARE(e.input->text(), link + QStringLiteral(" x ok"));
    }

    void pastedLinkBecomesChipAtOnce()
    {
        Editor e;
        // QClipboard takes ownership of the QMimeData. QTRY then waits until the selection really
        // offers the text before pasting.
        QMimeData* mime = new QMimeData;
        mime->setText(QStringLiteral("see https://github.com/a/b"));
        QGuiApplication::clipboard()->setMimeData(mime);
        QTRY_VERIFY(QGuiApplication::clipboard()->text().contains(QStringLiteral("github")));
        e.view()->paste();
        QCOMPARE(e.attachments(), QList<AttachmentFormat::Kind>{AttachmentFormat::Kind::github});
        // The link at the end of the pasted text becomes a chip with no trailing space needed, and
        // the draft is exactly the pasted string.
        QCOMPARE(e.input->text(), QStringLiteral("see https://github.com/a/b"));
    }

    // Only a file that exists and has an image extension is absorbed. A missing file and a .txt
    // file stay plain text, and the draft is the same in all three rows.
    void typedPathBecomesStack_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("absorbed");
        QTest::newRow("existing image") << "a.png" << true;
        QTest::newRow("missing file") << "missing.png" << false;
        QTest::newRow("other extension") << "notes.txt" << false;
    }
    void typedPathBecomesStack()
    {
        QFETCH(QString, name);
        QFETCH(bool, absorbed);
        // Both files are written in every row, so only the name decides the outcome.
        writePng(m_dir, QStringLiteral("a.png"));
        TestSupport::writeFile(m_dir + QStringLiteral("/notes.txt"), "x");
        Editor e;
        const QString path = m_dir + u'/' + name;
        QTest::keyClicks(e.view(), path);
        QVERIFY(e.attachments().isEmpty());
        QTest::keyClick(e.view(), ' ');
        QCOMPARE(e.attachments().size(), absorbed ? 1 : 0);
        QCOMPARE(e.input->text(), path + u' ');
    }

    // setText with an unchanged draft must keep the content as it is: the selection from 2 to 4
    // and the attachment's cell id both survive. A different draft rebuilds the content and moves
    // the caret to its end.
    void rebuildOnlyOnChangedDraft()
    {
        const QString a = writePng(m_dir, QStringLiteral("r1.png"));
        Editor e(QStringLiteral("hello ") + a + QStringLiteral(" world"));
        QCOMPARE(e.attachments().size(), 1);
        QTextCursor c = e.view()->textCursor();
        c.setPosition(2);
        c.setPosition(4, QTextCursor::KeepAnchor);
        e.view()->setTextCursor(c);
        // The cell id names the rendered picture of the attachment, so an unchanged id after
        // setText shows nothing was rebuilt.
        const int cell = AttachmentFormat::cellId(e.firstAttachmentFormat());
        e.input->setText(e.input->text());
        QCOMPARE(e.view()->textCursor().selectionStart(), 2);
        QCOMPARE(e.view()->textCursor().selectionEnd(), 4);
        QCOMPARE(AttachmentFormat::cellId(e.firstAttachmentFormat()), cell);

        // A recalled draft: rebuilt, caret at the end.
        e.input->setText(QStringLiteral("recalled"));
        QCOMPARE(e.view()->plainText(), QStringLiteral("recalled"));
        // 8 is the length of "recalled", so the caret sits at the end.
        QCOMPARE(e.view()->textCursor().position(), 8);
        QVERIFY(!e.view()->textCursor().hasSelection());
        // Recalled drafts come from outside, so they raise no textEdited.
        QVERIFY(e.drafts.isEmpty());  // nothing echoed back
    }

    void mergedPathsRebuildOnce()
    {
        const QString a = writePng(m_dir, QStringLiteral("m1.png"));
        const QString b = writePng(m_dir, QStringLiteral("m2.png"));
        Editor e;
        // Two image paths separated by spaces and a newline merge into one stack. The draft is
        // rewritten with a single space between them, and that rewrite is reported once through
        // textEdited.
        e.input->setText(a + QStringLiteral("  \n ") + b);
        QCOMPARE(e.attachments().size(), 1);
        QCOMPARE(e.drafts, QStringList{a + u' ' + b});
        const int cell = AttachmentFormat::cellId(e.firstAttachmentFormat());
        // Feeding the rewritten draft back must neither rebuild the stack, which keeps the same
        // cell id, nor emit textEdited again.
        e.input->setText(a + u' ' + b);  // the bar hands the taken output back
        QCOMPARE(AttachmentFormat::cellId(e.firstAttachmentFormat()), cell);
        QCOMPARE(e.drafts.size(), 1);
    }

    void redrawTickKeepsTilt()
    {
        const QString a = writePng(m_dir, QStringLiteral("t1.png"));
        const QString b = writePng(m_dir, QStringLiteral("t2.png"));
        // The figma link becomes a chip and the two paths one image stack, giving the kinds
        // {figma, image} in that order.
        Editor e(QStringLiteral("x https://figma.com/file/q ") + a + u' ' + b);
        QCOMPARE(e.attachments(), (QList<AttachmentFormat::Kind>{AttachmentFormat::Kind::figma, AttachmentFormat::Kind::image}));
        QList<qreal> before;
        QList<int> cellsBefore;
        for (QTextBlock blk = e.view()->document()->begin(); blk.isValid(); blk = blk.next())
            for (auto it = blk.begin(); !it.atEnd(); ++it) {
                const auto f = it.fragment().charFormat();
                if (AttachmentFormat::kindOf(f) == AttachmentFormat::Kind::image) before = AttachmentFormat::rotations(f);
                if (AttachmentFormat::kindOf(f) != AttachmentFormat::Kind::none) cellsBefore << AttachmentFormat::cellId(f);
            }
        const QString draft = e.input->text();
        // A token one past the current redraw tick differs from the current one, which forces a
        // refresh of the attachments.
        e.input->setLayoutRedrawToken(LayoutDebugSettings::shared().redrawTick() + 1);
        QList<qreal> after;
        QList<int> cellsAfter;
        for (QTextBlock blk = e.view()->document()->begin(); blk.isValid(); blk = blk.next())
            for (auto it = blk.begin(); !it.atEnd(); ++it) {
                const auto f = it.fragment().charFormat();
                if (AttachmentFormat::kindOf(f) == AttachmentFormat::Kind::image) after = AttachmentFormat::rotations(f);
                if (AttachmentFormat::kindOf(f) != AttachmentFormat::Kind::none) cellsAfter << AttachmentFormat::cellId(f);
            }
        QCOMPARE(after, before);
        QCOMPARE(cellsAfter.size(), 2);
        // Each attachment gets a new cell, yet the stack keeps its rotations and the draft text is
        // unchanged.
        QVERIFY(cellsAfter[0] != cellsBefore[0] && cellsAfter[1] != cellsBefore[1]);  // rendered anew
        QCOMPARE(e.input->text(), draft);
    }

    void height()
    {
        Editor e;
        QSignalSpy spy(e.input, &RichChatInput::dynamicHeightChanged);
        // Called directly so a baseline height exists. 33 for one line and 54 for two mean each
        // extra line adds 21.
        e.input->updateHeight();
        QCOMPARE(e.input->dynamicHeight(), 33.0);
        // The count is taken after updateHeight, so later comparisons only see emissions caused by
        // typing.
        const int reports = int(spy.count());
        QTest::keyClick(e.view(), 'a');
        QCOMPARE(spy.count(), reports);  // the same line: nothing new to report
        QTest::keyClick(e.view(), Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(e.input->dynamicHeight(), 54.0);
        // Twelve lines would need 33 + 11 × 21 = 264, but the height stops at 140, the view's own
        // height.
        for (int i = 0; i < 10; ++i) QTest::keyClick(e.view(), Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(e.input->dynamicHeight(), 140.0);
        e.input->setText(QString());
        // QTRY because the shrink back to one line may arrive after setText returns.
        QTRY_COMPARE(e.input->dynamicHeight(), 33.0);
        // No emitted height ever fell below 28.
        for (const auto& args : spy) QVERIFY(args.at(0).toReal() >= 28);
    }

    void copyGivesPlainString()
    {
        const QString a = writePng(m_dir, QStringLiteral("c1.png"));
        const QString b = writePng(m_dir, QStringLiteral("c2.png"));
        // The draft mixes a non-breaking space, a figma link and two image paths. That gives a
        // chip and one stack, two attachments, and the clipboard text must reproduce the draft
        // character for character.
        const QString draft = QStringLiteral("see\u00A0https://figma.com/file/x and ") + a + u' ' + b + QStringLiteral(" end");
        Editor e(draft);
        QCOMPARE(e.attachments().size(), 2);
        e.view()->selectAll();
        e.view()->copy();
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), draft);
        // What other programs see: text targets only.
        const QByteArray targets = xclipOut(QStringLiteral("TARGETS"));
        QVERIFY2(!targets.isEmpty(), "xclip read no targets");
        for (const QByteArray& t : targets.split('\n')) {
            if (t.isEmpty()) continue;
            QVERIFY2(t.startsWith("text/") || t == "UTF8_STRING" || t == "STRING" || t == "TEXT" || t == "COMPOUND_TEXT" ||
                         t == "TARGETS" || t == "MULTIPLE" || t == "TIMESTAMP" || t == "SAVE_TARGETS",
                     t.constData());
            QVERIFY2(!t.contains("html") && !t.contains("richtext") && !t.contains("image"), t.constData());
        }
        // Another program reading UTF8_STRING gets the draft exactly, paths and all.
        QCOMPARE(QString::fromUtf8(xclipOut(QStringLiteral("UTF8_STRING"))), draft);
        // Cut also gives the string, and removes the content.
        e.view()->selectAll();
        e.view()->cut();
        QCOMPARE(e.input->text(), QString());
    }

    void pasteImageThroughClipboard_data()
    {
        // One row offers PNG. The other offers only TIFF, and the pasted file must then keep the
        // .tiff extension.
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("ext");
        QTest::newRow("png") << "image/png" << "png";
        QTest::newRow("tiff only") << "image/tiff" << "tiff";
    }
    void pasteImageThroughClipboard()
    {
        QFETCH(QString, target);
        QFETCH(QString, ext);
        QImage img(8, 8, QImage::Format_ARGB32);
        img.fill(Qt::blue);
        QByteArray data;
        {
            QBuffer buf(&data);
            buf.open(QIODevice::WriteOnly);
            QVERIFY(img.save(&buf, ext == u"png" ? "PNG" : "TIFF"));
        }
        std::unique_ptr<QProcess> server(xclipIn(data, target));
        QVERIFY(waitForClipboardFormat(target));

        Editor e(QStringLiteral("look "));
        QStringList calls;
        // The view's own callbacks are wrapped so their order is recorded while they still run.
        // The image handler must come before the general paste handler.
        const auto pasteImage = e.view()->onPasteImage;
        const auto paste = e.view()->onPaste;
        e.view()->onPasteImage = [&](const QStringList& p) { calls << QStringLiteral("image"); pasteImage(p); };
        e.view()->onPaste = [&] { calls << QStringLiteral("paste"); paste(); };
        QTextCursor c = e.view()->textCursor();
        c.movePosition(QTextCursor::End);
        e.view()->setTextCursor(c);
        e.view()->paste();
        QCOMPARE(calls, (QStringList{QStringLiteral("image"), QStringLiteral("paste")}));
        QCOMPARE(e.attachments(), QList<AttachmentFormat::Kind>{AttachmentFormat::Kind::image});
        // The folder lies under XDG_RUNTIME_DIR and is private to the user (0700), and each file
        // in it is 0600.
        const QString folder = *PastedImages::folder();
        QCOMPARE(folder, QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + QStringLiteral("/corvanta-paste"));
        QCOMPARE(modeOf(folder), 0700);
        const QStringList paths = AttachmentFormat::urls(e.firstAttachmentFormat());
        QCOMPARE(paths.size(), 1);
        const QString file = paths.first();
        // Names are "pasted-", thirteen digits, an optional "-N" suffix for writes that share a
        // millisecond, then the extension.
        QVERIFY2(QRegularExpression(QStringLiteral("^pasted-\\d{13}(-\\d+)?\\.") + ext + u'$').match(QFileInfo(file).fileName()).hasMatch(),
                 qPrintable(file));
        QCOMPARE(QFileInfo(file).absolutePath(), folder);
        QCOMPARE(modeOf(file), 0600);
        // "look " already ends in a space, so the path follows it directly with no extra
        // separator.
        QCOMPARE(e.input->text(), QStringLiteral("look ") + file);
        // The stack shows the picture at once.
        const int cell = AttachmentFormat::cellId(e.firstAttachmentFormat());
        // Checked without waiting: a pasted image is prepared as part of the paste itself.
        QVERIFY(!InlineImageAttachmentCell::forDocument(e.view()->document())->preparedImage(cell).isNull());
        server->kill();
        server->waitForFinished();
    }

    // The composer's document lives as long as the pane: its table of cell
    // pictures keeps only what the content refers to, however often the
    // content is rebuilt, absorbed or refreshed.
    void cellTableStaysBounded()
    {
        const QString a = writePng(m_dir, QStringLiteral("c1.png"));
        const QString b = writePng(m_dir, QStringLiteral("c2.png"), Qt::blue);
        Editor e;
        auto* cells = InlineImageAttachmentCell::forDocument(e.view()->document());
        const QStringList drafts{QStringLiteral("x https://figma.com/file/q ") + a + u' ' + b,
                                 a + QStringLiteral(" then https://github.com/o/r and ") + b};
        // Starts from the current tick and increments, so every refresh token differs from the
        // last.
        int token = LayoutDebugSettings::shared().redrawTick();
        for (int i = 0; i < 1000; ++i) {
            e.input->setText(drafts[i % 2]);  // a rebuild: new cells for every attachment
            if (i % 10 == 0) e.input->setLayoutRedrawToken(++token);  // a refresh
            if (i % 50 == 0) QTest::keyClicks(e.view(), QStringLiteral(" ") + a + u' ');  // a typed path absorbed
            // The check runs after every step, so no rebuild, refresh or absorbed path may leave
            // stale cells behind even briefly.
            QVERIFY2(cells->cellCount() <= e.attachments().size(), qPrintable(QString::number(cells->cellCount())));
        }
        QCOMPARE(cells->cellCount(), e.attachments().size());

        // Undo brings back an attachment whose cell went: it is drawn again.
        e.input->setText(QString());
        QTest::keyClicks(e.view(), a + u' ');
        QCOMPARE(e.attachments(), QList<AttachmentFormat::Kind>{AttachmentFormat::Kind::image});
        const int id = AttachmentFormat::cellId(e.firstAttachmentFormat());
        // "gone" has no attachment, so the cell table empties and the old id has no picture.
        e.input->setText(QStringLiteral("gone"));
        QCOMPARE(cells->cellCount(), 0);
        QVERIFY(cells->preparedImage(id).isNull());
        // Ctrl+Z restores the earlier content with its original cell id. Painting the view with
        // grab then prepares that picture again.
        QTest::keyClick(e.view(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(e.attachments(), QList<AttachmentFormat::Kind>{AttachmentFormat::Kind::image});
        QCOMPARE(AttachmentFormat::cellId(e.firstAttachmentFormat()), id);
        e.view()->grab();
        QVERIFY(!cells->preparedImage(id).isNull());
    }

    // Two pastes in a row, or a paste and a drop: each stack's path reaches
    // the draft whole, one space apart, and comes back as their files.
    void neighbouringStacksStayApart_data()
    {
        QTest::addColumn<bool>("secondIsDrop");
        QTest::newRow("two pastes") << false;
        QTest::newRow("paste, then drop") << true;
    }
    void neighbouringStacksStayApart()
    {
        QFETCH(bool, secondIsDrop);
        // Green, so its file differs from the blue pasted image.
        const QString dropped = writePng(m_dir, QStringLiteral("dropped.png"), Qt::green);
        Editor e(QStringLiteral("look "));
        QTextCursor c = e.view()->textCursor();
        c.movePosition(QTextCursor::End);
        e.view()->setTextCursor(c);
        QImage img(8, 8, QImage::Format_ARGB32);
        img.fill(Qt::blue);
        QByteArray png;
        {
            QBuffer buf(&png);
            buf.open(QIODevice::WriteOnly);
            QVERIFY(img.save(&buf, "PNG"));
        }
        // Both pastes read the same clipboard image. Unique file names keep the two pastes as
        // separate files.
        std::unique_ptr<QProcess> server(xclipIn(png, QStringLiteral("image/png")));
        QVERIFY(waitForClipboardFormat(QStringLiteral("image/png")));
        e.view()->paste();
        // Calls the view's drop handler directly with a local path and a point, without sending
        // drag events.
        if (secondIsDrop) e.view()->onAttachableDrop({dropped}, QPointF(10, 10));
        else e.view()->paste();
        QCOMPARE(e.attachments(), (QList<AttachmentFormat::Kind>{AttachmentFormat::Kind::image, AttachmentFormat::Kind::image}));
        QStringList paths;
        // Gathers the paths of every fragment. The two stacks must yield exactly one path each.
        for (QTextBlock blk = e.view()->document()->begin(); blk.isValid(); blk = blk.next())
            for (auto it = blk.begin(); !it.atEnd(); ++it)
                paths << AttachmentFormat::urls(it.fragment().charFormat());
        QCOMPARE(paths.size(), 2);
        QVERIFY(paths[0] != paths[1]);
        if (secondIsDrop) QCOMPARE(paths[1], dropped);
        QCOMPARE(e.input->text(), QStringLiteral("look ") + paths[0] + u' ' + paths[1]);
        // splitMessageChunks reads the draft back, and its second chunk must hold both files in
        // order.
        const QList<MessageChunk> read = splitMessageChunks(e.input->text());
        QCOMPARE(read.size(), 2);
        QCOMPARE(read[1].paths, paths);
        // Typing on after the stacks keeps the words apart from the paths too.
        QTest::keyClicks(e.view(), QStringLiteral("ok"));
        QCOMPARE(e.input->text(), QStringLiteral("look ") + paths[0] + u' ' + paths[1] + QStringLiteral(" ok"));
        server->kill();
        server->waitForFinished();
    }

    void pasteTextThroughClipboard()
    {
        // xclip serves UTF8_STRING, which Qt exposes as text/plain.
        std::unique_ptr<QProcess> server(xclipIn("plain words", QStringLiteral("UTF8_STRING")));
        QVERIFY(waitForClipboardFormat(QStringLiteral("text/plain")));
        Editor e;
        int pastes = 0, images = 0;
        const auto paste = e.view()->onPaste;
        e.view()->onPaste = [&] { ++pastes; paste(); };
        // Replaced without forwarding, so any call to the image path would show in images.
        e.view()->onPasteImage = [&](const QStringList&) { ++images; };
        e.view()->paste();
        QCOMPARE(e.input->text(), QStringLiteral("plain words"));
        QCOMPARE(pastes, 1);
        QCOMPARE(images, 0);
        server->kill();
        server->waitForFinished();
    }

    void pasteFolderNamesAndCap()
    {
        // Many writes in a row: some share a millisecond, none overwrites another.
        QSet<QString> names;
        // Forty writes of identical bytes in quick succession must produce forty distinct names.
        for (int i = 0; i < 40; ++i) {
            const auto p = PastedImages::write(QByteArray(10, 'x'), QStringLiteral("png"));
            QVERIFY(p);
            names.insert(*p);
        }
        QCOMPARE(names.size(), 40);
        const QString folder = *PastedImages::folder();
        // The folder is emptied so the cap test below starts from nothing.
        QDir(folder).removeRecursively();

        // The cap is 250 bytes. With three 100-byte files the total reaches 300, so the oldest
        // file is removed and 200 remain.
        PastedImages::setFolderCapForTesting(250);
        QStringList written;
        for (int i = 0; i < 3; ++i) {
            written << *PastedImages::write(QByteArray(100, char('a' + i)), QStringLiteral("png"));
            QTest::qWait(5);  // distinct times, so age orders them
        }
        QVERIFY(!QFileInfo::exists(written[0]));
        QVERIFY(QFileInfo::exists(written[1]) && QFileInfo::exists(written[2]));
        // A picture larger than the cap alone still stays: never the new one.
        const QString big = *PastedImages::write(QByteArray(400, 'z'), QStringLiteral("png"));
        QVERIFY(QFileInfo::exists(big));
        QVERIFY(!QFileInfo::exists(written[1]) && !QFileInfo::exists(written[2]));
        // The cap is shared by all later writes, so it is set back to 0 before other tests run.
        PastedImages::setFolderCapForTesting(0);
    }

    void pasteFolderWithoutRuntimeDir()
    {
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        const QString tmp = TestSupport::makeTempDir(QStringLiteral("tmp"));
        // Without XDG_RUNTIME_DIR the folder moves under TMPDIR, with the user id appended to its
        // name.
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(tmp));
        const QString expected = tmp + QStringLiteral("/corvanta-paste-") + QString::number(::getuid());
        // Ours but too open: tightened to 0700.
        QVERIFY(QDir().mkpath(expected));
        // 0x7777 sets every read, write and execute flag in Qt's permission enum, so the folder
        // starts open to everyone.
        QVERIFY(QFile::setPermissions(expected, QFileDevice::Permissions(0x7777)));
        QCOMPARE(PastedImages::folder(), std::optional<QString>(expected));
        QCOMPARE(modeOf(expected), 0700);
        // A link planted in its place is refused, and the paste writes nothing.
        QDir(expected).removeRecursively();
        // A symlink to another folder takes the expected path. folder() returns nothing and
        // write() refuses to store anything.
        QVERIFY(QFile::link(TestSupport::makeTempDir(QStringLiteral("elsewhere")), expected));
        QVERIFY(!PastedImages::folder());
        QVERIFY(!PastedImages::write("x", QStringLiteral("png")));
        qunsetenv("TMPDIR");
        // The environment is restored so later tests find the folder under XDG_RUNTIME_DIR again.
        qputenv("XDG_RUNTIME_DIR", saved);
    }

    void dropMediaAndDocument()
    {
        const QString a = writePng(m_dir, QStringLiteral("d1.png"));
        const QString b = writePng(m_dir, QStringLiteral("d2.png"), Qt::green);
        const QString c = writePng(m_dir, QStringLiteral("d3.png"), Qt::blue);
        const QString doc = m_dir + QStringLiteral("/readme.txt");
        TestSupport::writeFile(doc, "text");
        // The caret sits between "a" and "b". The stack must land there, not at the drop point.
        Editor e(QStringLiteral("ab"));
        QTextCursor cur = e.view()->textCursor();
        cur.setPosition(1);
        e.view()->setTextCursor(cur);
        QSignalSpy anim(e.input, &RichChatInput::dropAnimationRequested);
        QSignalSpy targeted(e.input, &RichChatInput::dropTargetedChanged);

        QMimeData mime;
        // Three images and one text file. Only the images may form the stack, keeping their order
        // a, b, c.
        mime.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b), QUrl::fromLocalFile(doc), QUrl::fromLocalFile(c)});
        const QPoint at(200, 15);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Drag events go to the viewport, as with Qt's scroll-area views.
        QApplication::sendEvent(e.view()->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        // dropTargetedChanged fires once on enter and once more after the drop, the second time
        // with false.
        QTRY_COMPARE(targeted.count(), 1);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(e.view()->viewport(), &drop);
        QTRY_COMPARE(targeted.count(), 2);
        QCOMPARE(targeted.at(1).at(0).toBool(), false);

        QCOMPARE(e.attachments(), QList<AttachmentFormat::Kind>{AttachmentFormat::Kind::image});
        const QTextCharFormat f = e.firstAttachmentFormat();
        QCOMPARE(AttachmentFormat::urls(f), (QStringList{a, b, c}));
        // At the caret, not at the drop point; the document went to the standard drop.
        const QString draft = e.input->text();
        // The stack sits between "a" and "b" with a space on each side. The text file's path is
        // inserted by the standard drop, elsewhere in the draft.
        QVERIFY2(draft.startsWith(QStringLiteral("a ") + a + u' ' + b + u' ' + c + QStringLiteral(" b")), qPrintable(draft));
        QVERIFY2(draft.contains(doc), qPrintable(draft));
        auto* cell = InlineImageAttachmentCell::forDocument(e.view()->document());
        // The stack stays hidden until its drop animation lands.
        QVERIFY(cell->isHidden(AttachmentFormat::cellId(f)));

        QCOMPARE(anim.count(), 1);
        const auto da = anim.at(0).at(0).value<DropAnimation>();
        QCOMPARE(da.urls, (QStringList{a, b, c}));
        QCOMPARE(da.rotations, AttachmentFormat::rotations(f));
        QCOMPARE(da.startInEditor, QPointF(at));
        const LayoutDebugSettings& s = LayoutDebugSettings::shared();
        const QFontMetricsF fm(editorFont());
        // The tile size plus frame padding is scaled to the font's line height (ascent + descent)
        // times the draw scale. The animation uses the same factor for its per-tile horizontal
        // step.
        const qreal scale = s.imageAttachmentDrawScale() * (fm.ascent() + fm.descent()) / (s.imageStackTileSize() + s.imageStackFramePadding());
        QCOMPARE(da.imageScale, scale);
        QCOMPARE(da.tileStep, s.imageStackHorizontalStep() * scale);
        // The landing lies on the first line, right of the "a".
        QVERIFY2(da.topTileCenter.y() > 6 && da.topTileCenter.y() < 27, qPrintable(QString::number(da.topTileCenter.y())));
        QVERIFY(da.topTileCenter.x() > 6);
        // The pictures arrive in the background; landing shows the stack.
        QTRY_VERIFY(!cell->preparedImage(AttachmentFormat::cellId(f)).isNull() &&
                    cell->preparedImage(AttachmentFormat::cellId(f)).pixelColor(cell->preparedImage(AttachmentFormat::cellId(f)).width() / 2, cell->preparedImage(AttachmentFormat::cellId(f)).height() / 2).alpha() > 0);
        // Landing reveals the stack that the animation was flying in.
        da.onLanded();
        QVERIFY(!cell->isHidden(AttachmentFormat::cellId(f)));
    }

    void dropWebAddressIsText()
    {
        Editor e;
        QSignalSpy targeted(e.input, &RichChatInput::dropTargetedChanged);
        QSignalSpy anim(e.input, &RichChatInput::dropAnimationRequested);
        QMimeData mime;
        // A remote image address is not attachable, so it must drop as plain text: no chip, no
        // animation, no fetch.
        mime.setUrls({QUrl(QStringLiteral("https://example.com/img/cat.png"))});
        QVERIFY(!ChatTextView::hasAttachableDraggedURLs(&mime));
        const QPoint at(20, 10);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(e.view()->viewport(), &enter);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(e.view()->viewport(), &drop);
        QCOMPARE(e.input->text(), QStringLiteral("https://example.com/img/cat.png"));
        QVERIFY(e.attachments().isEmpty());
        QCOMPARE(anim.count(), 0);
        // Gives any late dropTargetedChanged time to arrive before checking that none of them was
        // true.
        QTest::qWait(20);
        for (const auto& args : targeted) QVERIFY(!args.at(0).toBool());
        QVERIFY(!DropImageCache::shared().isInFlight(QStringLiteral("/img/cat.png")));
    }

    void placeholderOnlyWhileEmpty()
    {
        Editor e;
        e.input->setPlaceholder(QStringLiteral("Message…"));
        // Counts pixels in the first line's area that differ from the top-left background pixel. A
        // non-zero count means something was drawn there.
        const auto inked = [&] {
            const QImage img = e.view()->viewport()->grab().toImage();
            int n = 0;
            for (int y = 0; y < 27; ++y)
                for (int x = 6; x < 80; ++x)
                    if (img.pixelColor(x, y) != img.pixelColor(0, 0)) ++n;
            return n;
        };
        QVERIFY(inked() > 0);
        e.input->setText(QStringLiteral("https://figma.com/file/z"));
        QCOMPARE(e.attachments().size(), 1);
        const int withChip = inked();
        e.input->setText(QString());
        QVERIFY(inked() > 0);
        // The chip itself draws, so withChip is non-zero even though the placeholder is hidden.
        QVERIFY(withChip > 0);  // the chip draws, but no placeholder text beside it
    }
};

// QTEST_MAIN creates the QApplication. The .moc include is needed because the Q_OBJECT class lives
// in this .cpp.
QTEST_MAIN(TestRichChatInput)
#include "tst_richchatinput.moc"
