#include "FuzzSupport.h"

#include <QHash>

#include <climits>

namespace FuzzSupport {

void ensureApplication(int* argc, char*** argv)
{
    if (QCoreApplication::instance()) return;
    // Offscreen, so that no harness needs a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int fakeArgc = 1;
    static char name[] = "fuzz";
    static char* fakeArgv[] = {name, nullptr};
    (void)argc;
    (void)argv;
    // Qt keeps the argument pointers: hand it ones that outlive it.
    new QCoreApplication(fakeArgc, fakeArgv);
}

namespace {

QByteArray repeatedTo(const QByteArray& unit, qsizetype size)
{
    QByteArray out;
    out.reserve(size + unit.size());
    while (out.size() < size) out.append(unit);
    return out;
}

// Best of three, so that one preemption or page fault does not decide.
std::int64_t bestCpuNanos(const QByteArray& text, const std::function<void(const QByteArray&)>& run)
{
    std::int64_t best = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
        const std::int64_t t0 = threadCpuNanos();
        run(text);
        best = std::min(best, threadCpuNanos() - t0);
    }
    return best;
}

} // namespace

void checkLinearCost(const QByteArray& unit, const std::function<void(const QByteArray&)>& run, const char* what,
                     int stride)
{
    if (unit.isEmpty()) return;
    if (stride > 1 && qHash(unit) % uint(stride) != 0) return;
    constexpr qsizetype small = 4096;
    const QByteArray a = repeatedTo(unit, small);
    const QByteArray b = repeatedTo(unit, small * 8);
    // Linear work gives about 8; quadratic about 64. Below 3 ms the clock and
    // the allocator decide more than the parser does. A loaded machine now
    // and then stalls a thread for milliseconds in its CPU clock too, so a
    // suspect measurement is taken again: quadratic work fails every time.
    std::int64_t ta = 0, tb = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ta = bestCpuNanos(a, run);
        tb = bestCpuNanos(b, run);
        if (tb < 3'000'000 || tb <= 24 * std::max<std::int64_t>(ta, 1)) return;
    }
    std::fprintf(stderr, "%s: %lld ns for %lld bytes, %lld ns for %lld bytes\n", what, (long long)ta,
                 (long long)a.size(), (long long)tb, (long long)b.size());
    FUZZ_CHECK(false, "work grows faster than the input");
}

} // namespace FuzzSupport
