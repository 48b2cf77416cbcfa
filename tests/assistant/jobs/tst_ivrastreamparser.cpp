/*
 * Tests a parser that reads a stream of JSON lines (streamed text deltas, whole assistant messages
 * and a final result) and returns, per line, the text to show and the new citations, while keeping
 * a reaction marker and a success flag on the parser. Its first line of text is held until a
 * newline, 41 grapheme clusters or a code-unit bound, so that a leading [[react:...]] marker can
 * be removed. The helpers build the JSON lines, cut text into deltas and keep a plain recounting
 * copy of the hold as a reference. Thread CPU time and heap use check that long held lines stay
 * linear and small.
 */
#include "platform/GraphemeCounter.h"
#include "platform/Graphemes.h"
#include "assistant/jobs/IvraStreamParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <ctime>
#include <malloc.h>

namespace {

// One compact stream_event line carrying a text_delta; the text goes in as given, so an empty
// string makes a delta the parser treats as nothing.
QString delta(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{
        {"type", "stream_event"},
        {"event", QJsonObject{{"type", "content_block_delta"},
                              {"delta", QJsonObject{{"type", "text_delta"}, {"text", text}}}}}}).toJson(QJsonDocument::Compact));
}

// One whole assistant message: a text block only when text is non-empty, then one Read tool_use
// per path, and an id only when one is given. Lines without an id each count as a message of their
// own.
QString message(const QString& text, const QStringList& reads = {}, const QString& id = {})
{
    QJsonArray content;
    if (!text.isEmpty()) content.append(QJsonObject{{"type", "text"}, {"text", text}});
    for (const QString& r : reads)
        content.append(QJsonObject{{"type", "tool_use"}, {"name", "Read"}, {"input", QJsonObject{{"file_path", r}}}});
    QJsonObject m{{"content", content}};
    if (!id.isEmpty()) m.insert("id", id);
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", "assistant"}, {"message", m}}).toJson(QJsonDocument::Compact));
}

// The start of a streamed message, as partial messages announce it.
QString messageStart(const QString& id)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{
        {"type", "stream_event"},
        {"event", QJsonObject{{"type", "message_start"}, {"message", QJsonObject{{"id", id}, {"role", "assistant"}}}}}})
                                 .toJson(QJsonDocument::Compact));
}

// A successful result; in the text rows it ends the stream, which is where a still-held first line
// is released.
const QString kResult = QStringLiteral("{\"type\":\"result\",\"is_error\":false}");

// The text cut into pieces of about `size` code units, never inside a
// surrogate pair (a delta is a string of whole characters).
QStringList pieces(const QString& text, qsizetype size)
{
    QStringList out;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype n = std::min(size, text.size() - at);
        // A cut that would leave a low surrogate at the start of the next piece moves one unit
        // later, so a piece can be size + 1: "a" plus one surrogate-pair emoji (3 units) with size
        // 2 gives n = 3, one piece. Grapheme clusters can still be split, which the tests rely on.
        if (at + n < text.size() && text.at(at + n).isLowSurrogate()) ++n;
        out << text.mid(at, n);
        at += n;
    }
    return out;
}

// The first-line hold as it was first built: every delta recounts the whole
// held text. Equal results on ordinary text are what the incremental count
// must keep.
struct RecountingHold {
    // True until the first line is decided; after that every delta passes through untouched.
    bool buffering = true;
    QString pending;
    // Set only by takeMarker, so it stays empty when no marker is found.
    std::optional<QString> reaction;

