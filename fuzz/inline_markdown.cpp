// One line of an agent's message through the inline Markdown parser: the
// runs only ever drop markup, never add or reorder text; they agree with the
// parser's earlier, quadratic form; and the work stays linear in the line.

#include "FuzzSupport.h"
#include "InlineMarkdownReference.h"

#include "composer/InlineMarkdown.h"
#include "platform/CommandRunner.h"

#include <algorithm>

namespace {

// The first byte chooses how the rest is read: as UTF-8, repaired as
// agent output is, or as raw UTF-16, which also reaches broken surrogates.
QString decode(const QByteArray& input)
{
    if (input.isEmpty()) return {};
    const QByteArray rest = input.mid(1);
    if (!(input[0] & 1)) return CommandRunner::decodeRepairing(rest);
    return QString(reinterpret_cast<const QChar*>(rest.constData()), rest.size() / 2);
}

bool hasMarkup(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        switch (c.unicode()) {
        case u'\\': case u'`': case u'*': case u'_': case u'~': case u'[': case u']': case u'<':
            return true;
        default:
            return false;
        }
    });
}

QString describe(const QList<InlineRun>& runs)
{
    QString out;
    for (const InlineRun& r : runs)
        out += QStringLiteral("[%1%2%3|%4]").arg(r.code ? "c" : "", r.strong ? "s" : "", r.emphasis ? "e" : "", r.text);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = decode(FuzzSupport::bytes(data, size));
    const QList<InlineRun> runs = parseInlineMarkdown(text);

    // Runs are never empty, and two neighbours that could be one are one
    // (code spans stay apart: each is its own pill).
    for (qsizetype k = 0; k < runs.size(); ++k) {
        FUZZ_CHECK(!runs[k].text.isEmpty(), "empty run");
        if (k > 0 && !runs[k].code && !runs[k - 1].code)
            FUZZ_CHECK(runs[k].emphasis != runs[k - 1].emphasis || runs[k].strong != runs[k - 1].strong,
                       "neighbouring runs with the same style");
    }

    // Markup is only ever taken away: the runs' text is the line with some
    // characters left out, in order, and a code span's text stands in the
    // line as one piece.
    qsizetype at = 0;
    for (const InlineRun& r : runs) {
        if (r.code) {
            const qsizetype found = text.indexOf(r.text, at);
            FUZZ_CHECK(found >= 0, "code text not in the line");
            at = found + r.text.size();
            continue;
        }
        for (const QChar c : r.text) {
            while (at < text.size() && text[at] != c) ++at;
            FUZZ_CHECK(at < text.size(), "run text not taken from the line in order");
            ++at;
        }
    }

    // A line without markup characters comes back whole.
    if (!text.isEmpty() && !hasMarkup(text))
        FUZZ_CHECK(runs.size() == 1 && runs[0].text == text && !runs[0].code && !runs[0].emphasis && !runs[0].strong,
                   "plain line changed");

    // The same runs as the earlier parser, where its cost still allows.
    if (text.size() <= 4096) {
        const QList<InlineRun> before = reference::parseInlineMarkdown(text);
        if (before != runs) {
            std::fprintf(stderr, "line  %s\nnow   %s\nbefore %s\n", qPrintable(text), qPrintable(describe(runs)),
                         qPrintable(describe(before)));
            FUZZ_CHECK(false, "runs differ from the reference parser");
        }
    }

    // Work in proportion to the line, however the line repeats.
    FuzzSupport::checkLinearCost(
        text.toUtf8(), [](const QByteArray& line) { (void)parseInlineMarkdown(QString::fromUtf8(line)); },
        "parseInlineMarkdown", 4);
    return 0;
}
