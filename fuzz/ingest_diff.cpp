// The diff of an ingest proposal, split into files with bounds on what is
// kept, as git's output is read. Input: a seed byte (the bounds and the cut
// points), then the diff text.

#include "FuzzSupport.h"

#include "assistant/ivra/IngestDiffReader.h"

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
    const qsizetype headerBound = 16 + (seed % 11) * 24;

    IngestDiffReader reader(fileBound, totalBound, headerBound);
    reader.feed(input);
    const QList<IngestFileDiff> whole = reader.finish();
    FuzzSupport::forEachPiece(input, seed, [&](const QByteArray& piece) { reader.feed(piece); });
    FUZZ_CHECK(reader.finish() == whole, "split feed differs from whole feed");

    constexpr qsizetype unbounded = std::numeric_limits<qsizetype>::max() / 4;
    IngestDiffReader all(unbounded, unbounded, unbounded);
    all.feed(input);
    const QList<IngestFileDiff> full = all.finish();
    FUZZ_CHECK(full == reference(input), "without a bound the files differ from the text split at line feeds");

    // Every file is there with its status, and its path while its first
    // line fits the larger of the header bound and 64 KiB; each is whole,
    // its header lines and a note, or the note alone. What is kept stays
    // within the bounds, as a frame counts it; once a file that fits its own
    // bounds is not whole, no later one is, and once one is listed alone for
    // the total, every later one is.
    FUZZ_CHECK(whole.size() == full.size(), "a file was lost");
    const bool valid = input.isValidUtf8();
    qsizetype kept = 0;
    bool onlyHeaders = false;
    bool onlyListed = false;
    for (qsizetype i = 0; i < whole.size(); ++i) {
        FUZZ_CHECK(whole[i].status == full[i].status, "status changed");
        const QString header = headerOf(full[i].diff);
        const qsizetype headerBytes = header.toUtf8().size();
        if (full[i].diff.section(u'\n', 0, 0).toUtf8().size() <= std::max<qsizetype>(headerBound, 64 << 10))
            FUZZ_CHECK(whole[i].path == full[i].path, "path changed");
        const bool fitsOwn = valid && full[i].diff.toUtf8().size() <= fileBound && headerBytes <= headerBound;
        if (whole[i].diff == full[i].diff) {
            FUZZ_CHECK(!onlyHeaders && !onlyListed, "a file is whole after an earlier one was cut for the total");
            if (valid) FUZZ_CHECK(full[i].diff.toUtf8().size() <= fileBound && headerBytes <= headerBound, "a whole file passes a bound");
            kept += IngestDiffReader::frameCost(whole[i].diff);
            continue;
        }
        const QString note = whole[i].diff.section(u'\n', -1);
        FUZZ_CHECK(note.startsWith(QLatin1String("(not shown: ")), "a cut file has no note");
        if (fitsOwn) onlyHeaders = true;
        if (whole[i].diff == note) {
            if (valid && headerBytes <= headerBound) onlyListed = true;
            continue;
        }
        FUZZ_CHECK(!onlyListed, "a file keeps its header after an earlier one was listed alone for the total");
        FUZZ_CHECK(whole[i].diff.chopped(note.size() + 1) == header, "a cut file keeps other than its header lines");
        if (valid) FUZZ_CHECK(headerBytes <= headerBound, "a kept header passes its bound");
        kept += IngestDiffReader::frameCost(whole[i].diff);
    }
    FUZZ_CHECK(kept <= totalBound, "what is kept passes the total");

    FuzzSupport::checkLinearCost(input, [&](const QByteArray& b) {
        IngestDiffReader r(fileBound, totalBound, headerBound);
        r.feed(b);
        r.finish();
    }, "IngestDiffReader", 16);
    return 0;
}
