// An assistant's message text cut into prose and fenced code blocks.

#include "FuzzSupport.h"

#include "transcript/MessageSegment.h"

namespace {

bool isFenceLine(QStringView line)
{
    qsizetype i = 0;
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    return line.sliced(i).startsWith(QLatin1StringView("```"));
}

// The segments as a text again: prose as it stands, a block between a fence
// that names its language and a bare closing fence.
QString rebuilt(const QList<MessageSegment>& segments)
{
    QStringList parts;
    for (const MessageSegment& s : segments) {
        if (s.kind == MessageSegment::Kind::text) parts << s.text;
        else parts << QStringLiteral("```") + s.language.value_or(QString()) + u'\n' + s.source + QStringLiteral("\n```");
    }
    return parts.join(u'\n');
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const QString text = QString::fromUtf8(input);
    const QList<MessageSegment> segments = splitFencedCode(text);
    FUZZ_CHECK(!segments.isEmpty(), "no segment");

    bool anyFence = false;
    for (const QStringView line : QStringView(text).split(u'\n')) anyFence = anyFence || isFenceLine(line);
    if (!anyFence) FUZZ_CHECK(segments.size() == 1 && segments.first() == MessageSegment::prose(text), "text without fences changed");

    for (qsizetype i = 0; i < segments.size(); ++i) {
        const MessageSegment& s = segments[i];
        if (s.kind == MessageSegment::Kind::code) {
            for (const QStringView line : QStringView(s.source).split(u'\n'))
                FUZZ_CHECK(!isFenceLine(line), "a fence line inside a block");
            if (s.language) {
                FUZZ_CHECK(!s.language->isEmpty() && !s.language->contains(u'\n'), "language empty or over lines");
                const QChar first = s.language->front(), last = s.language->back();
                FUZZ_CHECK(first != u' ' && first != u'\t' && last != u' ' && last != u'\t', "language not trimmed");
            }
        } else {
            FUZZ_CHECK(i + 1 == segments.size() || (s.kind == MessageSegment::Kind::text && segments[i + 1].kind == MessageSegment::Kind::code),
                       "two prose segments in a row");
        }
    }

    // Written out again with plain fences, the text splits the same way.
    FUZZ_CHECK(splitFencedCode(rebuilt(segments)) == segments, "rebuilt text splits differently");

    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) { splitFencedCode(QString::fromUtf8(b)); }, "splitFencedCode", 16);
    return 0;
}