    // White space trimmed, line breaks kept.
    static QString trimSpaces(const QString& s)
    {
        // Characters that isSpace counts as white space but that end a line; trimming stops at
        // them, so a line break is never trimmed away.
        const auto lineBreak = [](QChar c) {
            return c == u'\n' || c == u'\r' || c == QChar(0x0B) || c == QChar(0x0C) || c == QChar(0x85)
                || c == QChar(0x2028) || c == QChar(0x2029);
        };
        qsizetype b = 0;
        qsizetype e = s.size();
        while (b < e && s.at(b).isSpace() && !lineBreak(s.at(b))) ++b;
        while (e > b && s.at(e - 1).isSpace() && !lineBreak(s.at(e - 1))) --e;
        return s.mid(b, e - b);
    }
    bool takeMarker(const QString& line)
    {
        // The marker must fill the whole (trimmed) line; the reaction is its inside, trimmed, so
        // "[[react:]]" gives an empty reaction and "[[react: X ]]" gives "X".
        if (!line.startsWith("[[react:") || !line.endsWith("]]") || line.size() < 10) return false;
        reaction = trimSpaces(line.mid(8, line.size() - 10));
        return true;
    }
    std::optional<QString> process(const QString& text)
    {
        if (!buffering) return text;
        pending += text;
        // Each delta recounts the whole held text; this cost is what the parser's incremental
        // count avoids.
        const qsizetype nl = pending.indexOf(u'\n');
        if (nl < 0) {
            // Under 41 clusters with no newline the text stays held; the 41st cluster releases all
            // of it untrimmed, e.g. 40 'x' held, then "y" releases 41 characters.
            if (Graphemes::count(pending) < 41) return std::nullopt;
            buffering = false;
            return std::exchange(pending, QString());
        }
        // A newline ends the hold for good, so a marker on any later line is plain text.
        buffering = false;
        const QString all = std::exchange(pending, QString());
        const QString first = trimSpaces(all.left(nl));
        const QString rest = all.mid(nl + 1);
        // A marker line is dropped with its newline: "[[react:X]]\nHello" gives "Hello", and a
        // marker with nothing after it gives no text.
        if (takeMarker(first)) return rest.isEmpty() ? std::nullopt : std::optional<QString>(rest);
        // The first line comes back with spaces trimmed: "  Hi  \nthere" gives "Hi\nthere".
        return first + u'\n' + rest;
    }
    std::optional<QString> flush()
    {
        // Called at the result: text still held is released untrimmed, unless it is empty or is
        // only a marker, which sets the reaction instead.
        if (!buffering) return std::nullopt;
        buffering = false;
        const QString held = std::exchange(pending, QString());
        if (held.isEmpty() || takeMarker(trimSpaces(held))) return std::nullopt;
        return held;
    }
};

// CPU time of the calling thread only, so time spent waiting is not counted in the timing check.
qint64 threadCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Seconds and nanoseconds folded into one nanosecond count.
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Heap bytes in use; 0 where the allocator does not say (sanitizer builds),
// and the memory check is then skipped.
qint64 heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return 0;
#else
    const struct mallinfo2 m = ::mallinfo2();
    // glibc's bytes in allocated ordinary chunks plus bytes in mmapped blocks.
    return qint64(m.uordblks + m.hblkhd);
#endif
}

} // namespace

using Outputs = QList<QVariant>; // one entry per line: the text, or an invalid QVariant for none

