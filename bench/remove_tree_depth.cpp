// The peak memory a removal adds for a chain of folders with 255-byte names,
// 1,500, 3,000 and 6,000 deep, each removed in a process of its own: memory
// that grows with what the tree holds about doubles with each doubling of the
// depth; one that grows with the square of the path about quadruples.
//
// Each removal runs with its data limited to 4 GiB, so that a walk that
// needs far more fails here instead of pushing a shared machine into swap.
// Usage: bench_remove_tree_depth [depth ...]   (default 1500 3000 6000)

#include "platform/RemoveTree.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr rlim_t kDataLimit = rlim_t(4) << 30;

qint64 statusKiB(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The high-water mark back to what is resident now.
bool resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// `levels` nested folders of a 255-byte name below `root`, through descriptors.
bool makeChain(const QString& root, int levels)
{
    const QByteArray name(255, 'n');
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < levels; ++i) {
        const int next = ::mkdirat(fd, name.constData(), 0700) == 0
            ? ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
            : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The removal, in this process: "peak-growth-KiB milliseconds ok".
int removeHere(const char* path)
{
    const rlimit limit{kDataLimit, kDataLimit};
    ::setrlimit(RLIMIT_DATA, &limit);
    resetPeak();
    const qint64 before = statusKiB("VmRSS");
    QElapsedTimer clock;
    clock.start();
    const bool ok = RemoveTree::remove(QFile::decodeName(path));
    std::printf("%lld %lld %d\n", statusKiB("VmHWM") - before, clock.elapsed(), ok ? 1 : 0);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--remove") == 0) return removeHere(argv[2]);
    QCoreApplication app(argc, argv);
    std::vector<int> depths;
    for (int i = 1; i < argc; ++i) depths.push_back(std::atoi(argv[i]));
    if (depths.empty()) depths = {1500, 3000, 6000};

    QTemporaryDir base(QDir::tempPath() + QStringLiteral("/bench-remove-tree-XXXXXX"));
    if (!base.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    std::vector<std::pair<int, double>> growth;
    for (const int depth : depths) {
        const QString tree = base.path() + QStringLiteral("/chain-%1").arg(depth);
        if (!QDir().mkpath(tree) || !makeChain(tree, depth)) {
            std::fprintf(stderr, "cannot make a chain of %d\n", depth);
            return 1;
        }
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--remove"), tree});
        child.waitForFinished(-1);
        const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 || out.size() != 3) {
            std::printf("depth %5d: the removal failed (out of its %lld GiB of data?)\n", depth,
                        static_cast<long long>(kDataLimit >> 30));
            // Gone without the limit, in this process.
            RemoveTree::remove(tree);
            continue;
        }
        const qint64 kib = out[0].toLongLong();
        std::printf("depth %5d: peak +%lld KiB, %lld ms\n", depth, kib, out[1].toLongLong());
        std::fflush(stdout);
        growth.emplace_back(depth, double(std::max<qint64>(kib, 1)));
    }
    if (growth.size() < 2) {
        std::printf("ratio: n/a (fewer than two removals finished), goal at most 2.5\n");
        return 0;
    }
    // Per doubling of the depth, from the shallowest to the deepest.
    const auto& [d0, g0] = growth.front();
    const auto& [d1, g1] = growth.back();
    const double perDoubling = std::pow(g1 / g0, 1.0 / std::log2(double(d1) / double(d0)));
    std::printf("ratio: %.2f (peak memory per doubling of depth, %d to %d), goal at most 2.5\n", perDoubling, d0, d1);
    return 0;
}
