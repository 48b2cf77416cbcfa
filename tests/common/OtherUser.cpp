/*
 * Gives tests a second, unprivileged local account and runs programs as it. ensure() finds or
 * creates the account, and run(), start() and ProgramCopy each call it first, so each of them
 * comes back empty when the process is not root. run() and start() both start setpriv with the
 * account's ids, no supplementary groups, HOME replaced and "/" as the working folder.
 * openTestHome() and reaches() let a test open its own folders to that account and check what it
 * can read.
 */
#include "common/OtherUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QUuid>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OtherUser {

namespace {

const char* const kName = "corvanta-other";

std::optional<Account> lookUp()
{
    const passwd* pw = getpwnam(kName);
    if (!pw)
        return std::nullopt;
    return Account{QString::fromLatin1(kName), pw->pw_uid, pw->pw_gid};
}

// Builds setpriv's arguments: the real and effective uid and gid become the account's and
// supplementary groups are cleared. Everything after "--" is the program and its own arguments, so
// an argument that starts with dashes is never read as a setpriv option.
QStringList wrapped(const Account& a, const QString& program, const QStringList& args)
{
    return QStringList{QStringLiteral("--reuid=%1").arg(a.uid), QStringLiteral("--regid=%1").arg(a.gid),
                       QStringLiteral("--clear-groups"), QStringLiteral("--"), program}
        + args;
}

QProcessEnvironment otherEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The other user gets no usable home, so nothing it runs reaches the test's home through HOME.
    env.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
    return env;
}

} // namespace

std::optional<Account> ensure(QString* why)
{
    // Making an account and switching ids both need an effective uid of 0.
    if (geteuid() != 0) {
        if (why)
            *why = QStringLiteral("needs root to make and act as a second local user");
        return std::nullopt;
    }
    // An existing account is reused, so useradd runs only while the account is missing.
    if (std::optional<Account> a = lookUp())
        return a;
    const QString useradd = QStandardPaths::findExecutable(QStringLiteral("useradd"),
                                                           {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    // useradd is searched for only in the two sbin folders. setpriv is searched for on PATH,
    // because run() and start() start it by bare name.
    if (useradd.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
        if (why)
            *why = QStringLiteral("useradd or setpriv is missing");
        return std::nullopt;
    }
    // Suites running side by side may race to make it: whoever loses finds it made.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QProcess p;
        p.start(useradd, {QStringLiteral("--system"), QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                          QStringLiteral("/usr/sbin/nologin"), QString::fromLatin1(kName)});
        // useradd's exit status is not looked at: a useradd that lost a race fails, yet the lookup
        // below finds the account. At worst this costs 20 attempts of up to 60 seconds each, plus
        // the 100 ms pauses.
        p.waitForFinished(60000);
        if (std::optional<Account> a = lookUp())
            return a;
        QThread::msleep(100);
    }
    if (why)
        *why = QStringLiteral("useradd could not make %1").arg(QString::fromLatin1(kName));
    return std::nullopt;
}

Result run(const QString& program, const QStringList& args, int timeoutMs)
{
    Result r;
    const std::optional<Account> a = ensure();
    if (!a)
        return r;
    QProcess p;
    p.setProcessEnvironment(otherEnvironment());
    p.setWorkingDirectory(QStringLiteral("/"));
    p.start(QStringLiteral("setpriv"), wrapped(*a, program, args));
    if (!p.waitForStarted(timeoutMs))
        return r;
    // On a timeout the child is killed and its partial output is still returned, but exitCode
    // stays -1, as it does when the account is missing or the start fails.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    // A crash also yields -1, so 0 means the program itself exited with 0.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

QProcess* start(const QString& program, const QStringList& args, QObject* parent)
{
    const std::optional<Account> a = ensure();
    if (!a)
        return nullptr;
    // The result is null when the account is unavailable, and otherwise owned by parent or by the
    // caller. A failed start shows only in the process's state and signals.
    auto* p = new QProcess(parent);
    p->setProcessEnvironment(otherEnvironment());
    p->setWorkingDirectory(QStringLiteral("/"));
    p->start(QStringLiteral("setpriv"), wrapped(*a, program, args));
    return p;
}

void openTestHome()
{
    const QString root = qEnvironmentVariable("CORVANTA_TEST_ROOT");
    const QString home = QDir::homePath();
    for (const QString& dir : {root, home}) {
        if (!dir.isEmpty())
            ::chmod(QFile::encodeName(dir).constData(), 0755);
    }
}

bool reaches(const QString& path)
{
    // Because test -r runs as the other user, every folder above the path counts. A run that fails
    // yields -1 and so reads as unreachable.
    return run(QStringLiteral("/usr/bin/test"), {QStringLiteral("-r"), path}).exitCode == 0;
}

ProgramCopy::ProgramCopy(const QString& program)
{
    if (!ensure(&m_why)) return;
    m_name = QFileInfo(program).fileName();
    for (const char* shared : {"/tmp", "/var/tmp"}) {
        // Each candidate folder is named with 12 characters of a fresh UUID. mkdir fails on an
        // existing name, so a folder this copy did not make is never used or removed.
        const QString folder = QStringLiteral("%1/corvanta-%2-program")
                                   .arg(QLatin1String(shared), QUuid::createUuid().toString(QUuid::Id128).left(12));
        // A folder that was there already is not this copy's.
        if (::mkdir(QFile::encodeName(folder).constData(), 0755) != 0) continue;
        m_folder = folder;
        const QString copy = folder + u'/' + m_name;
        // chmod repeats 0755 because mkdir's mode is reduced by the umask. After that, the other
        // user's own test -x proves it can really execute the copy.
        if (::chmod(QFile::encodeName(folder).constData(), 0755) == 0 && QFile::copy(program, copy)
            && ::chmod(QFile::encodeName(copy).constData(), 0755) == 0
            // A folder mounted noexec fails here.
            && run(QStringLiteral("/usr/bin/test"), {QStringLiteral("-x"), copy}).exitCode == 0) {
            m_path = copy;
            return;
        }
        // Any failed step undoes this folder before the next shared folder is tried.
        removeMade();
    }
    m_why = QStringLiteral("no copy of %1 the other user can run could be made in /tmp or /var/tmp").arg(program);
}

ProgramCopy::~ProgramCopy() { removeMade(); }

void ProgramCopy::removeMade()
{
    if (m_folder.isEmpty()) return;
    // rmdir removes only an empty folder, so anything else put there stays.
    QFile::remove(m_folder + u'/' + m_name);
    ::rmdir(QFile::encodeName(m_folder).constData());
    // Clearing the fields makes a second call, such as the destructor's, do nothing, and leaves
    // path() empty.
    m_folder.clear();
    m_path.clear();
}

} // namespace OtherUser
