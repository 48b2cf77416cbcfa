// A phone's download path of many components against one eight times
// shorter: linear work gives a ratio of about 8, one lookup of the whole
// prefix per component about 64. Goal: at most 24.
// Usage: bench_serve_file_path [runs]

#include "remote/ServeFilePath.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <malloc.h>

namespace {

qint64 timeOf(const QString& vault, int components)
{
    QString requested;
    for (int i = 0; i < components; ++i) requested += QStringLiteral("notes/");
    requested += QStringLiteral("x.md");
    QElapsedTimer t;
    t.start();
    const auto r = ServeFilePath::resolve(vault, requested);
    const qint64 ns = t.nsecsElapsed();
    if (r || r.error() != ServeFilePath::ServeError::notFound) std::fprintf(stderr, "unexpected answer\n");
    return ns;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    // Freed memory is kept for reuse, so the long requests' megabytes are
    // not fresh pages each time: on some virtual machines a page fault costs
    // over 10 µs, which would swamp the work being measured.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    QTemporaryDir root;
    const QString vault = root.path() + QStringLiteral("/vault");
    QDir().mkpath(vault + QStringLiteral("/notes"));
    QFile(vault + QStringLiteral("/notes/deep.md")).open(QIODevice::WriteOnly);

    constexpr int kSmall = 20000;
    constexpr int kLarge = 160000;
    timeOf(vault, kSmall); // warm
    qint64 small = INT64_MAX, large = INT64_MAX;
    for (int i = 0; i < runs; ++i) {
        small = std::min(small, timeOf(vault, kSmall));
        large = std::min(large, timeOf(vault, kLarge));
    }
    std::printf("%d components: %.3f ms\n", kSmall, small / 1e6);
    std::printf("%d components: %.3f ms\n", kLarge, large / 1e6);
    std::printf("ratio: %.2f (%d / %d components), goal at most 24\n", double(large) / double(small), kLarge, kSmall);
    return 0;
}
