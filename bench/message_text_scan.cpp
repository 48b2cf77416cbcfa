// The scans every message text goes through on the main thread, on 1 MB of
// agent text: link detection over the whole text and inline Markdown line by
// line, each against one regular-expression scan of the same text for "://"
// (goal: at most 3 times that scan each). Best of several runs.
#include "BenchSupport.h"
#include "composer/InlineMarkdown.h"
#include "composer/LinkDetector.h"
#include "text_workloads.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <malloc.h>

namespace {

using BenchSupport::threadCpuMs;

double bestMs(int runs, const std::function<void()>& work)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double t0 = threadCpuMs();
        work();
        best = std::min(best, threadCpuMs() - t0);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The heap of a running application holds the memory its last results
    // freed. By default the C library hands a freed large block back to the
    // system after each run, and the next run would time the page faults of
    // taking it again (tens of microseconds each on a virtual machine).
    // BENCH_COLD_HEAP=1 leaves the default.
    if (!qEnvironmentVariableIsSet("BENCH_COLD_HEAP")) {
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    const QString text = bench::makeAgentText(1 << 20);
    const QStringList lines = text.split(u'\n');

    qsizetype links = 0, runsFound = 0, schemes = 0;
    const double detect = bestMs(runs, [&] { links = detectLinks(text).size(); });
    const double markdown = bestMs(runs, [&] {
        runsFound = 0;
        for (const QString& l : lines) runsFound += parseInlineMarkdown(l).size();
    });
    static const QRegularExpression scheme(QStringLiteral("://"));
    const double regex = bestMs(runs, [&] {
        schemes = 0;
        for (auto it = scheme.globalMatch(text); it.hasNext(); it.next()) ++schemes;
    });

    std::printf("text: %lld characters, %lld lines, %lld \"://\"\n", (long long)text.size(), (long long)lines.size(),
                (long long)schemes);
    std::printf("detectLinks: %.3f ms, %lld links\n", detect, (long long)links);
    std::printf("parseInlineMarkdown: %.3f ms, %lld runs\n", markdown, (long long)runsFound);
    std::printf("one regex scan for \"://\": %.3f ms\n", regex);
    std::printf("ratio: %.2f (ours / one regex scan) detectLinks, goal at most 3\n", detect / regex);
    std::printf("ratio: %.2f (ours / one regex scan) parseInlineMarkdown, goal at most 3\n", markdown / regex);
    return 0;
}
