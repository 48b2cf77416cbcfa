/*
 * Tests OpenBeneath's open, privateFolder and readFile against a fixture tree built once in
 * initTestCase: a root folder with files, relative and absolute symlinks that point both inside
 * and outside it, and an O_PATH descriptor held on that root. Each open case runs twice, once with
 * the component walk switched off and once with it on, so both ways of resolving must refuse the
 * same links, escapes and missing names. The walk switch is process-wide state that each test
 * leaves set, and cleanupTestCase resets it. privateFolder rows each build a fresh parent, while
 * readFile adds a folder of sized files, a FIFO and a socket on its first row and checks both of
 * its overloads.
 */
#include "common/TestSupport.h"

#include "platform/OpenBeneath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Opening below a held folder: links are never followed, inside or out,
// whichever way the kernel lets the path be resolved.
class TestOpenBeneath : public QObject {
    Q_OBJECT

    QString m_base;
    // The held folder. m_base also holds "outside" next to it, which every escape case aims at.
    QString m_root;
    // O_PATH descriptor of m_root, opened in initTestCase and closed in cleanupTestCase; -1 until
    // then.
    int m_rootFd = -1;

    // Makes a single read of at most 256 bytes, which is enough for the one- to six-byte fixture
    // files. A failed read yields an empty array, which never equals a non-empty expected content,
    // so the compare fails.
    static QByteArray readAll(int fd)
    {
        QByteArray out(256, '\0');
        const ssize_t n = ::read(fd, out.data(), out.size());
        out.truncate(n < 0 ? 0 : n);
        return out;
    }
    // Returns the permission bits of the path itself, using the 07777 mask to drop the file type.
    // It uses lstat, so a symlink is never followed. If lstat fails, the zeroed stat gives 0.
    static mode_t modeOf(const QString& path)
    {
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 07777;
    }

private slots:
    void initTestCase()
    {
        m_base = TestSupport::makeTempDir(QStringLiteral("beneath"));
        m_root = m_base + QStringLiteral("/root");
        QVERIFY(TestSupport::writeFile(m_root + QStringLiteral("/a.txt"), "A"));
        QVERIFY(TestSupport::writeFile(m_root + QStringLiteral("/sub/b.txt"), "B"));
        QVERIFY(TestSupport::writeFile(m_root + QStringLiteral("/sub/deeper/c.txt"), "C"));
        QVERIFY(TestSupport::writeFile(m_base + QStringLiteral("/outside/secret"), "SECRET"));
        // Relative link targets resolve against the link's own folder, so link-file points at
        // root/a.txt and link-dir at root/sub, both inside the root.
        QVERIFY(QFile::link(QStringLiteral("a.txt"), m_root + QStringLiteral("/link-file")));
        QVERIFY(QFile::link(QStringLiteral("sub"), m_root + QStringLiteral("/link-dir")));
        // out-file climbs to base/outside/secret from the top level, and out-dir is an absolute
        // folder link one level down, so escapes are tried at two depths.
        QVERIFY(QFile::link(QStringLiteral("../outside/secret"), m_root + QStringLiteral("/out-file")));
        QVERIFY(QFile::link(m_base + QStringLiteral("/outside"), m_root + QStringLiteral("/sub/out-dir")));
        // An O_PATH descriptor can only anchor *at lookups and cannot be read from.
        // OpenBeneath::open receives it as the base of every lookup.
        m_rootFd = ::open(QFile::encodeName(m_root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(m_rootFd >= 0);
    }

    void cleanupTestCase()
    {
        ::close(m_rootFd);
        // Leaves the process-wide switch off so nothing run after the suite inherits the last
        // row's mode.
        OpenBeneath::setComponentWalkForTests(false);
    }

    void open_data()
    {
        QTest::addColumn<bool>("walk");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QByteArray>("content"); // empty: refused
        // An empty content ({}) means the open must fail. "sub//./b.txt" is accepted because
        // doubled slashes and "." stay in place, while "sub/../a.txt" is refused even though it
        // would end inside.
        const QList<std::pair<const char*, QByteArray>> rows = {
            {"a.txt", "A"},
            {"sub/b.txt", "B"},
            {"sub//./b.txt", "B"},
            {"sub/deeper/c.txt", "C"},
            {"link-file", {}}, // a link, even one that stays inside
            {"link-dir/b.txt", {}},
            {"out-file", {}},
            {"sub/out-dir/secret", {}},
            {"../outside/secret", {}},
            {"sub/../a.txt", {}},
            {"/etc/passwd", {}},
            {"missing", {}},
            {"", {}},
        };
        // Each row appears once per mode, named for example "one call: 'a.txt'" and "component
        // walk: 'a.txt'".
        for (const bool walk : {false, true}) {
            for (const auto& [relative, content] : rows) {
                QTest::addRow("%s: '%s'", walk ? "component walk" : "one call", relative)
                    << walk << QString::fromUtf8(relative) << content;
            }
        }
    }

    void open()
    {
        QFETCH(bool, walk);
        QFETCH(QString, relative);
        QFETCH(QByteArray, content);
        // The mode is chosen before the open and stays in force for later tests until changed
        // again.
        OpenBeneath::setComponentWalkForTests(walk);
        const auto fd = OpenBeneath::open(m_rootFd, QFile::encodeName(relative), O_RDONLY);
        // For a refusal, any descriptor opened by mistake is closed before the check fails, and
        // the error must be a non-zero errno value.
        if (content.isEmpty()) {
            if (fd) ::close(*fd);
            QVERIFY(!fd);
            QVERIFY(fd.error() != 0);
            return;
        }
        // strerror is only given the real error when the open failed. On success it gets 0, and
        // the message is never shown.
        QVERIFY2(fd, qPrintable(QString::fromLocal8Bit(strerror(fd ? 0 : fd.error()))));
        QCOMPARE(readAll(*fd), content);
        // The returned descriptor must carry close-on-exec even though the caller asked only for
        // O_RDONLY.
        QVERIFY(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
        ::close(*fd);
    }

    // A file created below: made with the mode asked for, where it was asked.
    void createsBelow()
    {
        // The name differs per mode, so the O_EXCL create of the second pass does not collide with
        // the file the first pass made.
        for (const bool walk : {false, true}) {
            OpenBeneath::setComponentWalkForTests(walk);
            const QString name = walk ? QStringLiteral("made-walk") : QStringLiteral("made-call");
            const auto fd = OpenBeneath::open(m_rootFd, "sub/deeper/" + QFile::encodeName(name),
                                              O_WRONLY | O_CREAT | O_EXCL, 0600);
            QVERIFY(fd);
            QCOMPARE(::write(*fd, "x", 1), 1);
            ::close(*fd);
            // lstat on the full path shows the file landed in sub/deeper with exactly the mode
            // asked for.
            QCOMPARE(modeOf(m_root + QStringLiteral("/sub/deeper/") + name), mode_t(0600));
            // Through a link to a folder: nothing is made.
            const auto through = OpenBeneath::open(m_rootFd, "link-dir/" + QFile::encodeName(name),
                                                   O_WRONLY | O_CREAT | O_EXCL, 0600);
            // link-dir resolves to sub, so a file made through it would appear as sub/<name>. The
            // next check looks exactly there.
            QVERIFY(!through);
            QVERIFY(!QFile::exists(m_root + QStringLiteral("/sub/") + name));
        }
    }

    void privateFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("ok");
        // The kind column picks what sits at parent/p before the call. The ok column says whether
        // privateFolder must return a descriptor.
        QTest::newRow("missing: made") << "missing" << true;
        QTest::newRow("too open: tightened") << "open" << true;
        QTest::newRow("a link to a folder") << "link" << false;
        QTest::newRow("a file") << "file" << false;
        QTest::newRow("another user's folder") << "foreign" << false;
    }

    void privateFolder()
    {
        QFETCH(QString, kind);
        QFETCH(bool, ok);
        // Each row gets its own parent, so what one kind leaves at "p" cannot affect the next row.
        const QString parent = TestSupport::makeTempDir(QStringLiteral("private"));
        const QString path = parent + QStringLiteral("/p");
        const QString target = parent + QStringLiteral("/target");
        QVERIFY(QDir().mkpath(target));
        // target, at 0755, is the link row's destination. Its mode is read again at the end to
        // show nothing was changed through the link.
        QVERIFY(::chmod(QFile::encodeName(target).constData(), 0755) == 0);
        if (kind == u"open") {
            QVERIFY(QDir().mkpath(path));
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0777) == 0);
        } else if (kind == u"link") {
            QVERIFY(QFile::link(target, path));
        } else if (kind == u"file") {
            QVERIFY(TestSupport::writeFile(path, "x"));
        } else if (kind == u"foreign") {
            // Giving a folder to another owner needs root, so without root the row is skipped
            // rather than failed.
            if (::geteuid() != 0) QSKIP("needs root to give a folder to another user");
            QVERIFY(QDir().mkpath(path));
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
        }
        // Unlike m_rootFd, this is a readable O_RDONLY directory descriptor.
        const int parentFd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(parentFd >= 0);
        const auto fd = OpenBeneath::privateFolder(parentFd, "p");
        ::close(parentFd);
        // For example, the "too open" row starts at 0777 and must come back as a directory at
        // exactly 0700.
        QCOMPARE(bool(fd), ok);
        if (fd) {
            struct stat st {};
            QVERIFY(::fstat(*fd, &st) == 0);
            QVERIFY(S_ISDIR(st.st_mode));
            ::close(*fd);
            QCOMPARE(modeOf(path), mode_t(0700));
        }
        // Nothing reached through the link, and another user's folder kept as it was.
        QCOMPARE(modeOf(target), mode_t(0755));
        // The foreign folder must be refused without its mode being tightened.
        if (kind == u"foreign") QCOMPARE(modeOf(path), mode_t(0755));
    }

