// What a job left in its worktree, measured against the worktree before it:
// what counts (added, changed, deleted; folders too), what does not
// (untouched entries, what a link leads to), each bound at its edge, and
// folders shut to the measure, as root and as a second user for whom the
// modes the job set count.

#include "assistant/ivra/WorktreeChanges.h"
#include "common/OtherUser.h"
#include "common/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QtTest>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kAsOtherUser = "CORVANTA_CHANGES_AS_OTHER";

// The measure of everything in the folder: its text, or "none".
QByteArray measure(const QString& tree)
{
    return WorktreeChanges::check(tree, {}).value_or(QStringLiteral("none")).toUtf8();
}

// Every entry below the folder with its mode, as root sees them.
QStringList modesBelow(const QString& tree)
{
    QStringList out;
    QDirIterator it(tree, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        out << QDir(tree).relativeFilePath(path) + QStringLiteral(" %1").arg(st.st_mode & 07777, 0, 8);
    }
    out.sort();
    return out;
}

using Bounds = WorktreeChanges::Bounds;

Bounds small()
{
    Bounds b;
    b.paths = 5;
    b.nameBytes = 64;
    b.fileBytes = 1000;
    b.totalBytes = 1500;
    return b;
}

Bounds withPaths(qint64 paths)
{
    Bounds b = small();
    b.paths = paths;
    return b;
}

} // namespace

Q_DECLARE_METATYPE(WorktreeChanges::Bounds)

class TestWorktreeChanges : public QObject {
    Q_OBJECT

private slots:
    // Each row: what the job does in a folder that held a.md, sub/b.md,
    // sub/deep/c.md and a link l to a.md; the bounds; the result.
    void check_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<Bounds>("bounds");
        QTest::addColumn<QString>("expected");
        const QString none;
        const QString outside = "\"$OUTSIDE\"";

