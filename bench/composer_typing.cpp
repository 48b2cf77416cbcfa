// Typing into the prompt editor: 500 synthesized keystrokes into a
// 2,000-line draft holding 20 chips and 10 stacks, and into a draft of one
// pasted 100,000-character line full of "/". Prints the 95th-percentile time
// from key press to the end of change handling (the three absorbing passes,
// the writer and the height) for the editor and for a plain QTextEdit holding
// the same document. Goal: ours / plain at most 3, and under 8 ms.
#include "composer/RichChatInput.h"
#include "composer/RichMessageText.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include <algorithm>
#include <cstdio>

namespace {

QFont editorFont()
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(11);
    return f;
}

QString longDraft(const QStringList& pictures)
{
    QString out;
    int chips = 0, stacks = 0;
    for (int line = 0; line < 2000; ++line) {
        out += QStringLiteral("line %1 of the draft with a few plain words to type over").arg(line);
        if (line % 100 == 5 && chips < 20) {
            out += chips % 2 ? QStringLiteral(" https://github.com/corvanta/app/pull/%1").arg(chips)
                             : QStringLiteral(" https://www.figma.com/file/AbC%1/Design").arg(chips);
            ++chips;
            out += QStringLiteral(" https://github.com/corvanta/app/issues/%1").arg(chips++);
        }
        if (line % 200 == 50 && stacks < 10) out += u' ' + pictures[stacks++ % pictures.size()] + QStringLiteral(" then");
        out += u'\n';
    }
    out.chop(1);
    return out;
}

QString slashLine()
{
    QString out;
    out.reserve(100000);
    while (out.size() < 100000) out += QStringLiteral("a/");
    return out;
}

double percentile95(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[std::min<qsizetype>(v.size() - 1, qsizetype(v.size() * 0.95))];
}

// 500 keystrokes at the caret: letters with a space every eighth key.
QList<double> type(QTextEdit* view)
{
    QList<double> samples;
    QElapsedTimer t;
    for (int i = 0; i < 500; ++i) {
        const char key = i % 8 == 7 ? ' ' : char('a' + i % 26);
        t.start();
        QTest::keyClick(view, key);
        samples << t.nsecsElapsed() / 1e6;
    }
    return samples;
}

void placeCaret(QTextEdit* view, bool middle)
{
    QTextCursor c = view->textCursor();
    if (middle) c.setPosition(view->document()->findBlockByNumber(view->document()->blockCount() / 2).position() + 10);
    else c.movePosition(QTextCursor::End);
    view->setTextCursor(c);
}

void run(const char* name, const QString& draft, bool middle)
{
    QWidget oursHost, plainHost;
    oursHost.resize(700, 160);
    plainHost.resize(700, 160);
    auto* ours = new RichChatInput(draft, editorFont(), Qt::black, &oursHost);
    ours->textView()->setGeometry(0, 0, 680, 140);
    QString sink;
    QObject::connect(ours, &RichChatInput::textEdited, [&sink](const QString& s) { sink = s; });
    auto* plain = new QTextEdit(&plainHost);
    plain->setGeometry(0, 0, 680, 140);
    plain->setAcceptRichText(false);
    plain->setFont(editorFont());
    {
        QTextCursor c(plain->document());
        insertAttributedDraft(c, draft, editorFont(), Qt::black, false);
    }
    oursHost.show();
    plainHost.show();
    QApplication::processEvents();
    placeCaret(ours->textView(), middle);
    placeCaret(plain, middle);
    const double a = percentile95(type(ours->textView()));
    const double b = percentile95(type(plain));
    std::printf("%s\n  ours  p95: %.3f ms\n  plain p95: %.3f ms\n  ratio: %.2f (ours / plain)  goal: <= 3 and < 8 ms\n", name, a, b,
                b > 0 ? a / b : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    QStringList pictures;
    for (int i = 0; i < 4; ++i) {
        QImage img(64, 48, QImage::Format_ARGB32);
        img.fill(QColor::fromHsv(i * 80, 200, 220));
        const QString path = dir.path() + QStringLiteral("/p%1.png").arg(i);
        img.save(path);
        pictures << path;
    }
    run("2,000-line draft, 20 chips, 10 stacks (typing mid-draft)", longDraft(pictures), true);
    run("one pasted 100,000-character line full of \"/\" (typing at its end)", slashLine(), false);
    return 0;
}
