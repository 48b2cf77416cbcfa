#pragma once

// Shared by the harnesses: invariant checks that stop the run with a message,
// and the Qt application object some parsers need.

#include <QByteArray>
#include <QCoreApplication>

#include <algorithm>
#include <cstdint>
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

} // namespace FuzzSupport
