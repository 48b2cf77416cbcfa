#include "FuzzSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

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

// fontconfig, called by Qt's font fallback, keeps memory that LeakSanitizer
// cannot reach; it is not ours to free. Only harnesses that paint load it.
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
    const std::int64_t ta = bestCpuNanos(a, run);
    const std::int64_t tb = bestCpuNanos(b, run);
    // Linear work gives about 8; quadratic about 64. Below 3 ms the clock and
    // the allocator decide more than the parser does.
    if (tb < 3'000'000) return;
    if (tb > 24 * std::max<std::int64_t>(ta, 1)) {
        std::fprintf(stderr, "%s: %lld ns for %lld bytes, %lld ns for %lld bytes\n", what, (long long)ta,
                     (long long)a.size(), (long long)tb, (long long)b.size());
        FUZZ_CHECK(false, "work grows faster than the input");
    }
}

} // namespace FuzzSupport
