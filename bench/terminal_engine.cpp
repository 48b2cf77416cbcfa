// The terminal engine alone (no view, no pty): how fast TerminalEmulation
// parses each workload, fed in 4 KB chunks into a 177 x 57 grid with
// 10,000 lines of scroll-back. Timed in the thread's CPU time, so other load
// on the machine matters less.
//
// Usage: bench_terminal_engine [MB per workload] [rounds] [name filter]   (default 25, 3, all; best round shown)
#include "platform/terminal/TerminalEmulation.h"
#include "terminal_workloads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double feedSeconds(const QByteArray& data)
{
    TerminalEmulation e(57, 177, 10000);
    const double start = cpuSeconds();
    constexpr qsizetype chunk = 4096;
    for (qsizetype off = 0; off < data.size(); off += chunk)
        e.feed(QByteArrayView(data.constData() + off, std::min(chunk, data.size() - off)));
    return cpuSeconds() - start;
}

} // namespace

int main(int argc, char** argv)
{
    const int mb = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const qsizetype size = qsizetype(mb) * 1000 * 1000;
    struct Workload {
        const char* name;
        QByteArray (*make)(qsizetype);
    };
    const Workload workloads[] = {
        {"flood lines", [](qsizetype n) { return bench::makeRecordLines(n, "\r\n"); }},
        // Close to n bytes: seq's numbers take 8 to 9 bytes a line here.
        {"seq lines", [](qsizetype n) { return bench::makeShortLines(int(n / 8)); }},
        {"long coloured lines", [](qsizetype n) { return bench::makeChunk(n, 150, 200); }},
        {"emoji/CJK", bench::makeEmojiText},
    };
    std::printf("%d MB per workload, 177x57, best of %d\n", mb, rounds);
    const QByteArray filter = argc > 3 ? QByteArray(argv[3]) : QByteArray();
    for (const Workload& w : workloads) {
        if (!QByteArray(w.name).contains(filter))
            continue;
        const QByteArray data = w.make(size);
        double best = 1e30;
        for (int r = 0; r < rounds; ++r)
            best = std::min(best, feedSeconds(data));
        const qsizetype lines = std::max<qsizetype>(1, data.count('\n'));
        std::printf("%-20s %7.1f MB/s %7.0f ns/line\n", w.name, double(data.size()) / 1e6 / best,
                    best * 1e9 / double(lines));
    }
    return 0;
}
