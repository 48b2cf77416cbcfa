/*
 * Tests RemoveTree::remove, removeNamedBelow and removeAt on trees holding links, shut modes,
 * special files, deep chains and concurrent swaps. Each time it checks that a sibling "outside"
 * folder keeps every entry and every byte. The same executable doubles as a helper: main first
 * checks three environment variables and, when one is set, performs a single removal on the given
 * path and exits with its result instead of running the suite. The test class sets these variables
 * and runs the program either as a second account through OtherUser, so that the owner's modes
 * count, or as a child QProcess under a data limit. Rows that need the second account skip with
 * the reason kept in initTestCase when it is unavailable.
 */
#include "common/OtherUser.h"
#include "common/TestSupport.h"

#include "platform/RemoveTree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Removing a tree another program wrote: nothing outside it goes, whatever
// links, modes, special files and depth it holds. Each case runs as root and
// as a second user, for whom the modes the tree's owner set count.
namespace {

// removeAs sets this to the tree path, and the helper run then calls RemoveTree::remove on it.
constexpr const char* kAsOtherUser = "CORVANTA_REMOVE_TREE_AS_OTHER";
// lookingChangesNoMode sets this, and the helper run then calls removeGitBelow and reports through
// its exit code.
constexpr const char* kNamedAsOtherUser = "CORVANTA_REMOVE_NAMED_AS_OTHER";
// deepChainInLimitedMemory sets this, and the helper run caps RLIMIT_DATA before removing.
constexpr const char* kWithLimitedData = "CORVANTA_REMOVE_TREE_LIMITED";
// 256 shifted left by 20 bits is 256 × 1,048,576 = 268,435,456 bytes.
constexpr rlim_t kDataLimit = rlim_t(256) << 20;

// Returns false if the root cannot be opened as a directory; otherwise it returns
// removeNamedBelow's own result. As a helper, that result becomes exit code 0 or 1.
bool removeGitBelow(const QString& root)
{
    const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = RemoveTree::removeNamedBelow(fd, ".git");
    ::close(fd);
    return ok;
}

// The target is stored exactly as given, so a relative target resolves later against the link's
// folder.
bool makeLink(const QString& target, const QString& at) { return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0; }
bool setMode(const QString& path, mode_t mode) { return ::chmod(QFile::encodeName(path).constData(), mode) == 0; }

// Lists hidden and system entries and symlinks as relative paths, sorted, so two listings compare
// equal only when the same names exist. No FollowSymlinks flag is set, so the listing never
// descends through a link.
QStringList filesBelow(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Uses lstat, so a dangling link, or a link standing as the tree, still counts as existing.
bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// `levels` nested folders `name` below `root`, made through descriptors: the
// path is far longer than any path the kernel takes whole.
bool makeDeep(const QString& root, int levels, const QByteArray& name = "d")
{
    // Each level is made and opened relative to the previous descriptor, so no path string ever
    // grows. For example, 3,000 levels of 255-byte names span about 768,000 bytes of path.
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < levels; ++i) {
        if (::mkdirat(fd, name.constData(), 0700) != 0) break;
        const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Only the last level gets last.txt, so the chain ends in a file rather than an empty
        // folder.
        if (i == levels - 1 && next >= 0) {
            const int file = ::openat(next, "last.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (file >= 0) ::close(file);
        }
        ::close(fd);
        fd = next;
        // Returns true after the last level is made. A failed mkdirat at any level, or a failed
        // openat before the last level, ends the loop with false.
        if (i == levels - 1) {
            ::close(fd);
            return true;
        }
    }
    // Closes the descriptor that was still open when the loop broke.
    if (fd >= 0) ::close(fd);
    return false;
}

bool makeSocket(const QString& path)
{
    // Binding creates a socket node at the path, and the node stays after close.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    // A path that cannot fit sun_path with its null is refused. The zeroed addr supplies the
    // terminator that memcpy leaves out.
    if (s < 0 || size_t(p.size()) >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

} // namespace

class TestRemoveTree : public QObject {
    Q_OBJECT

    QString m_base;
    // Empty when no second account could be set up. m_otherWhy then holds the reason used by the
    // skips.
    std::optional<OtherUser::Account> m_other;
    // This program where the other user can run it: the build tree may lie
    // in a folder closed to that user.
    std::unique_ptr<OtherUser::ProgramCopy> m_self;
    QString m_otherWhy;

    // A folder of the user's full of files, which no removal may reach.
    QString makeOutside(const QString& base)
    {
        const QString outside = base + QStringLiteral("/outside");
        for (int i = 0; i < 5; ++i)
            TestSupport::writeFile(outside + QStringLiteral("/file-%1.txt").arg(i), "keep");
        TestSupport::writeFile(outside + QStringLiteral("/sub/inner.txt"), "keep");
        return outside;
    }

    // Runs the removal in this process or, as the other user, in a copy of
    // this program (m_self).
    bool removeAs(bool other, const QString& path)
    {
        // As root, the removal runs in this process. Otherwise the path travels in kAsOtherUser to
        // the copy's main, with a 120,000 ms timeout. The variable is unset afterwards so later
        // children do not inherit it.
        if (!other) return RemoveTree::remove(path);
        qputenv(kAsOtherUser, QFile::encodeName(path));
        const OtherUser::Result r = OtherUser::run(m_self->path(), {}, 120000);
        qunsetenv(kAsOtherUser);
        return r.exitCode == 0;
    }

    void giveToOther(bool other, const QString& base)
    {
        if (!other) return;
        // chown -hR gives the whole base, the links themselves included, to the second account, so
        // the tree owner's modes apply to that user.
        QCOMPARE(TestSupport::runProgram(QStringLiteral("chown"),
                                         {QStringLiteral("-hR"), QStringLiteral("%1:%2").arg(m_other->uid).arg(m_other->gid), base}),
                 0);
    }

private slots:
    void initTestCase()
    {
        m_base = TestSupport::makeTempDir(QStringLiteral("removetree"));
        m_other = OtherUser::ensure(&m_otherWhy);
        // Prepares the test home for the second account only when such an account exists.
        if (m_other) OtherUser::openTestHome();
        if (m_other) m_self = std::make_unique<OtherUser::ProgramCopy>(QCoreApplication::applicationFilePath());
        // If the copy of the program could not be placed, its reason replaces m_otherWhy and the
        // other-user rows skip.
        if (m_self && m_self->path().isEmpty()) {
            m_otherWhy = m_self->why();
            m_other.reset();
        }
        ::chmod(QFile::encodeName(m_base).constData(), 0755);
    }

    void removesOnlyTheTree_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<bool>("other");
        for (const bool other : {false, true}) {
            const char* who = other ? "other user" : "root";
            // Six shapes times two users gives twelve rows, named for example "deep nesting, other
            // user".
            for (const char* shape : {"links at every level", "a link as the root", "shut folders", "special files",
                                      "deep nesting", "a plain file"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(shape), QLatin1String(who))))
                    << QString::fromLatin1(shape) << other;
        }
    }
    void removesOnlyTheTree()
    {
        QFETCH(QString, shape);
        QFETCH(bool, other);
        if (other && !m_other) QSKIP(qPrintable(m_otherWhy));
        // Each row uses a fresh subfolder with a random hex name, so rows never share a tree.
        const QString base = m_base + u'/' + QString::number(QRandomGenerator::global()->generate(), 16);
        QVERIFY(QDir().mkpath(base));
        setMode(base, 0755);
        const QString outside = makeOutside(base);
        const QString tree = base + QStringLiteral("/tree");

        if (shape == QLatin1String("links at every level")) {
            QVERIFY(TestSupport::writeFile(tree + QStringLiteral("/a/b/c/file.txt"), "x"));
            for (const QString& dir : {tree, tree + QStringLiteral("/a"), tree + QStringLiteral("/a/b"), tree + QStringLiteral("/a/b/c")}) {
                QVERIFY(makeLink(outside, dir + QStringLiteral("/to-outside")));
                QVERIFY(makeLink(outside + QStringLiteral("/file-0.txt"), dir + QStringLiteral("/to-file")));
                // From tree/a/b/c this target reaches base/outside. From the shallower levels it
                // climbs past base.
                QVERIFY(makeLink(QStringLiteral("../../../../outside"), dir + QStringLiteral("/relative")));
                QVERIFY(makeLink(QStringLiteral("/nowhere/at/all"), dir + QStringLiteral("/dangling")));
            }
        } else if (shape == QLatin1String("a link as the root")) {
            // The tree itself is a link to outside. Only the link may go, and the listing check
            // shows the folder stays whole.
            QVERIFY(makeLink(outside, tree));
        } else if (shape == QLatin1String("shut folders")) {
            QVERIFY(TestSupport::writeFile(tree + QStringLiteral("/shut/inner/file.txt"), "x"));
            QVERIFY(TestSupport::writeFile(tree + QStringLiteral("/readonly/file.txt"), "x"));
            QVERIFY(TestSupport::writeFile(tree + QStringLiteral("/nosearch/file.txt"), "x"));
            QVERIFY(TestSupport::writeFile(tree + QStringLiteral("/unreadable.txt"), "x"));
            // The inner folder is shut before its parent, since once shut is at 0 a non-root
            // caller cannot reach inner by path. 0500 allows listing and entering but no
            // unlinking, and 0600 allows listing but not entering.
            QVERIFY(setMode(tree + QStringLiteral("/unreadable.txt"), 0));
            QVERIFY(setMode(tree + QStringLiteral("/shut/inner"), 0));
            QVERIFY(setMode(tree + QStringLiteral("/shut"), 0));
            QVERIFY(setMode(tree + QStringLiteral("/readonly"), 0500));
            QVERIFY(setMode(tree + QStringLiteral("/nosearch"), 0600));
        } else if (shape == QLatin1String("special files")) {
            QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub")));
            QCOMPARE(::mkfifo(QFile::encodeName(tree + QStringLiteral("/sub/fifo")).constData(), 0600), 0);
            QVERIFY(makeSocket(tree + QStringLiteral("/sub/sock")));
            QVERIFY(TestSupport::writeFile(tree + QStringLiteral("/hard-target"), "x"));
            // A hard link to the user's file goes as a name; the file stays.
            if (!other)
                QCOMPARE(::link(QFile::encodeName(outside + QStringLiteral("/file-1.txt")).constData(),
                                QFile::encodeName(tree + QStringLiteral("/sub/hard")).constData()),
                         0);
        } else if (shape == QLatin1String("deep nesting")) {
            QVERIFY(QDir().mkpath(tree));
            // 5,000 levels of "d", made through descriptors.
            QVERIFY(makeDeep(tree, 5000));
        } else {
            // The plain-file shape has the tree as a single file rather than a folder.
            QVERIFY(TestSupport::writeFile(tree, "x"));
        }
        // The listing is taken before the chown and the removal, so any later loss under outside
        // shows up in the compare.
        const QStringList before = filesBelow(outside);
        giveToOther(other, base);
        QVERIFY(removeAs(other, tree));
        QVERIFY(!exists(tree));
        QCOMPARE(filesBelow(outside), before);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(TestSupport::readFile(outside + QStringLiteral("/file-%1.txt").arg(i)), QByteArray("keep"));
        // Removing the shut tree must not take the folder above it.
        if (shape == QLatin1String("shut folders")) QVERIFY(exists(base));
    }

    // A program still running swaps a folder of the tree with a link to the
    // user's folder over and over: the walk never enters the user's folder
    // (the tree may be left in part; its clean-up waits for the program's end).
    void aSwapDuringTheWalkStaysInside()
    {
        // Twenty attempts, each in a fresh base, give the race several chances to hit.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const QString base = m_base + QStringLiteral("/swap-%1").arg(attempt);
            QVERIFY(QDir().mkpath(base));
            const QString outside = makeOutside(base);
            const QString tree = base + QStringLiteral("/tree");
            for (int i = 0; i < 50; ++i)
                QVERIFY(TestSupport::writeFile(tree + QStringLiteral("/swapped/f%1.txt").arg(i), "x"));
            QVERIFY(makeLink(outside, tree + QStringLiteral("/other")));
            const QStringList before = filesBelow(outside);
            // The swapper works through a descriptor held on the tree, so its renames stay in that
            // folder whatever happens to the path.
            const int fd = ::open(QFile::encodeName(tree).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            std::atomic<bool> stop{false};
            std::atomic<int> swaps{0};
            std::thread swapper([&] {
                while (!stop.load())
                    if (::renameat2(fd, "swapped", fd, "other", RENAME_EXCHANGE) == 0) ++swaps;
            });
            while (swaps.load() < 100) std::this_thread::yield();
            // The result is ignored because the removal may stop partway while the names keep
            // changing.
            RemoveTree::remove(tree);
            stop = true;
            swapper.join();
            ::close(fd);
            QCOMPARE(filesBelow(outside), before);
            // Once the swapper has stopped, a second removal must finish the tree.
            RemoveTree::remove(tree);
            QVERIFY(!exists(tree));
            QCOMPARE(filesBelow(outside), before);
        }
    }

    // Every ".git" below the root goes, its own stays, and nothing is
    // followed on the way.
    void removeNamedBelow()
    {
        const QString base = m_base + QStringLiteral("/named");
        const QString outside = makeOutside(base);
        QVERIFY(TestSupport::writeFile(outside + QStringLiteral("/.git/config"), "keep"));
        const QString root = base + QStringLiteral("/root");
        // The root's own .git is a file and must stay. Only .git entries below the root go.
        QVERIFY(TestSupport::writeFile(root + QStringLiteral("/.git"), "gitdir: elsewhere\n"));
        QVERIFY(TestSupport::writeFile(root + QStringLiteral("/page.md"), "x"));
        QVERIFY(TestSupport::writeFile(root + QStringLiteral("/nested/.git/config"), "x"));
        QVERIFY(TestSupport::writeFile(root + QStringLiteral("/nested/page.md"), "x"));
        QVERIFY(TestSupport::writeFile(root + QStringLiteral("/a/b/.git"), "gitdir: /x\n"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/c")));
        // c/.git is a link named .git that points at outside's .git. The expected list keeps c but
        // not the link, and outside's .git stays.
        QVERIFY(makeLink(outside + QStringLiteral("/.git"), root + QStringLiteral("/c/.git")));
        QVERIFY(makeLink(outside, root + QStringLiteral("/through")));
        // Below a folder set to 0, the expected list keeps shut and shut/deeper but not the .git
        // inside them.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/shut/deeper/.git")));
        QVERIFY(setMode(root + QStringLiteral("/shut"), 0));
        const QStringList before = filesBelow(outside);
        const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QVERIFY(RemoveTree::removeNamedBelow(fd, ".git"));
        ::close(fd);
        // Every nested .git is gone, the root's .git file remains, and "through" is listed as the
        // link itself.
        QCOMPARE(filesBelow(root),
                 (QStringList{".git", "a", "a/b", "c", "nested", "nested/page.md", "page.md", "shut", "shut/deeper", "through"}));
        QCOMPARE(filesBelow(outside), before);
    }

    // Looking for ".git" changes no mode: a folder shut to the walk keeps
    // its modes and what it holds, and the search says it could not look
    // everywhere. Root looks into every folder.
    void lookingChangesNoMode_data()
    {
        QTest::addColumn<bool>("other");
        QTest::newRow("root") << false;
        QTest::newRow("other user") << true;
    }
    void lookingChangesNoMode()
    {
        QFETCH(bool, other);
        if (other && !m_other) QSKIP(qPrintable(m_otherWhy));
        if (!other && ::geteuid() != 0) QSKIP("looking into every shut folder needs the suite to run as root");
        const QString base = m_base + QStringLiteral("/looking-") + (other ? QStringLiteral("other") : QStringLiteral("root"));
        const QString root = base + QStringLiteral("/root");
        QVERIFY(TestSupport::writeFile(root + QStringLiteral("/.git"), "gitdir: elsewhere\n"));
        QVERIFY(TestSupport::writeFile(root + QStringLiteral("/nested/.git/config"), "x"));
        // 0 allows nothing. 0100 gives the owner search without listing, and 0400 gives listing
        // without search.
        const QList<std::pair<const char*, mode_t>> shut{{"shut", 0}, {"enter-only", 0100}, {"list-only", 0400}};
        for (const auto& [name, mode] : shut)
            QVERIFY(TestSupport::writeFile(root + u'/' + QLatin1String(name) + QStringLiteral("/inner/.git/config"), "x"));
        giveToOther(other, base);
        // The modes are set only after the files inside are written and the tree has been handed
        // over, since writing needs the folders open.
        for (const auto& [name, mode] : shut) QVERIFY(setMode(root + u'/' + QLatin1String(name), mode));
        bool found = false;
        if (other) {
            qputenv(kNamedAsOtherUser, QFile::encodeName(root));
            const OtherUser::Result r = OtherUser::run(m_self->path(), {}, 120000);
            qunsetenv(kNamedAsOtherUser);
            // Exit 1 is the expected "could not look everywhere". Any other code fails with the
            // helper's stderr as the message.
            QVERIFY2(r.exitCode == 0 || r.exitCode == 1, r.err.constData());
            found = r.exitCode == 0;
        } else {
            found = removeGitBelow(root);
        }
        // As root the search reaches every folder and reports true. The second account cannot
        // search the shut folders and reports false.
        QCOMPARE(found, !other);
        for (const auto& [name, mode] : shut) {
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(root + u'/' + QLatin1String(name)).constData(), &st), 0);
            // Each shut folder keeps its mode. Its inner .git survives only in the other-user row.
            QCOMPARE(st.st_mode & 07777, mode);
            QCOMPARE(exists(root + u'/' + QLatin1String(name) + QStringLiteral("/inner/.git/config")), other);
        }
        // In both rows the reachable nested .git is removed and the root's own .git stays.
        QVERIFY(!exists(root + QStringLiteral("/nested/.git")));
        QVERIFY(exists(root + QStringLiteral("/.git")));
    }

    void refusesNonNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        // None of these names a single entry. removeAt must refuse them all, and because "a/b"
        // exists, a removal that followed the path would visibly delete it.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("dot") << QByteArray(".");
        QTest::newRow("dot dot") << QByteArray("..");
        QTest::newRow("a path") << QByteArray("a/b");
    }
    void refusesNonNames()
    {
        QFETCH(QByteArray, name);
        const QString root = m_base + QStringLiteral("/names");
        QVERIFY(TestSupport::writeFile(root + QStringLiteral("/a/b"), "x"));
        const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(!RemoveTree::removeAt(fd, name));
        ::close(fd);
        QVERIFY(exists(root + QStringLiteral("/a/b")));
    }

