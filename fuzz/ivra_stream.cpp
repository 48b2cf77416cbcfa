// The assistant's reading of the claude program's stream-json output: the
// hold on the answer's first line (reaction marker or not), citations and
// the result.
//
// Input: a seed byte, then the answer text, a NUL, and raw output lines.

#include "FuzzSupport.h"

#include "platform/GraphemeCounter.h"
#include "platform/Graphemes.h"
#include "assistant/jobs/IvraStreamParser.h"
#include "platform/CommandRunner.h"
#include "platform/StreamingProcess.h"

#include <QList>

namespace {

// A text delta line as the program writes it.
QString deltaLine(const QString& text)
{
    QString line = QStringLiteral(
        "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"");
    line.reserve(line.size() + text.size() + 8);
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\') {
            line += u'\\';
            line += c;
        } else if (c.unicode() < 0x20) {
            line += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar(u'0'));
        } else {
            line += c;
        }
    }
    line += QStringLiteral("\"}}}");
    return line;
}

const QString kResult = QStringLiteral("{\"type\":\"result\"}");

// Deltas of 1 .. 32 code units drawn from the seed, never cutting a
// surrogate pair.
QList<QString> deltasOf(const QString& text, uint8_t seed)
{
    QList<QString> out;
    qsizetype at = 0;
    for (int turn = 0; at < text.size(); ++turn) {
        qsizetype n = std::min<qsizetype>(text.size() - at, 1 + (seed + turn * 7) % 32);
        if (at + n < text.size() && text.at(at + n).isLowSurrogate()) ++n;
        out.append(text.mid(at, n));
        at += n;
    }
    return out;
}

struct Shown {
    QList<QString> chunks;
    QString all;
    std::optional<QString> reaction;
};

Shown feed(const QList<QString>& deltas)
{
    IvraStreamParser p(QStringLiteral("/vault"));
    Shown s;
    const auto take = [&](const IvraStreamParser::Output& out) {
        if (!out.text) return;
        FUZZ_CHECK(!out.text->isEmpty(), "empty text shown");
        s.chunks.append(*out.text);
        s.all += *out.text;
    };
    for (const QString& d : deltas) {
        take(p.consume(deltaLine(d)));
        FUZZ_CHECK(!p.buffering || p.pending.size() <= IvraStreamParser::kHeldCodeUnitLimit, "held text over the bound");
        FUZZ_CHECK(!p.buffering || !p.pending.contains(u'\n'), "a newline held");
    }
    take(p.consume(kResult));
    FUZZ_CHECK(!p.buffering && p.pending.isEmpty(), "text held after the result");
    s.reaction = p.ivraReaction;
    return s;
}

// The answer given whole and in deltas: the same, unless the deltas let the
// held first line go early (41 characters, or the bound, before its
// newline); then it is shown exactly as written, nothing dropped or trimmed.
void checkAnswer(const QString& answer, uint8_t seed)
{
    if (answer.isEmpty()) return;
    const QList<QString> deltas = deltasOf(answer, seed);
    const Shown whole = feed({answer});
    const Shown split = feed(deltas);

    qsizetype early = -1;
    qsizetype at = 0;
    for (const QString& d : deltas) {
        if (d.contains(u'\n')) break;
        at += d.size();
        if (at > IvraStreamParser::kHeldCodeUnitLimit
            || Graphemes::count(QStringView(answer).left(at).toString()) >= IvraStreamParser::kHeldClusterLimit) {
            early = at;
            break;
        }
    }
    if (early < 0) {
        FUZZ_CHECK(split.all == whole.all, "split feed shows other text than the whole");
        FUZZ_CHECK(split.reaction == whole.reaction, "split feed finds another reaction");
    } else {
        FUZZ_CHECK(!split.chunks.isEmpty() && split.chunks.first() == answer.left(early), "first line let go elsewhere");
        FUZZ_CHECK(split.all == answer, "text let go early is not the answer as written");
        FUZZ_CHECK(!split.reaction, "reaction after the first line was let go");
    }

    // The running count agrees with a count of the whole at every cut.
    GraphemeCounter counter;
    QString sofar;
    for (const QString& d : deltas) {
        sofar += d;
        if (sofar.size() > 2 * IvraStreamParser::kHeldCodeUnitLimit) break;
        FUZZ_CHECK(counter.update(sofar) == Graphemes::count(sofar), "running grapheme count");
    }
}

// Raw lines, whatever they hold: citations are unique and reported once,
// and the same lines read in pieces give the same outputs.
void checkLines(const QByteArray& raw, uint8_t seed)
{
    const auto run = [](const QList<QString>& lines) {
        IvraStreamParser p(QStringLiteral("/vault/"));
        QStringList reported;
        QString shown;
        for (const QString& line : lines) {
            const auto out = p.consume(line);
            reported += out.citations;
            if (out.text) shown += *out.text + u'\x1f';
            FUZZ_CHECK(!p.buffering || p.pending.size() <= IvraStreamParser::kHeldCodeUnitLimit, "held text over the bound");
        }
        FUZZ_CHECK(reported == p.citations, "citations reported other than kept");
        FUZZ_CHECK(qsizetype(p.citationSet.size()) == p.citations.size(), "a citation twice");
        return std::pair{shown, p.citations};
    };
    QList<QString> whole;
    QList<QString> split;
    {
        LineBuffer b([&](const QString& l) { whole.append(l); });
        b.append(raw);
        b.flush();
    }
    {
        LineBuffer b([&](const QString& l) { split.append(l); });
        FuzzSupport::forEachPiece(raw, seed, [&](const QByteArray& piece) { b.append(piece); });
        b.flush();
    }
    FUZZ_CHECK(split == whole, "lines differ when read in pieces");
    const auto a = run(whole);
    const auto b = run(split);
    FUZZ_CHECK(a == b, "outputs differ when read in pieces");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t seed = data[0];
    const QByteArray input = FuzzSupport::bytes(data + 1, size - 1);
    const qsizetype nul = input.indexOf('\0');
    const QByteArray answerBytes = nul < 0 ? input : input.left(nul);
    const QByteArray lines = nul < 0 ? QByteArray() : input.mid(nul + 1);

    checkAnswer(CommandRunner::decodeRepairing(answerBytes), seed);
    checkLines(lines, seed);

    // Reading stays linear, whatever the answer: the answer repeated, in
    // deltas of 64 code units. (That the held text stays bounded, which is
    // what kept the first-line hold from growing without end, is checked on
    // every delta above; the recount of a held line is cheap beside reading
    // a line, so time alone shows it only at sizes too large to fuzz.)
    FuzzSupport::checkLinearCost(
        answerBytes,
        [](const QByteArray& text) {
            IvraStreamParser p(QStringLiteral("/vault"));
            const QString answer = CommandRunner::decodeRepairing(text);
            for (qsizetype at = 0; at < answer.size();) {
                qsizetype n = std::min<qsizetype>(64, answer.size() - at);
                if (at + n < answer.size() && answer.at(at + n).isLowSurrogate()) ++n;
                p.consume(deltaLine(answer.mid(at, n)));
                at += n;
            }
            p.consume(kResult);
        },
        "IvraStreamParser", 8);
    return 0;
}
