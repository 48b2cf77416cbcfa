// The web engine and the media decoders are loaded only from the program's
// own folder: the built program names no folder of the build tree, a copy
// of it with nothing beside it loads neither module (while the build tree
// still holds them), and the same copy with the modules placed as the build
// places them uses both.
#include "common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QtTest>

#include <elf.h>

#include <cstring>

namespace {

const QString kProgram = QStringLiteral(CORVANTA_PROGRAM);
const QString kProbe = QStringLiteral(CORVANTA_MODULE_PROBE);
const QStringList kModules{QStringLiteral(CORVANTA_WEBENGINE_MODULE), QStringLiteral(CORVANTA_MEDIA_MODULE)};

// Every section of an ELF file, as a name and its bytes, but the debug
// information: the debugger's map from the code to the source files, which
// names them by design (compressed by our link, so that `strings` of the
// whole file shows none of it either) and which an install strips.
QList<std::pair<QByteArray, QByteArray>> sectionsButDebugInfo(const QByteArray& elf)
{
    QList<std::pair<QByteArray, QByteArray>> out;
    if (elf.size() < qsizetype(sizeof(Elf64_Ehdr)) || !elf.startsWith(ELFMAG) || elf[EI_CLASS] != ELFCLASS64)
        return out;
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.constData(), sizeof eh);
    const auto header = [&](int i) {
        Elf64_Shdr sh{};
        const quint64 at = eh.e_shoff + quint64(i) * eh.e_shentsize;
        if (eh.e_shentsize >= sizeof sh && at + sizeof sh <= quint64(elf.size()))
            std::memcpy(&sh, elf.constData() + at, sizeof sh);
        return sh;
    };
    const Elf64_Shdr names = header(eh.e_shstrndx);
    for (int i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = header(i);
        if (sh.sh_type == SHT_NULL || sh.sh_type == SHT_NOBITS) continue;
        if (sh.sh_offset + sh.sh_size > quint64(elf.size())) continue;
        QByteArray name;
        if (names.sh_offset + sh.sh_name < quint64(elf.size()))
            name = QByteArray(elf.constData() + names.sh_offset + sh.sh_name);
        if (name.startsWith(".debug_") || name.startsWith(".zdebug_")) continue;
        out.append({name, elf.mid(qsizetype(sh.sh_offset), qsizetype(sh.sh_size))});
    }
    return out;
}

// A folder's path as `strings` shows it (UTF-8) and as `strings -e l` does
// (UTF-16LE, how a QStringLiteral is stored).
QList<std::pair<QByteArray, QString>> encodings(const QString& path)
{
    QByteArray utf16(reinterpret_cast<const char*>(path.utf16()), path.size() * 2);
    return {{path.toUtf8(), QStringLiteral("UTF-8")}, {utf16, QStringLiteral("UTF-16")}};
}

} // namespace

class TestModulesBeside : public QObject {
    Q_OBJECT

    QString m_dir;
    QString m_picture;
    QStringList m_made; // files this test made, removed at the end

    struct ProbeRun {
        QByteArray out;
        QByteArray err;
        int exit = -1;
    };

    ProbeRun runProbe(const QString& probe)
    {
        QProcess p;
        p.start(probe, {m_picture});
        ProbeRun run;
        if (!p.waitForStarted(EventWaits::minimumMs)) return run;
        // The web engine starts its own processes: room for a loaded machine.
        if (!p.waitForFinished(2 * EventWaits::minimumMs)) {
            p.kill();
            p.waitForFinished();
        }
        run.out = p.readAllStandardOutput();
        run.err = p.readAllStandardError();
        run.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return run;
    }

private slots:
    void initTestCase()
    {
        m_dir = TestSupport::makeTempDir(QStringLiteral("beside"));
        QImage red(64, 48, QImage::Format_RGB32);
        red.fill(Qt::red);
        const QString png = m_dir + QStringLiteral("/src.png");
        QVERIFY(red.save(png));
        m_made << png;
        m_picture = m_dir + QStringLiteral("/picture.heic");
        QCOMPARE(TestSupport::runProgram(QStringLiteral("heif-enc"), {QStringLiteral("-o"), m_picture, png}), 0);
        m_made << m_picture;
    }

    void cleanupTestCase()
    {
        for (const QString& f : std::as_const(m_made)) QFile::remove(f);
        QDir().rmdir(m_dir + QStringLiteral("/copy"));
        QDir().rmdir(m_dir);
    }