    // A chain of folders goes whole in a process whose data is limited to
    // 256 MB: what the removal holds grows with the depth and the names, not
    // with the square of the path (3,000 levels of 255 bytes hold 1.1 GB of
    // paths, 20,000 of one byte 400 MB).
    void deepChainInLimitedMemory_data()
    {
        QTest::addColumn<int>("levels");
        QTest::addColumn<int>("nameLength");
        QTest::newRow("3,000 levels of 255-byte names") << 3000 << 255;
        QTest::newRow("20,000 levels of one-byte names") << 20000 << 1;
    }
    void deepChainInLimitedMemory()
    {
        QFETCH(int, levels);
        QFETCH(int, nameLength);
        const QString base = m_base + QStringLiteral("/chain-%1").arg(levels);
        const QString tree = base + QStringLiteral("/tree");
        const QString outside = makeOutside(base);
        QVERIFY(QDir().mkpath(tree));
        // Left by a failed removal: gone without the limit.
        const auto cleanUp = qScopeGuard([base] { RemoveTree::remove(base); });
        // Each level's name is nameLength bytes of 'n'.
        QVERIFY(makeDeep(tree, levels, QByteArray(nameLength, 'n')));
        const QStringList before = filesBelow(outside);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child is an unchanged copy of this program run as the same user. The variable makes
        // its main apply the limit and remove tree.
        env.insert(QString::fromLatin1(kWithLimitedData), tree);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted(60000));
        // Allows up to 900,000 ms, that is 15 minutes, for the deepest chain.
        QVERIFY(child.waitForFinished(900000));
        const QByteArray err = child.readAllStandardError();
        // A crash, such as a failed allocation under the limit, shows as an abnormal exit. The
        // last 2,000 bytes of stderr go into the message.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable("the removal crashed (out of memory?): " + err.right(2000)));
        QVERIFY2(child.exitCode() == 0, qPrintable(QStringLiteral("exit %1: ").arg(child.exitCode()) + err.right(2000)));
        // The child's stdout carries the peak resident figure printed by main.
        qInfo().noquote() << "removed" << levels << "levels:" << child.readAllStandardOutput().trimmed();
        QVERIFY(!exists(tree));
        QCOMPARE(filesBelow(outside), before);
    }
};

