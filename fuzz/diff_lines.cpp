// The rows of a tool call's file change: the old text's lines in red, then the
// new text's in green. Input: the old text, a NUL byte, the new text (no NUL:
// no old text).

#include "FuzzSupport.h"

#include "transcript/CardRules.h"

namespace {

const QString removedPrefix = QStringLiteral("- ");
const QString addedPrefix = QStringLiteral("+ ");

// One row per line feed and one more; a carriage return ending a line is left out.
void checkSide(const QString& text, const QList<DiffRow>& rows, const QString& prefix, const QColor& color)
{
    const QStringList lines = text.split(u'\n');
    FUZZ_CHECK(rows.size() == lines.size(), "not one row per line");
    for (qsizetype i = 0; i < rows.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(u'\r')) line.chop(1);
        FUZZ_CHECK(rows[i].id == i, "row ids not numbered from 0");
        FUZZ_CHECK(rows[i].color == color, "row colour");
        FUZZ_CHECK(rows[i].text == prefix + line, "row is not its prefix and its line");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const qsizetype nul = input.indexOf('\0');
    const QString oldText = nul < 0 ? QString() : QString::fromUtf8(input.first(nul));
    const QString newText = QString::fromUtf8(nul < 0 ? input : input.sliced(nul + 1));
    const QColor red(217, 82, 82), green(77, 179, 102);

    const QList<DiffRow> removed = diffLines(oldText, removedPrefix, red);
    const QList<DiffRow> added = diffLines(newText, addedPrefix, green);
    checkSide(oldText, removed, removedPrefix, red);
    checkSide(newText, added, addedPrefix, green);

    // The removed rows give the old text back and the added rows the new one,
    // but for carriage returns before line feeds.
    const auto text = [](const QList<DiffRow>& rows) {
        QStringList lines;
        for (const DiffRow& r : rows) lines << r.text.sliced(2);
        return lines.join(u'\n');
    };
    const auto withoutCr = [](QString s) {
        s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        if (s.endsWith(u'\r')) s.chop(1);
        return s;
    };
    FUZZ_CHECK(text(removed) == withoutCr(oldText), "removed rows do not give the old text");
    FUZZ_CHECK(text(added) == withoutCr(newText), "added rows do not give the new text");

    FuzzSupport::checkLinearCost(input, [&](const QByteArray& b) { diffLines(QString::fromUtf8(b), addedPrefix, green); },
                                 "diffLines", 16);
    return 0;
}