    // Files another program made: only a plain file within the bound is
    // read, and nothing else there holds the reader.
    void readFile_data()
    {
        QTest::addColumn<QString>("name");
        // An empty optional means readFile must refuse. An engaged empty array means an empty file
        // is read successfully.
        QTest::addColumn<std::optional<QByteArray>>("expected");
        QTest::newRow("plain file") << "sized/four" << std::optional<QByteArray>("FOUR");
        QTest::newRow("empty file") << "sized/empty" << std::optional<QByteArray>("");
        // With the bound of 4 passed below, "FIVE!" at five bytes is one over the limit. "FOUR"
        // sits exactly at the bound and is accepted.
        QTest::newRow("one byte past the bound") << "sized/five" << std::optional<QByteArray>();
        // Opening a FIFO for reading blocks until a writer appears, so a hang here would mean
        // readFile opened it.
        QTest::newRow("pipe") << "sized/pipe" << std::optional<QByteArray>();
        QTest::newRow("socket") << "sized/socket" << std::optional<QByteArray>();
        QTest::newRow("link to a plain file") << "link-file" << std::optional<QByteArray>();
        QTest::newRow("folder") << "sub" << std::optional<QByteArray>();
        QTest::newRow("below a linked folder") << "link-dir/b.txt" << std::optional<QByteArray>();
        QTest::newRow("missing") << "sized/none" << std::optional<QByteArray>();
    }
    void readFile()
    {
        QFETCH(QString, name);
        QFETCH(std::optional<QByteArray>, expected);
        const QString sized = m_root + QStringLiteral("/sized");
        // The fixtures are made only on the first row, guarded by whether the pipe exists, and
        // later rows reuse them.
        if (!QFileInfo::exists(sized + QStringLiteral("/pipe"))) {
            QVERIFY(TestSupport::writeFile(sized + QStringLiteral("/four"), "FOUR"));
            QVERIFY(TestSupport::writeFile(sized + QStringLiteral("/empty"), ""));
            QVERIFY(TestSupport::writeFile(sized + QStringLiteral("/five"), "FIVE!"));
            QCOMPARE(::mkfifo(QFile::encodeName(sized + QStringLiteral("/pipe")).constData(), 0600), 0);
            // Binding creates the socket node in the folder. Closing the socket afterwards leaves
            // that node behind as the file under test.
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const QByteArray path = QFile::encodeName(sized + QStringLiteral("/socket"));
            // sun_path must hold the path plus its terminating null, so the size must be strictly
            // less than the field.
            QVERIFY(size_t(path.size()) < sizeof addr.sun_path);
            std::memcpy(addr.sun_path, path.constData(), size_t(path.size()) + 1);
            QCOMPARE(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(s);
        }
        // The same row is checked through both overloads, one resolving from the root's path and
        // one from the held descriptor, each with a 4-byte bound.
        QCOMPARE(OpenBeneath::readFile(m_root, QFile::encodeName(name), 4), expected);
        QCOMPARE(OpenBeneath::readFile(m_rootFd, QFile::encodeName(name), 4), expected);
    }
};

// The main function runs the suite without a GUI application object.
QTEST_GUILESS_MAIN(TestOpenBeneath)
#include "tst_openbeneath.moc"
