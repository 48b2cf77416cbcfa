#pragma once

// Shared by the harnesses: invariant checks that stop the run with a message,
// and the Qt application object some parsers need.

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// abort() so that libFuzzer saves the input and the replay test fails.
#define FUZZ_CHECK(cond, what)                                                          \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

namespace FuzzSupport {

// A QCoreApplication that lives for the whole run (made once).
void ensureApplication(int* argc, char*** argv);
// A QApplication instead (offscreen), for harnesses that paint widgets. With
// fontFiles, those files are the only fonts Qt sees (a missing one is left
// out), so that what a harness finds does not depend on the machine's fonts.
void ensureGuiApplication(const QStringList& fontFiles = {});

inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// Cut points for a split feed, drawn from a seed byte so that a saved input
// replays the same way: pieces of 1 .. 32 bytes.
template <class Fn>
void forEachPiece(const QByteArray& all, uint8_t seed, Fn fn)
{
    qsizetype at = 0;
    for (int turn = 0; at < all.size(); ++turn) {
        const qsizetype n = std::min<qsizetype>(all.size() - at, 1 + (seed + turn * 7) % 32);
        fn(all.mid(at, n));
        at += n;
    }
}

// CPU time of the calling thread, so that other work on the machine does not count.
inline std::int64_t threadCpuNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Cost invariant for text parsers: the input repeated to `smallSize` and to
// eight times that is handed to `run`; eight times the text may cost about
// eight times the work, never the 64 times a quadratic path takes. Repetition
// is what exposes such paths (every "://" or "[a](" rescanning the rest).
// Timings under a few milliseconds are noise and pass; the time of page
// faults is looked at apart (they can cost more than the parsing on a
// virtual machine), and a result over the bound is measured again, then at
// sixteen times the text, where quadratic work quadruples again and linear
// work only doubles, before it fails. `stride` thins the check to one input in so many (chosen by a hash
// of the input, so a saved input replays the same way); 1 checks every
// input. Parsers that copy their input measure with a larger `smallSize`:
// above the sanitizer allocator's switch to mapping each large block afresh,
// or the switch alone looks like growth.
void checkLinearCost(const QByteArray& unit, const std::function<void(const QByteArray&)>& run, const char* what,
                     int stride = 1, qsizetype smallSize = 4096);

} // namespace FuzzSupport
