#include "FuzzSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <climits>
#include <chrono>
#include <malloc.h>
#include <thread>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

// Free memory stays with the process. Handed back to the system every few
// seconds (the sanitizers' default), it faults in again, and a cost check
// would time the faults rather than the parser.
extern "C" const char* __asan_default_options() { return "allocator_release_to_os_interval_ms=-1"; }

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

// fontconfig, called by Qt's font fallback, keeps memory that LeakSanitizer
// cannot reach; it is not ours to free. Harnesses that paint or match fonts load it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

void ensureGuiApplication(const QStringList& fontFiles)
{
    if (QCoreApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!fontFiles.isEmpty()) {
        // fontconfig reads its configuration once, when the application first asks for a font.
        static QTemporaryDir dir;
        QDir().mkpath(dir.path() + QStringLiteral("/fonts"));
        for (const QString& file : fontFiles) {
            if (QFileInfo::exists(file))
                QFile::link(file, dir.path() + QStringLiteral("/fonts/") + QFileInfo(file).fileName());
        }
        QFile conf(dir.path() + QStringLiteral("/fonts.conf"));
        FUZZ_CHECK(conf.open(QIODevice::WriteOnly), "cannot write the font configuration");
        conf.write(QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                                  "<fontconfig><dir>%1/fonts</dir><cachedir>%1/cache</cachedir></fontconfig>\n")
                       .arg(dir.path())
                       .toUtf8());
        conf.close();
        qputenv("FONTCONFIG_FILE", QFile::encodeName(conf.fileName()));
    }
    static int fakeArgc = 1;
    static char name[] = "fuzz";
    static char* fakeArgv[] = {name, nullptr};
    new QApplication(fakeArgc, fakeArgv);
}

namespace {

QByteArray repeatedTo(const QByteArray& unit, qsizetype size)
{
    QByteArray out;
    out.reserve(size + unit.size());
    while (out.size() < size) out.append(unit);
    return out;
}

long threadPageFaults()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

// What one page fault costs this thread: where memory comes from a virtual
// machine's host a fault takes tens of microseconds, and the large input's
// buffers fault where the small one's reuse warm memory (the sanitizers'
// allocator maps large blocks afresh each time), which is no work of the
// parser's. Median of five rounds over fresh pages.
std::int64_t pageFaultNanos()
{
    static const std::int64_t cost = [] {
        constexpr size_t pages = 128;
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        std::int64_t rounds[5];
        for (std::int64_t& r : rounds) {
            void* p = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return std::int64_t(0);
            const std::int64_t t0 = threadCpuNanos();
            for (size_t k = 0; k < pages; ++k) static_cast<volatile char*>(p)[k * page] = 1;
            r = (threadCpuNanos() - t0) / std::int64_t(pages);
            munmap(p, pages * page);
        }
        std::sort(std::begin(rounds), std::end(rounds));
        return rounds[2];
    }();
    return cost;
}

// The best of three runs, so that one preemption does not decide: as
// measured, and with the time of the run's page faults taken off (at least
// one of the two follows the parser's own work; see checkLinearCost).
struct Cost {
    std::int64_t raw = INT64_MAX;
    std::int64_t withoutFaults = INT64_MAX;
};

Cost bestCpuNanos(const QByteArray& text, const std::function<void(const QByteArray&)>& run)
{
    Cost best;
    for (int i = 0; i < 3; ++i) {
        const long f0 = threadPageFaults();
        const std::int64_t t0 = threadCpuNanos();
        run(text);
        const std::int64_t spent = threadCpuNanos() - t0;
        const long faults = threadPageFaults() - f0;
        best.raw = std::min(best.raw, spent);
        best.withoutFaults = std::min(best.withoutFaults, std::max<std::int64_t>(spent - faults * pageFaultNanos(), 0));
    }
    return best;
}

bool grewTooFast(std::int64_t small, std::int64_t large)
{
    // Linear work gives about 8; quadratic about 64. Below 3 ms the clock and
    // the allocator decide more than the parser does.
    return large >= 3'000'000 && large > 24 * std::max<std::int64_t>(small, 1);
}

} // namespace

void checkLinearCost(const QByteArray& unit, const std::function<void(const QByteArray&)>& run, const char* what,
                     int stride, qsizetype smallSize)
{
    if (unit.isEmpty()) return;
    if (stride > 1 && qHash(unit) % uint(stride) != 0) return;
    const qsizetype small = smallSize;
    const QByteArray a = repeatedTo(unit, small);
    const QByteArray b = repeatedTo(unit, small * 8);
    // Memory the C library would hand back to the system after each run is
    // kept, so that runs after the first reuse it (the sanitizers' allocator
    // ignores this).
    static const bool keepMemory = [] {
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        return true;
    }();
    (void)keepMemory;
    run(b);
    // Where the small input's runs reuse warm memory and the large one's
    // fault (or the other way round), one of the two measures is off, never
    // both: a quadratic path exceeds the bound in both. A machine busy with
    // other work can slow one measurement down, so a result over the bound is
    // measured again, and only one found every time fails. Measuring again
    // stops after a few seconds, so that a large input on a loaded machine
    // stays within the fuzzer's time-out per input; what was measured by then
    // decides.
    const auto started = std::chrono::steady_clock::now();
    const auto mayMeasureAgain = [&] {
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(8)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
    };
    Cost ta, tb;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0 && !mayMeasureAgain()) break;
        ta = bestCpuNanos(a, run);
        tb = bestCpuNanos(b, run);
        if (!grewTooFast(ta.raw, tb.raw) || !grewTooFast(ta.withoutFaults, tb.withoutFaults)) return;
    }
    // A step between the sizes can also be a cheaper path taken only by the
    // small text, or caches and memory shared with a busy machine. Doubling
    // the large text tells them apart: linear work about doubles, quadratic
    // work quadruples. Both are measured again as above, since one slow
    // measure of the two decides here too.
    const QByteArray c = repeatedTo(unit, small * 16);
    const auto quadrupled = [](std::int64_t from, std::int64_t to) { return to > 3 * std::max<std::int64_t>(from, 1); };
    Cost tc;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            if (!mayMeasureAgain()) break;
            tb = bestCpuNanos(b, run);
        }
        tc = bestCpuNanos(c, run);
        if (!quadrupled(tb.raw, tc.raw) || !quadrupled(tb.withoutFaults, tc.withoutFaults)) return;
    }
    std::fprintf(stderr,
                 "%s: %lld ns for %lld bytes, %lld ns for %lld bytes, %lld ns for %lld bytes"
                 " (%lld, %lld and %lld without page faults)\n",
                 what, (long long)ta.raw, (long long)a.size(), (long long)tb.raw, (long long)b.size(), (long long)tc.raw,
                 (long long)c.size(), (long long)ta.withoutFaults, (long long)tb.withoutFaults,
                 (long long)tc.withoutFaults);
    FUZZ_CHECK(false, "work grows faster than the input");
}

} // namespace FuzzSupport