// The variables are checked in order before any QCoreApplication exists, so a helper run performs
// one removal and never starts the suite.
int main(int argc, char** argv)
{
    // The removal as the other user, in a copy of this program.
    if (const char* path = ::getenv(kAsOtherUser)) return RemoveTree::remove(QFile::decodeName(path)) ? 0 : 1;
    if (const char* path = ::getenv(kNamedAsOtherUser)) return removeGitBelow(QFile::decodeName(path)) ? 0 : 1;
    if (const char* path = ::getenv(kWithLimitedData)) {
#if !defined(__SANITIZE_ADDRESS__)
        // The address sanitizer's shadow memory counts as data: no limit there.
        const rlimit limit{kDataLimit, kDataLimit};
        // Exit code 3 tells a failure to set the limit apart from a failed removal, which exits
        // with 1.
        if (::setrlimit(RLIMIT_DATA, &limit) != 0) return 3;
#endif
        const bool ok = RemoveTree::remove(QFile::decodeName(path));
        // VmHWM is the peak resident set size the kernel reports for the process, printed for the
        // parent to log.
        std::printf("peak resident %lld KiB\n", TestSupport::statusKiB("VmHWM"));
        return ok ? 0 : 1;
    }
    // With none of the variables set, the program runs the test suite as usual.
    QCoreApplication app(argc, argv);
    TestRemoveTree test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_removetree.moc"
