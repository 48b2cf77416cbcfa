#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Small helpers shared by the test suites.
namespace TestSupport {

QString sourceDir();
QString binaryDir();
QString fakesDir();  // tests/fakes
QString peersDir();  // tests/peers
// A fresh folder below the test's isolated root (or the system temp folder).
QString makeTempDir(const QString& prefix = QStringLiteral("t"));
bool writeFile(const QString& path, const QByteArray& data, bool executable = false);
QByteArray readFile(const QString& path);
// Runs a program synchronously, returning its exit code (-1 when it could not start).
int runProgram(const QString& program, const QStringList& args, const QString& cwd = QString(),
               QByteArray* out = nullptr, QByteArray* err = nullptr);
// "git" with the given arguments in cwd, with a fixed author and no user config.
int git(const QString& cwd, const QStringList& args, QByteArray* out = nullptr);

} // namespace TestSupport
