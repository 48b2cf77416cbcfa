// A diff as git prints it, shown in the changes panel's diff view: indexed
// into lines, then painted offscreen at the top, the middle and the end, to
// the far right, and with a selection across lines.

#include "FuzzSupport.h"

#include "shell/UnifiedDiffText.h"

#include <QImage>
#include <QScrollBar>

namespace {

// Created once in LLVMFuzzerInitialize and kept for every input, so each run's setDiff replaces
// the previous diff on the same widget; the cost lambda below captures nothing and reaches it only
// through this global.
UnifiedDiffText* view = nullptr;
// One canvas of the widget's 220 by 120 size, allocated once and painted into by every frame.
QImage image;

void paint(UnifiedDiffText& target, QImage& into)
{
    // Cleared first because the same image is reused, so nothing from an earlier frame or input
    // remains under the new one.
    into.fill(Qt::transparent);
    target.render(&into);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const QString dejaVu = QStringLiteral("/usr/share/fonts/truetype/dejavu/");
    FuzzSupport::ensureGuiApplication({dejaVu + QStringLiteral("DejaVuSansMono.ttf"),
                                       dejaVu + QStringLiteral("DejaVuSans.ttf"),
                                       QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf")});
    view = new UnifiedDiffText;
    view->resize(220, 120);
    image = QImage(220, 120, QImage::Format_ARGB32_Premultiplied);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const QString text = QString::fromUtf8(input);

    const QList<qsizetype> starts = UnifiedDiffText::lineStarts(text);
    // The list ends with a sentinel one past the text's end, as if a final line feed followed: for
    // "a\nb" (size 3), {0, 2, 4} passes these checks.
    FUZZ_CHECK(starts.size() >= 2 && starts.first() == 0 && starts.last() == text.size() + 1, "line starts bounds");
    for (qsizetype i = 1; i + 1 < starts.size(); ++i)
        FUZZ_CHECK(starts[i] > starts[i - 1] && text.at(starts[i] - 1) == u'\n', "a line starts after a line feed");

    view->setDiff(text);
    const QStringList lines = UnifiedDiffText::splitLines(text);
    FUZZ_CHECK(view->lineCount() == lines.size(), "not one line per piece of the split");
    for (qsizetype i = 0; i < lines.size(); ++i)
        FUZZ_CHECK(view->line(i) == lines[i], "a line differs from its piece of the split");
    view->selectAll();
    FUZZ_CHECK(view->selectedText() == lines.join(u'\n'), "everything selected is not the lines joined");

    QScrollBar* v = view->verticalScrollBar();
    QScrollBar* h = view->horizontalScrollBar();
    // Selects from a third of the way down, column 1, to the last line, column 3; with a single
    // line this is {0, 1} to {0, 3}.
    view->select({view->lineCount() / 3, 1}, {view->lineCount() - 1, 3});
    for (int at : {0, v->maximum() / 2, v->maximum()}) {
        v->setValue(at);
        h->setValue(0);
        paint(*view, image);
        // 120 is the widget height, and two extra lines allow for partly visible ones at the top
        // and bottom; with a line height of 15, at most 10 lines may be painted.
        FUZZ_CHECK(view->paintedLineCount() <= 120 / view->lineHeight() + 2, "painted more lines than are in view");
        FUZZ_CHECK(at != 0 || lines.first().isEmpty() || view->paintedLineCount() > 0, "the first line is not painted");
        h->setValue(h->maximum());
        paint(*view, image);
        // The widget's centre, taken after scrolling fully right, must still map to an existing
        // line and a column no further than its end.
        const UnifiedDiffText::Position p = view->positionAt(QPoint(110, 60));
        FUZZ_CHECK(p.line >= 0 && p.line < view->lineCount() && p.column >= 0
                       && p.column <= view->line(p.line).size(),
                   "a point maps outside the text");
    }

    // Showing a diff: indexing it, then a frame at its far end.
    FuzzSupport::checkLinearCost(
        input,
        [](const QByteArray& b) {
            // Each input in the linear-cost check is shown by setDiff, then painted scrolled to
            // the bottom.
            view->setDiff(QString::fromUtf8(b));
            view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
            paint(*view, image);
        },
        "UnifiedDiffText::setDiff", 8);
    return 0;
}