// Each private slot is a test; a slot ending in _data supplies the rows for the slot of the same
// name.
class TestIvraStreamParser : public QObject {
    Q_OBJECT

private slots:
    void text_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<Outputs>("texts");
        QTest::addColumn<QVariant>("reaction");
        // An invalid QVariant in texts or reaction means the parser must give nothing there.
        const QVariant none;
        const QString forty(40, u'x');
        QTest::newRow("marker then answer") << QStringList{delta("[[react:👍]]\nHello")} << Outputs{"Hello"} << QVariant("👍");
        QTest::newRow("held until newline") << QStringList{delta("Hel"), delta("lo\nworld")} << Outputs{none, "Hello\nworld"} << none;
        // Once 41 characters are released the hold is over, so the later marker is shown as text
        // and no reaction is set.
        QTest::newRow("40 held, then released at 41")
            << QStringList{delta(forty), delta("y"), delta("\n[[react:🎯]]\n")}
            << Outputs{none, forty + "y", "\n[[react:🎯]]\n"} << none;
        QTest::newRow("41 at once") << QStringList{delta(forty + "y")} << Outputs{forty + "y"} << none;
        // The count is in grapheme clusters: 40 repeats are held though they are far more than 41
        // code units, and the 41st releases them.
        QTest::newRow("41 emoji clusters") << QStringList{delta(QString("👍🏽").repeated(40)), delta("👍🏽")}
                                           << Outputs{none, QString("👍🏽").repeated(41)} << none;
        // The first delta has a newline, so the hold ends at once and a marker in a later delta of
        // the same message stays text.
        QTest::newRow("marker later in the same message is text")
            << QStringList{delta("Let me look.\n"), delta("[[react:👍]]\nok"), kResult}
            << Outputs{"Let me look.\n", "[[react:👍]]\nok", none} << none;
        // A sentence before the first tool call is a message of its own; the
        // answer after the call begins with the marker.
        const QString before = QStringLiteral("Let me check your notes.");
        const QString answer = QStringLiteral("Ann Archer is the finance lead.");
        // The first message's text is still held when the tool call arrives; the new id of the
        // next message releases it with a blank line before the answer, and that message's marker
        // is removed and gives the reaction.
        QTest::newRow("marker in the second message")
            << QStringList{message(before, {}, "m1"), message({}, {"/v/people/ann.md"}, "m1"),
                           message("[[react:👍]]\n" + answer, {}, "m2"), kResult}
            << Outputs{none, none, before + "\n\n" + answer, none} << QVariant("👍");
        // Deltas carry the text, so the whole messages that follow show nothing more; the start of
        // m2 releases the held sentence, and the answer delta comes after a blank line.
        QTest::newRow("marker in the second streamed message")
            << QStringList{messageStart("m1"), delta(before), message(before, {}, "m1"),
                           message({}, {"/v/people/ann.md"}, "m1"), messageStart("m2"), delta("[[react:👍]]\n"),
                           delta(answer), message("[[react:👍]]\n" + answer, {}, "m2"), kResult}
            << Outputs{none, none, none, none, before, none, "\n\n" + answer, none, none} << QVariant("👍");
        // A marker opening a later message is removed too, but the reaction stays the first one
        // found.
        QTest::newRow("markers in both messages: the first counts, both go")
            << QStringList{message("[[react:🎯]]\nLooking.", {}, "m1"), message("[[react:👍]]\n" + answer, {}, "m2"), kResult}
            << Outputs{"Looking.", "\n\n" + answer, none} << QVariant("🎯");
        // Nothing was shown before the answer, so no separator comes first; the short answer is
        // released only at the result.
        QTest::newRow("a message of only a marker adds no blank line")
            << QStringList{messageStart("m1"), delta("[[react:🎯]]"), messageStart("m2"), delta(answer), kResult}
            << Outputs{none, none, none, none, answer} << QVariant("🎯");
        // The separator makes exactly one blank line: a single "\n" is added when the previous
        // message already ended in one, "\n\n" otherwise.
        QTest::newRow("a message ending in a line feed gets one more")
            << QStringList{message("Looking.\n", {}, "m1"), message("Found it\nhere", {}, "m2")}
            << Outputs{"Looking.\n", "\nFound it\nhere"} << none;
        // The same id means one message, so no separator goes between its blocks.
        QTest::newRow("blocks of one message are not apart")
            << QStringList{message("Hello\n", {}, "m1"), message({}, {"/v/a.md"}, "m1"), message("world", {}, "m1"), kResult}
            << Outputs{"Hello\n", none, "world", none} << none;
        QTest::newRow("messages without an id are each their own")
            << QStringList{message("Let me look.\n"), message("[[react:👍]]\nok")}
            << Outputs{"Let me look.\n", "\nok"} << QVariant("👍");
        QTest::newRow("marker alone before the result") << QStringList{delta("[[react:🎯]]"), kResult} << Outputs{none, none} << QVariant("🎯");
        QTest::newRow("short answer released at the result") << QStringList{delta("Yes."), kResult} << Outputs{none, "Yes."} << none;
        QTest::newRow("marker with spaces, empty marker")
            << QStringList{delta("  [[react:]]  \nA")} << Outputs{"A"} << QVariant("");
        QTest::newRow("first line kept with trimmed spaces") << QStringList{delta("  Hi  \nthere")} << Outputs{"Hi\nthere"} << none;
        // The whole message repeats what the deltas already showed, so it adds nothing.
        QTest::newRow("partial deltas then the message shown once")
            << QStringList{delta("Hello\n"), delta("world"), message("Hello\nworld"), kResult}
            << Outputs{"Hello\n", "world", none, none} << none;
        // A carriage return ending the JSON line is dropped before the line is read.
        QTest::newRow("CR LF line") << QStringList{delta("Hi\nthere") + "\r"} << Outputs{"Hi\nthere"} << none;
        // Empty, blank, non-JSON and non-object lines, a non-string or unknown type, an empty
        // delta text and content that is not an array each give nothing.
        QTest::newRow("ignored lines")
            << QStringList{"", "   ", "not json", "[1,2]", "{\"type\":5}", "{\"type\":\"system\"}",
                           "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}}",
                           "{\"type\":\"assistant\",\"message\":{\"content\":\"x\"}}"}
            << Outputs{none, none, none, none, none, none, none, none} << none;
    }
    void text()
    {
        QFETCH(QStringList, lines);
        QFETCH(Outputs, texts);
        QFETCH(QVariant, reaction);
        // Built with the vault path; the text rows make no reads under it.
        IvraStreamParser p(QStringLiteral("/v"));
        QCOMPARE(lines.size(), texts.size());
        for (int i = 0; i < lines.size(); ++i) {
            // Each line's output is checked at once; a failure names the line's index.
            const auto out = p.consume(lines[i]);
            if (texts[i].isValid()) {
                QVERIFY2(out.text.has_value(), qPrintable(QString::number(i)));
                QCOMPARE(*out.text, texts[i].toString());
            } else {
                QVERIFY2(!out.text.has_value(), qPrintable(QString::number(i) + ": " + out.text.value_or(QString())));
            }
        }
        // The reaction is checked only after the last line, for both presence and value.
        QCOMPARE(p.ivraReaction.has_value(), reaction.isValid());
        if (reaction.isValid()) QCOMPARE(*p.ivraReaction, reaction.toString());
    }

    // Ordinary answers, cut into deltas every way: the counter agrees with a
    // count of the whole text at every cut, and the parser releases exactly
    // what recounting the held text on every delta released.
    void heldTextMatchesFullRecount_data()
    {
        QTest::addColumn<QString>("answer");
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
        QTest::newRow("prose") << "The meeting with Ann is on Tuesday at ten, in the small room.\nBring the notes.";
        QTest::newRow("marker") << "[[react:\U0001F44D]]\nAnn works at Acme.";
        QTest::newRow("marker with family emoji") << "  [[react:" + family + "]] \r\nYes.";
        QTest::newRow("short, no newline") << "Yes.";
        QTest::newRow("emoji ZWJ families") << family.repeated(45) + "\nend";
        QTest::newRow("flags") << QStringLiteral("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EE").repeated(12) + " x";
        QTest::newRow("skin tones and keycaps") << QStringLiteral("\U0001F44D\U0001F3FD1\uFE0F\u20E3 ").repeated(15);
        QTest::newRow("tag sequence flags") << QStringLiteral("\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F").repeated(40) + "\n";
        QTest::newRow("Devanagari") << QStringLiteral("\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E ").repeated(6) + "\n.";
        QTest::newRow("family emoji then flags") << (family + QStringLiteral("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7")).repeated(6) + "\n";
        QTest::newRow("Thai and Devanagari among emoji")
            << QStringLiteral("\U0001F1EA#\u200D\u20E3\u093F\u0301 \u0E01\u0E33\U0001F44D\u0915\u094D\u0937 ok ").repeated(5);
        QTest::newRow("Hangul jamo") << QStringLiteral("\u1100\u1161\u11A8\u1102\u1162 ").repeated(12);
        QTest::newRow("CR before LF in another delta") << QString(30, u'w') + "\r\nnext";
        QTest::newRow("40 clusters then newline") << QString(40, u'x') + "\nrest";
        QTest::newRow("combining marks at 40") << QString("e\u0301").repeated(40) + "\u0301\u0301y";
    }
    void heldTextMatchesFullRecount()
    {
        QFETCH(QString, answer);
        // Sizes from one code unit to one piece for the whole answer, cutting clusters and markers
        // at many different places.
        for (const qsizetype size : {1, 2, 3, 5, 7, 11, 64, 100000}) {
            const QStringList deltas = pieces(answer, size);
            GraphemeCounter counter;
            IvraStreamParser parser(QStringLiteral("/v"));
            RecountingHold reference;
            QString sofar;
            for (const QString& d : deltas) {
                sofar += d;
                // The counter is handed all the text so far and must match a full recount at every
                // cut.
                QCOMPARE(counter.update(sofar), Graphemes::count(sofar));
                const auto out = parser.consume(delta(d));
                // The parser and the reference see the same piece and must release the same text,
                // or nothing, at the same step.
                QCOMPARE(out.text, reference.process(d));
            }
            // The result line must release what flush releases, and both must agree on the
            // reaction.
            QCOMPARE(parser.consume(kResult).text, reference.flush());
            QCOMPARE(parser.ivraReaction, reference.reaction);
        }
    }

    // Text that never reaches 41 characters before a newline, however long
    // it is: held up to a bound, then let go whole and untrimmed as at 41;
    // the work stays linear and what is held stays small.
    void unboundedFirstLine_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("deltaSize");
        const int n = 160000;
        // One 'a' and n - 1 combining marks: a single cluster of 160000 code units, so 41 clusters
        // are never reached.
        const QString marks = u'a' + QString(n - 1, QChar(0x0301));
        QTest::newRow("combining marks, one delta") << marks << n;
        QTest::newRow("combining marks, 100 a delta") << marks << 100;
        QTest::newRow("combining marks, 7 a delta") << marks << 7;
        QTest::newRow("one Hangul cluster, 50 a delta") << QString(n, QChar(0x1100)) << 50;
        QTest::newRow("emoji ZWJ chain across deltas")
            << QStringLiteral("\U0001F468\u200D").repeated(n / 3) << 5;
        QTest::newRow("combining marks, one a delta") << marks << 1;
        QTest::newRow("Devanagari conjunct chain, 3 a delta") << QStringLiteral("\u0915\u094D").repeated(n / 2) << 3;
    }
    void unboundedFirstLine()
    {
        QFETCH(QString, answer);
        QFETCH(int, deltaSize);
        const QStringList deltas = pieces(answer, deltaSize);
        QStringList lines;
        for (const QString& d : deltas) lines << delta(d);
        // Reads every line; measures the heap after each when asked (which
        // costs more than the reading).
        struct Run {
            QString shown;
            qsizetype heldPeak = 0;
            qint64 heapGrowth = 0;
            std::optional<QString> reaction;
            qint64 ns = 0;
        };
        // releasedFirst sends 41 characters first, ending the hold, so the same lines are then
        // read with no holding as a baseline.
        const auto read = [&](bool releasedFirst, bool measureHeap) {
            Run r;
            const qint64 heapBefore = measureHeap ? heapInUse() : 0;
            const qint64 start = threadCpuNs();
            IvraStreamParser p(QStringLiteral("/v"));
            if (releasedFirst) p.consume(delta(QString(41, u'x')));
            for (const QString& l : lines) {
                const auto out = p.consume(l);
                if (out.text) r.shown += *out.text;
                // Reads the parser's held text directly to record its largest size.
                r.heldPeak = std::max(r.heldPeak, p.pending.size());
                if (measureHeap) r.heapGrowth = std::max(r.heapGrowth, heapInUse() - heapBefore);
            }
            if (const auto out = p.consume(kResult); out.text) r.shown += *out.text;
            r.ns = threadCpuNs() - start;
            r.reaction = p.ivraReaction;
            return r;
        };
        // The same lines once the hold has ended: what reading them costs
        // without any holding. Best of two each.
        const Run after = read(true, false);
        const Run held = read(false, false);
        const qint64 afterNs = std::min(after.ns, read(true, false).ns);
        const qint64 heldNs = std::min(held.ns, read(false, false).ns);
        // Heap growth is measured in a separate run only where heapInUse reports a value;
        // otherwise it stays 0 and passes.
        const Run measured = heapInUse() > 0 ? read(false, true) : Run();

        qInfo("%.1f ms, after the hold %.1f ms, held at most %lld, heap %lld bytes more for %lld", heldNs / 1e6,
              afterNs / 1e6, (long long)held.heldPeak, (long long)measured.heapGrowth, (long long)(answer.size() * 2));
        QCOMPARE(held.shown.size(), answer.size());
        // Everything held must come out whole, in order and unchanged, with no trimming and no
        // reaction.
        QVERIFY(held.shown == answer);
        QVERIFY(!held.reaction);
        QVERIFY2(held.heldPeak <= IvraStreamParser::kHeldCodeUnitLimit,
                 qPrintable(QString::number(held.heldPeak)));
        // Holding recounts up to the bound on each delta, a constant factor
        // that sanitizer builds magnify; a quadratic hold would be hundreds of
        // times slower here, so three times still tells the two apart.
        QVERIFY2(heldNs < afterNs * 3 + 100'000'000,
                 qPrintable(QStringLiteral("%1 ms, after the hold %2 ms").arg(heldNs / 1e6).arg(afterNs / 1e6)));
        const qint64 inputBytes = answer.size() * qint64(sizeof(QChar));
        // The parser may use at most four times the input's size in extra heap while reading.
        QVERIFY2(measured.heapGrowth < 4 * inputBytes,
                 qPrintable(QStringLiteral("%1 bytes more for %2 bytes of text").arg(measured.heapGrowth).arg(inputBytes)));
    }

    // The bound keeps today's release for every text that reaches 41
    // characters first, and only changes when it comes: a long line of few
    // characters goes as soon as it passes the bound.
    void heldLineBound()
    {
        const qsizetype limit = IvraStreamParser::kHeldCodeUnitLimit;
        // 40 of the longest ordinary clusters stay under the bound.
        const QString kisses = QStringLiteral("\U0001F469\U0001F3FB\u200D\u2764\uFE0F\u200D\U0001F48B\u200D\U0001F468\U0001F3FC");
        QCOMPARE(Graphemes::count(kisses), 1);
        // 40 of the longest ordinary clusters fit in the bound, so such a line is still released
        // by the 41-cluster rule or the newline.
        QVERIFY(kisses.size() * 40 <= limit);
        IvraStreamParser held(QStringLiteral("/v"));
        QCOMPARE(held.consume(delta(kisses.repeated(40))).text, std::nullopt);
        QCOMPARE(held.consume(delta("\nx")).text, std::optional<QString>(kisses.repeated(40) + "\nx"));

        // Exactly limit code units in one cluster, held at the bound.
        const QString marks = u'a' + QString(limit - 1, QChar(0x0301));
        IvraStreamParser atBound(QStringLiteral("/v"));
        QCOMPARE(atBound.consume(delta(marks)).text, std::nullopt);
        // One more mark passes the bound and releases the whole text untrimmed, ending the hold.
        QCOMPARE(atBound.consume(delta(QString(QChar(0x0301)) + " ")).text,
                 std::optional<QString>(marks + QChar(0x0301) + " "));
        // The hold is over, so the marker line is shown as text and no reaction is set.
        QCOMPARE(atBound.consume(delta("\n[[react:\U0001F44D]]\n")).text, std::optional<QString>("\n[[react:\U0001F44D]]\n"));
        QVERIFY(!atBound.ivraReaction);
    }

    void citations_data()
    {
        QTest::addColumn<QString>("vault");
        QTest::addColumn<QStringList>("reads");
        QTest::addColumn<QStringList>("expected");
        // Rows: a path under the vault becomes relative to it and a repeated read is cited once; a
        // file in a wiki folder beside the vault becomes its file name; other paths stay as read;
        // a name that only begins with the vault's name is not inside it.
        QTest::newRow("top of vault, once") << "/x/vault" << QStringList{"/x/vault/a.md", "/x/vault/a.md"} << QStringList{"a.md"};
        QTest::newRow("vault with slash") << "/x/vault/" << QStringList{"/x/vault/people/ann.md"} << QStringList{"people/ann.md"};
        QTest::newRow("wiki outside vault") << "/x/vault" << QStringList{"/x/wiki/p.md"} << QStringList{"p.md"};
        QTest::newRow("other absolute and relative stay")
            << "/x/vault" << QStringList{"/home/u/.cache/mail/1.txt", "notes/b.md"}
            << QStringList{"/home/u/.cache/mail/1.txt", "notes/b.md"};
        QTest::newRow("prefix is not the vault") << "/x/vault" << QStringList{"/x/vault2/c.md"} << QStringList{"/x/vault2/c.md"};
    }
    void citations()
    {
        QFETCH(QString, vault);
        QFETCH(QStringList, reads);
        QFETCH(QStringList, expected);
        IvraStreamParser p(vault);
        const auto first = p.consume(message(QString(), reads));
        // A line's citations are only the paths it cites for the first time.
        QCOMPARE(first.citations, expected);
        // The same reads again are already cited, so the second line adds none, while p.citations
        // keeps the whole list.
        QCOMPARE(p.consume(message(QString(), reads)).citations, QStringList{});
        QCOMPARE(p.citations, expected);
    }

    void readsAfterStreamedTextStillCite()
    {
        IvraStreamParser p(QStringLiteral("/v"));
        // Fifty characters pass 41 clusters, so the delta text is shown at once.
        p.consume(delta(QString(50, u'a')));
        const auto out = p.consume(message(QString(50, u'a'), {"/v/a.md", "/v/b.md"}));
        // The whole message repeats the streamed text, so it shows nothing, yet its reads are
        // still cited.
        QVERIFY(!out.text);
        QCOMPARE(out.citations, (QStringList{"a.md", "b.md"}));
    }

    void result_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("succeeded");
        // succeeded is false only when is_error is the boolean true; a missing or non-boolean
        // value counts as success.
        QTest::newRow("no is_error") << "{\"type\":\"result\"}" << true;
        QTest::newRow("is_error false") << "{\"type\":\"result\",\"is_error\":false}" << true;
        QTest::newRow("is_error true") << "{\"type\":\"result\",\"is_error\":true}" << false;
        QTest::newRow("is_error not a boolean") << "{\"type\":\"result\",\"is_error\":\"yes\"}" << true;
    }
    void result()
    {
        QFETCH(QString, line);
        QFETCH(bool, succeeded);
        IvraStreamParser p(QStringLiteral("/v"));
        // succeeded stays empty until a result line is read.
        QVERIFY(!p.succeeded.has_value());
        p.consume(line);
        QCOMPARE(p.succeeded, std::optional<bool>(succeeded));
    }
};

// Runs the tests with a QCoreApplication; the moc file is included because the Q_OBJECT class is
// in this .cpp.
QTEST_GUILESS_MAIN(TestIvraStreamParser)
#include "tst_ivrastreamparser.moc"
