#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

namespace TestSupport {

QString sourceDir() { return QStringLiteral(CORVANTA_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(CORVANTA_BINARY_DIR); }
QString fakesDir() { return sourceDir() + QStringLiteral("/tests/fakes"); }
QString peersDir() { return sourceDir() + QStringLiteral("/tests/peers"); }

QString makeTempDir(const QString& prefix)
{
    QString root = qEnvironmentVariable("CORVANTA_TEST_ROOT");
    if (root.isEmpty()) root = QDir::tempPath();
    const QString dir = root + u'/' + prefix + u'-' + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QDir().mkpath(dir);
    return dir;
}

bool writeFile(const QString& path, const QByteArray& data, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(data);
    f.close();
    if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    return true;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

int runProgram(const QString& program, const QStringList& args, const QString& cwd, QByteArray* out, QByteArray* err)
{
    QProcess p;
    if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForStarted(-1)) return -1;
    p.waitForFinished(-1);
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

int git(const QString& cwd, const QStringList& args, QByteArray* out)
{
    QStringList full{QStringLiteral("-c"), QStringLiteral("user.name=Test"), QStringLiteral("-c"),
                     QStringLiteral("user.email=test@example.invalid"), QStringLiteral("-c"),
                     QStringLiteral("init.defaultBranch=main"), QStringLiteral("-c"), QStringLiteral("commit.gpgsign=false")};
    full += args;
    return runProgram(QStringLiteral("git"), full, cwd, out);
}

} // namespace TestSupport