    // `make run` starts build/src/corvanta: the build puts the modules in
    // its folder, where it looks for them.
    void buildPutsModulesBesideTheProgram()
    {
        for (const QString& module : kModules) {
            QVERIFY2(QFileInfo(module).isFile(), qPrintable(module));
            QCOMPARE(QFileInfo(module).absolutePath(), QFileInfo(kProgram).absolutePath());
        }
    }

    // No folder of the build tree (nor of the sources) is built into the
    // program: code, data, symbols, anywhere but in the debug information.
    // The same search finds the build tree in this test program, which
    // names it.
    void noBuildTreePathInProgram()
    {
        QStringList folders{TestSupport::sourceDir(), TestSupport::binaryDir()};
        for (const QString& f : QStringList(folders)) {
            const QString real = QFileInfo(f).canonicalFilePath();
            if (!real.isEmpty() && !folders.contains(real)) folders << real;
        }
        QByteArray rodata;
        const auto found = [&](const QString& file) {
            QStringList out;
            QFile program(file);
            if (!program.open(QIODevice::ReadOnly)) return QStringList{QStringLiteral("unreadable: ") + file};
            const auto sections = sectionsButDebugInfo(program.readAll());
            if (sections.size() < 5) return QStringList{QStringLiteral("not an ELF program: ") + file};
            for (const auto& [name, bytes] : sections) {
                if (name == ".rodata") rodata = bytes;
                for (const QString& folder : std::as_const(folders))
                    for (const auto& [needle, encoding] : encodings(folder))
                        if (bytes.contains(needle))
                            out << QStringLiteral("%1 (%2) in %3").arg(folder, encoding, QString::fromLatin1(name));
            }
            return out;
        };
        const QStringList inTest = found(QCoreApplication::applicationFilePath());
        QVERIFY2(inTest.contains(QStringLiteral("%1 (UTF-16) in .rodata").arg(TestSupport::binaryDir())),
                 qPrintable(inTest.join(QStringLiteral("; "))));
        const QStringList inProgram = found(kProgram);
        QVERIFY2(inProgram.isEmpty(), qPrintable(kProgram + QStringLiteral(": ") + inProgram.join(QStringLiteral("; "))));
        // The modules are named there, without a folder.
        for (const QString& module : kModules) {
            const QString file = QFileInfo(module).fileName();
            QVERIFY2(rodata.contains(encodings(file).value(1).first), qPrintable(file));
        }
    }

    void loadsOnlyBesideTheProgram_data()
    {
        QTest::addColumn<bool>("beside");
        QTest::newRow("a copy alone") << false;
        QTest::newRow("a copy with the modules beside it") << true;
    }
    void loadsOnlyBesideTheProgram()
    {
        QFETCH(bool, beside);
        // The build tree holds both modules all along.
        for (const QString& module : kModules) QVERIFY2(QFileInfo(module).isFile(), qPrintable(module));
        const QString copy = m_dir + QStringLiteral("/copy");
        QVERIFY(QDir().mkpath(copy));
        const QString probe = copy + QStringLiteral("/module_probe");
        if (!QFileInfo::exists(probe)) {
            QVERIFY(QFile::copy(kProbe, probe));
            m_made << probe;
        }
        QStringList placed;
        for (const QString& module : kModules) placed << copy + u'/' + QFileInfo(module).fileName();
        for (qsizetype i = 0; i < kModules.size(); ++i) {
            if (beside && !QFileInfo::exists(placed[i])) {
                QVERIFY(QFile::copy(kModules[i], placed[i]));
                m_made << placed[i];
            } else if (!beside && m_made.contains(placed[i])) {
                QVERIFY(QFile::remove(placed[i]));
            }
            QCOMPARE(QFileInfo::exists(placed[i]), beside);
        }

        const ProbeRun run = runProbe(probe);
        QVERIFY2(run.exit == 0, run.err.constData());
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        if (beside) {
            QCOMPARE(lines[0], QByteArray("picture: 64x48"));
            QCOMPARE(lines[1], QByteArray("engine: loaded"));
        } else {
            QCOMPARE(lines[0], QByteArray("picture: none"));
            QCOMPARE(lines[1], QByteArray("engine: The web engine is not available."));
            // The log names each module where it was looked for.
            QVERIFY2(run.err.contains("The media decoders could not be loaded: " + placed[1].toUtf8() + " not found"),
                     run.err.constData());
            QVERIFY2(run.err.contains("The web engine could not be loaded: " + placed[0].toUtf8() + " not found"),
                     run.err.constData());
        }
    }
};

QTEST_MAIN(TestModulesBeside)
#include "tst_modulesbeside_webengine.moc"
