/*
 * Tests ServeFilePath's resolve, errorText and mimeType against a temporary folder that
 * initTestCase builds once and every later test reuses. That folder holds a real vault reached
 * through a symlink, files at and one byte over maxFileBytes, and links pointing inside the vault,
 * outside it and at themselves. Each resolve row names either the ServeError expected or the file
 * inside the real vault, its size and its MIME type. Further tests cover a "~"-based vault under a
 * temporarily swapped HOME, and requests with up to 160000 path components.
 */
#include "common/TestSupport.h"

#include "remote/ServeFilePath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>


using ServeFilePath::ServeError;

// Registers std::optional<QString> with the meta-type system so addColumn and QFETCH can carry it
// as a data column.
Q_DECLARE_METATYPE(std::optional<QString>)

// Which vault paths a phone may download, over a real folder with links.
class TestServeFilePath : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_vault; // reached through a link, as a configured vault may be
    QString m_real; // the vault's own path

    // Creates the parent folders, then the file. A failing QVERIFY here returns only from make,
    // not from initTestCase, so setup continues after a failed file.
    static void make(const QString& path, qint64 size)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Sparse beyond a few bytes: only the size matters here.
        QVERIFY(f.resize(size));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Canonicalising the temporary root removes any links in it, so the expected paths match
        // the canonical paths that resolve returns.
        const QString root = QFileInfo(m_dir.path()).canonicalFilePath();
        m_real = root + QStringLiteral("/real-vault");
        m_vault = root + QStringLiteral("/vault");
        make(m_real + QStringLiteral("/notes/deep.md"), 10);
        make(m_real + QStringLiteral("/a.txt"), 3);
        make(m_real + QStringLiteral("/data.xyz"), 1);
        make(m_real + QStringLiteral("/empty.md"), 0);
        make(m_real + QStringLiteral("/limit.bin"), ServeFilePath::maxFileBytes);
        // The file sits one byte past the limit. resize leaves it sparse, so neither limit file
        // fills the disk.
        make(m_real + QStringLiteral("/huge.bin"), ServeFilePath::maxFileBytes + 1);
        make(root + QStringLiteral("/outside/secret.txt"), 5);
        // Every resolve against m_vault starts by passing through this link at the vault root.
        QVERIFY(QFile::link(m_real, m_vault));
        QVERIFY(QFile::link(root + QStringLiteral("/outside/secret.txt"), m_real + QStringLiteral("/out-link")));
        QVERIFY(QFile::link(root + QStringLiteral("/outside"), m_real + QStringLiteral("/dir-link")));
        QVERIFY(QFile::link(m_real + QStringLiteral("/notes/deep.md"), m_real + QStringLiteral("/in-link.txt")));
        // The link points at itself and can never be followed; the loop row expects notFound for
        // it.
        QVERIFY(QFile::link(m_real + QStringLiteral("/loop"), m_real + QStringLiteral("/loop")));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/vault-sibling")));
        // The name real-vault-2 shares the text prefix "real-vault". It catches a containment
        // check that compares strings instead of path components.
        make(root + QStringLiteral("/real-vault-2/x.md"), 1);
    }

    void resolve_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<int>("error"); // -1: resolved
        QTest::addColumn<QString>("file"); // inside the real vault
        QTest::addColumn<qint64>("size");
        QTest::addColumn<std::optional<QString>>("mime");
        const std::optional<QString> none;
        // Converts a ServeError to int to match the column type, since -1 marks rows that resolve
        // successfully.
        const auto e = [](ServeError x) { return int(x); };
        QTest::newRow("markdown in a subfolder") << "notes/deep.md" << -1 << "notes/deep.md" << qint64(10) << std::optional<QString>("text/markdown");
        QTest::newRow("extension outside the table") << "data.xyz" << -1 << "data.xyz" << qint64(1) << none;
        QTest::newRow("empty file") << "empty.md" << -1 << "empty.md" << qint64(0) << std::optional<QString>("text/markdown");
        QTest::newRow("climbs out and back") << "notes/../a.txt" << -1 << "a.txt" << qint64(3) << std::optional<QString>("text/plain");
        QTest::newRow("link inside the vault") << "in-link.txt" << -1 << "notes/deep.md" << qint64(10) << std::optional<QString>("text/markdown");
        QTest::newRow("exactly the limit") << "limit.bin" << -1 << "limit.bin" << ServeFilePath::maxFileBytes << none;
        // The empty request, an absolute path, "~" and an embedded NUL are all rejected as
        // invalidPath, before any file lookup.
        QTest::newRow("empty request") << "" << e(ServeError::invalidPath) << "" << qint64(0) << none;
        QTest::newRow("absolute") << "/etc/passwd" << e(ServeError::invalidPath) << "" << qint64(0) << none;
        QTest::newRow("home") << "~/x" << e(ServeError::invalidPath) << "" << qint64(0) << none;
        QTest::newRow("NUL inside") << QStringLiteral("a.txt") + QChar(0) + QStringLiteral("x") << e(ServeError::invalidPath) << "" << qint64(0) << none;
        QTest::newRow("climbs out to nothing") << "../x" << e(ServeError::escapes) << "" << qint64(0) << none;
        QTest::newRow("climbs out to a file") << "../outside/secret.txt" << e(ServeError::escapes) << "" << qint64(0) << none;
        QTest::newRow("a sibling sharing the prefix") << "../real-vault-2/x.md" << e(ServeError::escapes) << "" << qint64(0) << none;
        QTest::newRow("link to a file outside") << "out-link" << e(ServeError::escapes) << "" << qint64(0) << none;
        // The target is missing, yet the expected error is escapes, not notFound: leaving the
        // vault outranks the file's absence.
        QTest::newRow("missing file behind a link outside") << "dir-link/missing.md" << e(ServeError::escapes) << "" << qint64(0) << none;
        // "." and a folder both exist inside the vault but are not regular files.
        QTest::newRow("the vault itself") << "." << e(ServeError::notFile) << "" << qint64(0) << none;
        QTest::newRow("a folder") << "notes/" << e(ServeError::notFile) << "" << qint64(0) << none;
        QTest::newRow("missing file") << "notes/missing.md" << e(ServeError::notFound) << "" << qint64(0) << none;
        QTest::newRow("link to itself") << "loop" << e(ServeError::notFound) << "" << qint64(0) << none;
        QTest::newRow("one byte over the limit") << "huge.bin" << e(ServeError::tooLarge) << "" << qint64(0) << none;
    }

    void resolve()
    {
        QFETCH(QString, requested);
        QFETCH(int, error);
        QFETCH(QString, file);
        QFETCH(qint64, size);
        QFETCH(std::optional<QString>, mime);
        const auto r = ServeFilePath::resolve(m_vault, requested);
        // A non-negative error marks a failure row: only the error code is checked, and the result
        // has no file fields to compare.
        if (error >= 0) {
            QVERIFY(!r);
            QCOMPARE(int(r.error()), error);
            return;
        }
        QVERIFY(r);
        // The URL must be the canonical path under m_real, with the vault link resolved. For
        // in-link.txt, that means the deep.md it points to.
        QCOMPARE(r->url.toLocalFile(), m_real + u'/' + file);
        QCOMPARE(r->size, size);
        QCOMPARE(r->mime, mime);
    }

    void errorTexts()
    {
        QCOMPARE(ServeFilePath::errorText(ServeError::invalidPath), QStringLiteral("invalid path"));
        QCOMPARE(ServeFilePath::errorText(ServeError::escapes), QStringLiteral("path outside the vault"));
        QCOMPARE(ServeFilePath::errorText(ServeError::notFound), QStringLiteral("file not found"));
        QCOMPARE(ServeFilePath::errorText(ServeError::notFile), QStringLiteral("not a file"));
        QCOMPARE(ServeFilePath::errorText(ServeError::tooLarge), QStringLiteral("file too large"));
    }

    // The vault folder may be written from the home folder.
    void homeRelativeVault()
    {
        // HOME is saved and restored before any QVERIFY runs, so a failing check cannot leave HOME
        // changed for the tests that follow.
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(QFileInfo(m_dir.path()).canonicalFilePath()));
        const auto r = ServeFilePath::resolve(QStringLiteral("~/vault"), QStringLiteral("a.txt"));
        const auto e = ServeFilePath::resolve(QStringLiteral("~/vault"), QStringLiteral("../outside/secret.txt"));
        qputenv("HOME", home);
        QVERIFY(r);
        QCOMPARE(r->url.toLocalFile(), m_real + QStringLiteral("/a.txt"));
        QVERIFY(!e);
        QCOMPARE(e.error(), ServeError::escapes);
    }

    // A request of many components is answered like a short one (what it
    // costs is measured by bench/serve_file_path).
    void longRequestsAreAnswered_data()
    {
        QTest::addColumn<int>("components");
        QTest::newRow("one") << 1;
        QTest::newRow("twenty thousand") << 20000;
        QTest::newRow("a hundred and sixty thousand") << 160000;
    }
    void longRequestsAreAnswered()
    {
        QFETCH(int, components);
        QString requested;
        // Builds "notes/" repeated components times. Only the first level exists, so appending
        // x.md must give notFound, not a crash or a stall.
        for (int i = 0; i < components; ++i) requested += QStringLiteral("notes/");
        const auto missing = ServeFilePath::resolve(m_vault, requested + QStringLiteral("x.md"));
        QVERIFY(!missing);
        QCOMPARE(missing.error(), ServeError::notFound);
        // One more "../" than the number of "notes/" segments climbs just past the vault. With
        // components = 1, "notes/../../outside/secret.txt" lands on the root's outside/secret.txt,
        // giving escapes.
        const auto escaping = ServeFilePath::resolve(m_vault, requested + QStringLiteral("../").repeated(components + 1)
                                                                 + QStringLiteral("outside/secret.txt"));
        QVERIFY(!escaping);
        QCOMPARE(escaping.error(), ServeError::escapes);
    }

    void mimeType_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<std::optional<QString>>("mime");
        const auto m = [](const char* s) { return std::optional<QString>(QString::fromLatin1(s)); };
        QTest::newRow("md") << "md" << m("text/markdown");
        QTest::newRow("markdown") << "markdown" << m("text/markdown");
        // Upper-case extensions map like lower-case ones. The jpeg row below also passes "JPEG".
        QTest::newRow("upper case") << "MD" << m("text/markdown");
        QTest::newRow("txt") << "txt" << m("text/plain");
        QTest::newRow("pdf") << "pdf" << m("application/pdf");
        QTest::newRow("png") << "png" << m("image/png");
        QTest::newRow("jpg") << "jpg" << m("image/jpeg");
        QTest::newRow("jpeg") << "JPEG" << m("image/jpeg");
        QTest::newRow("gif") << "gif" << m("image/gif");
        QTest::newRow("json") << "json" << m("application/json");
        QTest::newRow("html") << "html" << m("text/html");
        QTest::newRow("htm") << "htm" << m("text/html");
        QTest::newRow("none") << "" << std::optional<QString>();
        QTest::newRow("unknown") << "docx" << std::optional<QString>();
        // "mdx" begins with "md" but must not match, so the table is looked up by the whole
        // extension.
        QTest::newRow("near miss") << "mdx" << std::optional<QString>();
    }

    void mimeType()
    {
        QFETCH(QString, extension);
        QFETCH(std::optional<QString>, mime);
        QCOMPARE(ServeFilePath::mimeType(extension), mime);
    }
};

// Runs the tests under a QCoreApplication; no GUI is needed.
QTEST_GUILESS_MAIN(TestServeFilePath)
#include "tst_servefilepath.moc"
