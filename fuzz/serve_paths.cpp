// The check of a phone's download path against the notes vault. The input is
// the requested path; the vault is a small fixed folder, reached through a
// link, with links inside it to a file and a folder outside, to its parent,
// to a file inside and to itself. Checks that a resolved file is a plain
// file inside the resolved vault with its links resolved and opens below it
// with no link followed, that a refusal
// before any lookup has its cause, and that the work grows with the
// request's length, not its square (a request may hold a million
// components).

#include "FuzzSupport.h"

#include "platform/OpenBeneath.h"
#include "remote/ServeFilePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString g_vault; // as configured: a link to the real folder
QString g_real; // the vault's own path

void makeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    FUZZ_CHECK(f.open(QIODevice::WriteOnly) && f.write(data) == data.size(), "cannot write the vault");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    static QTemporaryDir dir;
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    g_real = root + QStringLiteral("/real");
    g_vault = root + QStringLiteral("/vault");
    makeFile(g_real + QStringLiteral("/notes/a.md"), "# a\n");
    makeFile(g_real + QStringLiteral("/b.txt"), "b");
    makeFile(g_real + QStringLiteral("/empty.json"), "");
    makeFile(root + QStringLiteral("/out/secret.txt"), "secret");
    makeFile(root + QStringLiteral("/real2/x.md"), "x");
    QFile::link(g_real, g_vault);
    QFile::link(root + QStringLiteral("/out/secret.txt"), g_real + QStringLiteral("/out-link"));
    QFile::link(root + QStringLiteral("/out"), g_real + QStringLiteral("/out-dir"));
    QFile::link(root, g_real + QStringLiteral("/up"));
    QFile::link(g_real + QStringLiteral("/notes/a.md"), g_real + QStringLiteral("/in-link.md"));
    QFile::link(g_real + QStringLiteral("/loop"), g_real + QStringLiteral("/loop"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const QString requested = QString::fromUtf8(input);
    const auto r = ServeFilePath::resolve(g_vault, requested);
    const bool refusedAtOnce = requested.isEmpty() || requested.startsWith(u'/') || requested.startsWith(u'~')
                               || requested.contains(QChar(0));
    if (r) {
        const QString path = r->url.toLocalFile();
        FUZZ_CHECK(!refusedAtOnce, "an empty, absolute or home request resolved");
        FUZZ_CHECK(path.startsWith(g_real + u'/'), "a resolved file outside the vault");
        const QFileInfo info(path);
        FUZZ_CHECK(info.isFile(), "a resolved path that is not a plain file");
        FUZZ_CHECK(info.canonicalFilePath() == path, "a resolved path with a link left in it");
        FUZZ_CHECK(r->size == info.size() && r->size <= ServeFilePath::maxFileBytes, "a wrong size");
        FUZZ_CHECK(r->mime == ServeFilePath::mimeType(info.suffix()), "a content type not from the extension");
        // The transfer opens it below the vault with no link followed: the
        // resolved path must lead to the same file that way.
        FUZZ_CHECK(r->root == g_real, "a resolved vault that is not the real folder");
        const int rootFd = ::open(QFile::encodeName(r->root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        FUZZ_CHECK(rootFd >= 0, "cannot open the vault");
        const auto fd = OpenBeneath::open(rootFd, QFile::encodeName(path.mid(g_real.size() + 1)), O_RDONLY | O_NONBLOCK);
        ::close(rootFd);
        FUZZ_CHECK(fd.has_value(), "a resolved file that cannot be opened below the vault");
        struct stat opened {}, named {};
        FUZZ_CHECK(::fstat(*fd, &opened) == 0 && ::stat(QFile::encodeName(path).constData(), &named) == 0
                       && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev,
                   "opened below the vault, another file than the one resolved");
        ::close(*fd);
    } else {
        FUZZ_CHECK((r.error() == ServeFilePath::ServeError::invalidPath) == refusedAtOnce,
                   "invalid path given for a request that could be looked up, or the other way round");
    }
    FuzzSupport::checkLinearCost(
        input, [](const QByteArray& text) { (void)ServeFilePath::resolve(g_vault, QString::fromUtf8(text)); },
        "resolve", 4);
    return 0;
}
