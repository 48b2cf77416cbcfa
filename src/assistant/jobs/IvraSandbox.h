#pragma once

#include "assistant/jobs/IvraJobProxy.h"
#include "assistant/jobs/IvraRunning.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <expected>

// Every assistant job runs under bubblewrap as if its program were
// hostile: the system read-only, the home folder, /tmp and /run fresh and
// empty but for what the job needs, no capabilities, a session, IPC and a
// network namespace of its own, and an environment rebuilt from scratch.
// The model endpoint is reached only through the application's proxy.
namespace IvraSandbox {

// The bwrap program on the application's search path (or /usr/bin/bwrap);
// empty when it is not installed.
QString locate();

// Why a job cannot start when the sandbox program is missing.
QString missingText();

// Where the relay and the proxy's socket are inside the sandbox.
inline constexpr const char* relayInside = "/run/corvanta-job/relay";
inline constexpr const char* proxyFolderInside = "/run/corvanta-job/proxy";
inline constexpr const char* proxySocketName = "socket";
// The job's temporary folder (TMPDIR), the one writable place below /tmp.
inline constexpr const char* temporaryInside = "/tmp/job";

// What running the program takes: its resolved path and what is bound
// read-only for it, for a "#!" script the interpreter's too ("/usr/bin/env X"
// looked up on the environment's PATH). Of a file in a home or in a folder
// that keeps the user's settings, data and secrets (an XDG_*_HOME), the file
// alone, or the package folder it lies in directly under a node_modules
// folder; of a file in /tmp, /var/tmp, /dev/shm, /run or the temporary
// folder (the application's and the environment's TMPDIR), the file alone;
// elsewhere its install folder, or the file alone where that folder would
// hold a home, one of those or a shared folder. Why it cannot run otherwise.
struct Program {
    QString path;
    QStringList bound;
};
std::expected<Program, QString> resolveProgram(const QString& program, const IvraEnvironment& env);

// The model endpoint of a job: the host and port of ANTHROPIC_BASE_URL when
// set, else api.anthropic.com:443.
IvraEndpoint modelEndpoint(const IvraEnvironment& env);
bool isLoopback(const QString& host);
// Tunnels the proxy lets through: the model endpoint, and with OAuth
// credentials the hosts that refresh them.
QList<IvraEndpoint> allowedEndpoints(const IvraEnvironment& env, bool oauthCredentials);

// The program's environment, rebuilt from the job's: its search path, home,
// user, locale and time zone, the model's and program's own variables,
// TMPDIR (temporaryInside) and no proxy for loopback; nothing of the desktop session or
// the application.
IvraEnvironment jobEnvironment(const IvraEnvironment& given);

struct Layout {
    QString home;            // the job's home folder, as the program sees it
    QStringList otherHomes;  // further home folders to hide (the application's)
    QString homeCopy;        // bound as the home: the program's state copy
    QStringList programPaths;
    QStringList readable;
    QStringList writable;
    QStringList readOnlyWithin; // read-only inside the writable ones
    // Hidden wherever they are, but for what the job is given inside them:
    // the user's runtime folder and the application's folders of job state
    // and MCP configurations (each job's sign-in copy and proxy socket, a
    // control task's token).
    QStringList runtimeFolders;
    // Hidden the same way: the temporary folder (TMPDIR), where other
    // programs' sockets (an ssh agent's) and other runs' worktrees lie.
    QStringList temporaryFolders;
    bool lowPorts = false;      // the relay listens on a port below 1024
    QString relay;              // bound at relayInside
    QString proxyFolder;        // bound at proxyFolderInside
    QStringList testReadable;   // tests only, bound last
    QStringList testWritable;
    QString cwd;
    int filterFd = -1;          // the keyring filter (keyringFilterDescriptor)
};

// What the arguments of a layout depend on in this machine's file system,
// read beforehand so that building them reads nothing.
struct Host {
    // Every entry of /proc but the processes' own folders and the links
    // into them ("self", "net", ...), sorted.
    QStringList procEntries;
    // /var/tmp is a folder of its own, no link.
    bool varTmpFolder = false;
    // The layout's paths where they really are: empty for one that is missing.
    QHash<QString, QString> real;
};
Host readHost(const Layout& layout);

// bwrap's arguments before "--". Of /proc only the job's own processes stay
// writable: everything else there is bound read-only over the fresh mount.
QStringList arguments(const Layout& layout, const Host& host);

// bwrap's arguments before "--" for a program that is not confined but must
// end with the application (an ingest's git steps): the file system as it
// is, a process namespace of its own, which ends with bwrap when the
// application ends, a session of its own, and the keyring filter when
// filterFd is one.
QStringList lifetimeArguments(const QString& cwd, int filterFd = -1);

// A seccomp program (classic BPF, as bwrap's --seccomp reads it) under which
// add_key, request_key and keyctl fail with ENOSYS, as on a kernel without
// keys: the user's session, user and persistent keyrings (Kerberos caches
// among them) stay out of reach. Every other call is allowed; a call of an
// architecture the program does not know ends the process. Empty where this
// build's architecture has no such program.
QByteArray keyringFilter();

// The read end of a pipe holding keyringFilter(), closed on exec: the caller
// hands it to the child and closes it after the start. Why there is none.
std::expected<int, QString> keyringFilterDescriptor();

} // namespace IvraSandbox
