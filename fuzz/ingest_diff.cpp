// The diff of an ingest proposal, split into files with a bound on what is
// kept, as git's output is read. Input: a seed byte (the bounds and the cut
// points), then the diff text.

#include "FuzzSupport.h"

#include "assistant/IngestDiffReader.h"

#include <QStringList>

#include <limits>

namespace {

// The files without a bound, the plain way: the text split at line feeds.
QList<IngestFileDiff> reference(const QByteArray& input)
{
    QList<IngestFileDiff> out;
    QString text = QString::fromUtf8(input);
    if (text.endsWith(u'\n')) text.chop(1);
    IngestFileDiff current;
    QStringList lines;
    const auto close = [&] {
        if (current.path.isEmpty()) return;
        current.diff = lines.join(u'\n');
        out.append(current);
    };
    for (const QString& line : text.split(u'\n')) {
        if (line.startsWith(QLatin1String("diff --git "))) {
            close();
            const qsizetype b = line.lastIndexOf(QLatin1String(" b/"));
            current = IngestFileDiff{b < 0 ? line : line.mid(b + 3), QStringLiteral("modified"), QString()};
            lines = QStringList{line};
            continue;
        }
        if (line.startsWith(QLatin1String("new file")))
            current.status = QStringLiteral("added");
        else if (line.startsWith(QLatin1String("deleted file")))
            current.status = QStringLiteral("deleted");
        lines << line;
    }
    close();
    return out;
}

// Its lines before the first hunk or binary marker.
QString headerOf(const QString& diff)
{
    QStringList kept;
    const QStringList lines = diff.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& l = lines[i];
        if (i > 0
            && (l.startsWith(QLatin1String("@@")) || l.startsWith(QLatin1String("Binary files "))
                || l.startsWith(QLatin1String("GIT binary patch"))))
            break;
        kept << l;
    }
    return kept.join(u'\n');
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t seed = data[0];
    const QByteArray input = FuzzSupport::bytes(data + 1, size - 1);
    const qsizetype fileBound = 8 + seed * 4;
    const qsizetype totalBound = fileBound * (1 + seed % 5);

    IngestDiffReader reader(fileBound, totalBound);
    reader.feed(input);
    const QList<IngestFileDiff> whole = reader.finish();
    FuzzSupport::forEachPiece(input, seed, [&](const QByteArray& piece) { reader.feed(piece); });
    FUZZ_CHECK(reader.finish() == whole, "split feed differs from whole feed");

    constexpr qsizetype unbounded = std::numeric_limits<qsizetype>::max() / 4;
    IngestDiffReader all(unbounded, unbounded);
    all.feed(input);
    const QList<IngestFileDiff> full = all.finish();
    FUZZ_CHECK(full == reference(input), "without a bound the files differ from the text split at line feeds");

    // Every file is there with its path and status, whole or as its header
    // lines and a note; what is kept whole stays within the bounds, and
    // once a file is cut for the total, every later one is too.
    FUZZ_CHECK(whole.size() == full.size(), "a file was lost");
    const bool valid = input.isValidUtf8();
    qsizetype kept = 0;
    bool overTotal = false;
    for (qsizetype i = 0; i < whole.size(); ++i) {
        FUZZ_CHECK(whole[i].path == full[i].path && whole[i].status == full[i].status, "path or status changed");
        if (whole[i].diff == full[i].diff) {
            const qsizetype bytes = full[i].diff.toUtf8().size();
            FUZZ_CHECK(!overTotal, "a file after the total was passed is whole");
            if (valid) FUZZ_CHECK(bytes <= fileBound && kept + bytes <= totalBound, "a whole file passes a bound");
            kept += bytes;
            continue;
        }
        const QString note = whole[i].diff.section(u'\n', -1);
        FUZZ_CHECK(note.startsWith(QLatin1String("(not shown: ")), "a cut file has no note");
        const QString header = headerOf(full[i].diff);
        if (header.toUtf8().size() <= std::max<qsizetype>(fileBound, 64 << 10))
            FUZZ_CHECK(whole[i].diff.chopped(note.size() + 1) == header, "a cut file keeps other than its header lines");
        if (valid && full[i].diff.toUtf8().size() <= fileBound) overTotal = true;
    }

    FuzzSupport::checkLinearCost(input, [&](const QByteArray& b) {
        IngestDiffReader r(fileBound, totalBound);
        r.feed(b);
        r.finish();
    }, "IngestDiffReader", 16);
    return 0;
}
