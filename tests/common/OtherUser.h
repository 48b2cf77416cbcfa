#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

// A second local user, for tests of what another user of the same machine
// can reach. The test makes the account itself when it runs as root (once
// per machine, "corvanta-other", no home, no login); run as anybody else it
// is unavailable and the test skips with the reason.
namespace OtherUser {

struct Account {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account, made on first use; nullopt with *why set when it cannot be had.
std::optional<Account> ensure(QString* why = nullptr);

struct Result {
    int exitCode = -1; // -1: did not start or timed out
    QByteArray out;
    QByteArray err;
};
// Runs a program as the other user (no supplementary groups, the same
// environment less HOME) and waits for it.
Result run(const QString& program, const QStringList& args, int timeoutMs = 120000);
// Starts it without waiting; the caller owns the process.
QProcess* start(const QString& program, const QStringList& args, QObject* parent = nullptr);

// A test's home lies in a private temporary folder; a real home on Debian is
// 0755 below a 0755 /home. This opens the test's root and home the same way,
// so the other user meets what it would meet on a real machine.
void openTestHome();

// Whether the other user can read `path`, every folder above it letting it
// through: a checkout in a folder closed to others (as `mktemp -d` makes
// them) keeps its build tree from that user.
bool reaches(const QString& path);

// A copy of a program of the build tree where the other user can run it: a
// folder of its own directly in /tmp or /var/tmp, "corvanta-<id>-program",
// made by this copy and removed with it, the file alone in it. Nothing else
// there is touched.
class ProgramCopy {
public:
    explicit ProgramCopy(const QString& program);
    ~ProgramCopy();
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;
    // The copy's path; empty, with why() telling why, when none could be made.
    QString path() const { return m_path; }
    QString why() const { return m_why; }

private:
    void removeMade();
    QString m_folder; // made by this copy, else empty
    QString m_name;
    QString m_path;
    QString m_why;
};

} // namespace OtherUser

// In a test function: skips unless the other user is available.
#define REQUIRE_OTHER_USER(account)                                                                 \
    QString otherUserWhy_;                                                                          \
    const std::optional<OtherUser::Account> account = OtherUser::ensure(&otherUserWhy_);            \
    if (!account)                                                                                   \
        QSKIP(qPrintable(otherUserWhy_))