        QTest::newRow("nothing done") << ":" << withPaths(0) << none;
        QTest::newRow("a file read") << "cat a.md sub/deep/c.md > /dev/null" << withPaths(0) << none;
        QTest::newRow("a file touched") << "touch a.md" << withPaths(0) << "the job left more than 0 files";
        QTest::newRow("a file written again, same size") << "printf 'Ann.\\n' > sub/b.md" << withPaths(0)
                                                          << "the job left more than 0 files";
        QTest::newRow("a file replaced under its name") << "rm a.md && printf 'a\\n' > a.md" << withPaths(0)
                                                         << "the job left more than 0 files";
        QTest::newRow("a file added to a folder: the folder is no change")
            << "printf x > sub/new.md" << withPaths(1) << none;
        QTest::newRow("five new paths, folder included")
            << "mkdir n && printf x > n/1 && printf x > n/2 && printf x > n/3 && printf x > n/4" << small() << none;
        QTest::newRow("six new paths")
            << "mkdir n && printf x > n/1 && printf x > n/2 && printf x > n/3 && printf x > n/4 && printf x > n/5"
            << small() << "the job left more than 5 files";
        QTest::newRow("empty folders count") << "mkdir -p x/y/z/w/v/u" << small() << "the job left more than 5 files";
        QTest::newRow("deleted paths count, within") << "rm -r sub" << withPaths(4) << none;
        QTest::newRow("deleted paths count, past") << "rm -r sub" << withPaths(3) << "the job left more than 3 files";
        QTest::newRow("a folder swapped for a link is not walked, within")
            << "rm -r sub && ln -s /usr sub" << withPaths(4) << none;
        QTest::newRow("a folder swapped for a link is not walked, past")
            << "rm -r sub && ln -s /usr sub" << withPaths(3) << "the job left more than 3 files";
        QTest::newRow("a link to a huge file is no huge file")
            << "ln -s " + outside + "/huge big" << Bounds() << none;
        QTest::newRow("a link to a full folder is not walked")
            << "ln -s " + outside + "/many many" << withPaths(1) << none;
        // 64 bytes: the folder's "n", then "n/" and a name of 61.
        QTest::newRow("path names at their bound") << "mkdir n && printf x > n/" + QString(61, 'x') << small() << none;
        QTest::newRow("path names past their bound")
            << "mkdir n && printf x > n/" + QString(62, 'x') << small() << "the job left more than 64 bytes of path names";
        QTest::newRow("deleted names count")
            << "mkdir n && printf x > n/" + QString(58, 'x') + " && rm a.md" << small()
            << "the job left more than 64 bytes of path names";
        QTest::newRow("one file at its bound") << "head -c 1000 /dev/zero > f" << small() << none;
        QTest::newRow("one file past its bound") << "head -c 1001 /dev/zero > f" << small()
                                                 << "the job left more than 1000 bytes in one file";
        QTest::newRow("all files at their bound")
            << "head -c 1000 /dev/zero > f && head -c 500 /dev/zero > g" << small() << none;
        QTest::newRow("all files past their bound")
            << "head -c 1000 /dev/zero > f && head -c 501 /dev/zero > g" << small()
            << "the job left more than 1500 bytes in all";
        QTest::newRow("a file grown past the bound") << "truncate -s 1001 sub/b.md" << small()
                                                     << "the job left more than 1000 bytes in one file";
        // Sparse: by size, not by the blocks held.
        QTest::newRow("sparse, 1 GiB") << "truncate -s 1G f" << Bounds() << none;
        QTest::newRow("sparse, 1 GiB and a byte") << "truncate -s 1073741825 f" << Bounds()
                                                  << "the job left more than 1 GiB in one file";
        QTest::newRow("sparse, 1 TiB") << "truncate -s 1T f" << Bounds() << "the job left more than 1 GiB in one file";
        QTest::newRow("sparse, 2 GiB in two") << "truncate -s 1G f && truncate -s 1G g" << Bounds() << none;
        QTest::newRow("sparse, more than 2 GiB in three")
            << "truncate -s 768M f && truncate -s 768M g && truncate -s 768M h" << Bounds()
            << "the job left more than 2 GiB in all";
        QTest::newRow("10,000 paths") << "mkdir p && cd p && seq 1 9999 | xargs touch" << Bounds() << none;
        QTest::newRow("10,001 paths") << "mkdir p && cd p && seq 1 10000 | xargs touch" << Bounds()
                                      << "the job left more than 10,000 files";
        // Fifteen folders of 120 "é" each: a path of 3.6 KB per file.
        QTest::newRow("long names")
            << "d=$(printf '\\303\\251%.0s' $(seq 1 120)) && p=$d/$d/$d/$d/$d/$d/$d/$d/$d/$d/$d/$d/$d/$d/$d && mkdir -p $p "
               "&& cd $p && seq 1 1200 | xargs touch"
            << Bounds() << "the job left more than 4 MiB of path names";
    }
    void check()
    {
        QFETCH(QString, job);
        QFETCH(Bounds, bounds);
        QFETCH(QString, expected);
        const QString root = TestSupport::makeTempDir("changes");
        const QString tree = root + "/tree";
        const QString outside = root + "/outside";
        QVERIFY(TestSupport::writeFile(tree + "/a.md", "Ann\n"));
        QVERIFY(TestSupport::writeFile(tree + "/sub/b.md", "Bob.\n"));
        QVERIFY(TestSupport::writeFile(tree + "/sub/deep/c.md", "Cid\n"));
        QVERIFY(QFile::link("a.md", tree + "/l"));
        QDir().mkpath(outside + "/many");
        for (int i = 0; i < 20; ++i) QVERIFY(TestSupport::writeFile(outside + QStringLiteral("/many/%1").arg(i), "x"));
        QCOMPARE(TestSupport::runProgram("truncate", {"-s", "4G", outside + "/huge"}), 0);

        const WorktreeChanges::Baseline baseline = WorktreeChanges::take(tree);
        QCOMPARE(baseline.size(), 6);
        // A change made at once has a change time of its own.
        QTest::qWait(20);
        QByteArray err;
        QCOMPARE(TestSupport::runProgram("sh", {"-c", "OUTSIDE='" + outside + "' && " + job}, tree, nullptr, &err), 0);
        QVERIFY2(err.isEmpty(), err.constData());
        const std::optional<QString> passed = WorktreeChanges::check(tree, baseline, bounds);
        QCOMPARE(passed.value_or(QString()), expected);
    }

    // The measure follows no link out of the tree, the folder itself
    // included: a worktree that is a link is not read through it.
    void rootLinkIsNotFollowed()
    {
        const QString root = TestSupport::makeTempDir("changes");
        QVERIFY(TestSupport::writeFile(root + "/real/a.md", "Ann\n"));
        QVERIFY(QFile::link(root + "/real", root + "/tree"));
        QCOMPARE(WorktreeChanges::take(root + "/tree").size(), 0);
        QCOMPARE(WorktreeChanges::check(root + "/tree", {}), std::optional<QString>("the job's worktree could not be read"));
        QCOMPARE(WorktreeChanges::check(root + "/real", WorktreeChanges::take(root + "/real")), std::nullopt);
    }

    // A folder the job left that the measure cannot enter or list, or whose
    // entries' status it cannot read, ends the measure with its path: git,
    // reading as the same user after it, would see what the measure could
    // not. Looking changes no mode. Root reads any folder, and counts.
    void shutFolderEndsTheMeasure_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<bool>("other");
        QTest::addColumn<QString>("expected");
        const QString files = "mkdir -p wiki/h && printf x > wiki/h/1 && printf x > wiki/h/2 && ";
        const QString shut = "the job left a folder that cannot be read: ";
        const QString longName = QString(250, u'd');
        const QString longPath = "wiki/" + longName + '/' + longName + '/' + longName + '/' + longName + '/' + longName;
        const QList<std::tuple<const char*, QString, QString>> rows{
            {"mode 000", files + "chmod 000 wiki/h", shut + "wiki/h"},
            {"enter only (--x)", files + "chmod 100 wiki/h", shut + "wiki/h"},
            {"list only (r--)", files + "chmod 400 wiki/h", shut + "wiki/h"},
            {"no listing (-wx)", files + "chmod 300 wiki/h", shut + "wiki/h"},
            {"empty and shut", "mkdir -p wiki/e && chmod 000 wiki/e", shut + "wiki/e"},
            {"shut deep down", "mkdir -p wiki/a/b/c && printf x > wiki/a/b/c/1 && chmod 000 wiki/a/b/c", shut + "wiki/a/b/c"},
            {"read-only is readable (r-x)", files + "chmod 500 wiki/h", "none"},
            {"the name escaped", "d=\"$(printf 'wiki/h\\nx')\" && mkdir -p \"$d\" && chmod 000 \"$d\"",
             shut + "\"wiki/h\\nx\""},
            {"a long path, its start", "mkdir -p " + longPath + " && chmod 000 " + longPath,
             shut + longPath.first(1024) + u'…'},
        };
        for (const bool other : {false, true})
            for (const auto& [name, job, expected] : rows)
                QTest::addRow("%s, %s", name, other ? "other user" : "root")
                    << job << other << (other ? expected : QStringLiteral("none"));
    }
    void shutFolderEndsTheMeasure()
    {
        QFETCH(QString, job);
        QFETCH(bool, other);
        QFETCH(QString, expected);
        if (!other && ::geteuid() != 0) QSKIP("reading every shut folder needs the suite to run as root");
        const QString root = TestSupport::makeTempDir("changes");
        const QString tree = root + "/tree";
        QVERIFY(TestSupport::writeFile(tree + "/wiki/page.md", "Ann\n"));
        QCOMPARE(TestSupport::runProgram("sh", {"-c", job}, tree), 0);
        const QStringList modes = modesBelow(tree);
        QByteArray measured;
        if (other) {
            REQUIRE_OTHER_USER(account);
            OtherUser::openTestHome();
            QCOMPARE(::chmod(QFile::encodeName(root).constData(), 0755), 0);
            QCOMPARE(TestSupport::runProgram("chown", {"-R", QStringLiteral("%1:%2").arg(account->uid).arg(account->gid), tree}), 0);
            // A copy: the build tree may lie in a folder closed to that user.
            const OtherUser::ProgramCopy self(QCoreApplication::applicationFilePath());
            if (self.path().isEmpty()) QSKIP(qPrintable(self.why()));
            qputenv(kAsOtherUser, QFile::encodeName(tree));
            const OtherUser::Result r = OtherUser::run(self.path(), {}, 120000);
            qunsetenv(kAsOtherUser);
            QVERIFY2(r.exitCode == 0, r.err.constData());
            measured = r.out;
        } else {
            measured = measure(tree);
        }
        QCOMPARE(QString::fromUtf8(measured), expected);
        // Nothing was opened up on the way.
        QCOMPARE(modesBelow(tree), modes);
    }
};

int main(int argc, char** argv)
{
    // The measure as the other user, in a copy of this program.
    if (const char* tree = ::getenv(kAsOtherUser)) {
        const QByteArray out = measure(QFile::decodeName(tree));
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestWorktreeChanges test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worktreechanges.moc"
