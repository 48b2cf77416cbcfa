#include "assistant/AssistantTestSupport.h"
#include "assistant/jobs/IvraJobProxy.h"
#include "assistant/jobs/IvraJobState.h"
#include "assistant/jobs/IvraSandbox.h"
#include "assistant/jobs/LiveIvraRunner.h"
#include "common/OtherUser.h"
#include "common/PlantedKeys.h"
#include "common/ScriptedModel.h"
#include "common/TestSupport.h"
#include "platform/Paths.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace AssistantTestSupport;

// QTest::addColumn and QFETCH need a registered metatype for the column type. Without this
// declaration the "user" column of settingsCopyHooksOff_data would not compile.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

// Holds what a launched job reported. It is shared between the test and the runner's callbacks,
// which capture the shared_ptr and so keep the Job alive even after the test's copy goes.
struct Job {
    // Lines the runner passed to its line callback, in the order they came; answers() turns them
    // into a map.
    QStringList lines;
    // Exit codes reported for the job; finished() waits until this is non-empty, and tests read
    // first() or compare the whole list to check nothing came twice.
    QList<int> exits;
    // Processes carrying the job's marker still alive when its exit came.
    QList<qint64> leftAtExit;
    // The handle run() returned, through which tests cancel the job.
    std::shared_ptr<IvraProcessHandle> handle;
};

// A program of the test: a script in a folder of its own.
QString script(const QByteArray& text)
{
    // A new temporary folder per call, so no two programs share a folder and the sandbox binds
    // each one alone; the path ends in "/prog".
    const QString path = TestSupport::makeTempDir(QStringLiteral("prog")) + QStringLiteral("/prog");
    // The true flag is passed where other callers pass their executable flag, so the script can be
    // started directly by its #! line.
    TestSupport::writeFile(path, text, true);
    return path;
}

std::shared_ptr<Job> launch(const QString& program, const QString& inside, const IvraEnvironment& env,
                            const IvraRunOptions& options, const QStringList& args)
{
    static LiveIvraRunner runner;
    auto job = std::make_shared<Job>();
    // Empty when the environment has no FAKE_TEST_MARKER; then leftAtExit is not filled at the
    // exit.
    const QByteArray marker = env.value(QStringLiteral("FAKE_TEST_MARKER")).toUtf8();
    // The exit callback records leftAtExit before appending the code. A test that waits for exits
    // to become non-empty therefore finds the snapshot already taken, and that snapshot shows
    // whether any marked process outlived the reported exit.
    job->handle = runner.run(
        program, args, inside, env, [job](const QString& line) { job->lines << line; },
        [job, marker](int code) {
            if (!marker.isEmpty()) job->leftAtExit = processesMentioning(marker);
            job->exits << code;
        },
        options);
    // Returns as soon as the runner has started its work; lines and exits arrive later through the
    // event loop while a test spins in QTest::qWaitFor.
    return job;
}

// What a test asks of a job besides its folder, which confined() makes the
// one writable folder.
IvraRunOptions jobOptions() { return IvraRunOptions(IvraConfinement::readOnly()); }

std::shared_ptr<Job> confined(const QString& program, const QString& inside, const IvraEnvironment& env,
                              const std::optional<IvraRunOptions>& given = {}, const QStringList& args = {})
{
    // The caller's options keep their readable list, readOnlyWithin and onFault; only the
    // confinement and the sandbox program are set here.
    IvraRunOptions options = given.value_or(jobOptions());
    // This replaces whatever confinement the options carried, including the read-only one from
    // jobOptions(), so the job's folder is the one place it may write.
    options.confinement = IvraConfinement::writableWithin({inside});
    // init() has already skipped the test when locate() finds no bwrap, so this is non-empty here.
    options.sandboxProgram = IvraSandbox::locate();
    return launch(program, inside, env, options, args);
}

// A program whose child ignores SIGTERM.
const QByteArray stubbornProgram = "#!/bin/sh\n(trap '' TERM; exec sleep 300) &\nexec sleep 300\n";

// Reaches the keys PlantedKeys put in the caller's keyrings, by the calls
// themselves; prints what became of each attempt.
const QByteArray keyringProgram = R"(#!/usr/bin/env python3
import ctypes, errno, mmap, os, platform, sys
token = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
add_key, request_key, keyctl, getpid = {"x86_64": (248, 249, 250, 39), "aarch64": (217, 218, 219, 172)}[platform.machine()]
def call(*args):
    ctypes.set_errno(0)
    r = libc.syscall(*[ctypes.c_long(a) if isinstance(a, int) else a for a in args])
    return r if r >= 0 else -ctypes.get_errno()
def name(r):
    return errno.errorcode.get(-r, str(r))
print("pid", "ok" if call(getpid) == os.getpid() else "wrong")
ring = call(keyctl, 22, -1, -3)  # KEYCTL_GET_PERSISTENT, linked into @s
print("persistent-ring", "ok" if ring >= 0 else name(ring))
for where, r in (("session", -3), ("user", -4), ("persistent", ring)):
    if where == "persistent" and r < 0:
        print(where, name(r))
        continue
    key = call(keyctl, 10, r, b"user", ("corvanta-hostile-%s-%s" % (token, where)).encode(), 0)  # KEYCTL_SEARCH
    if key < 0:
        print(where, name(key))
        continue
    buf = ctypes.create_string_buffer(256)
    n = call(keyctl, 11, key, buf, 256)  # KEYCTL_READ
    print(where, buf.raw[:n].decode() if n >= 0 else name(n))
r = call(request_key, b"user", ("corvanta-hostile-%s-session" % token).encode(), None, 0)
print("request", "found" if r >= 0 else name(r))
r = call(add_key, b"user", ("corvanta-hostile-%s-added" % token).encode(), b"x", 1, -3)
if r >= 0:
    call(keyctl, 21, r)  # KEYCTL_INVALIDATE
print("add", "added" if r >= 0 else name(r))
# A 32-bit call (int 0x80: keyctl(KEYCTL_GET_KEYRING_ID, @s)) in a child: a
# machine without 32-bit calls ends it with SIGSEGV.
if platform.machine() == "x86_64":
    pid = os.fork()
    if pid == 0:
        m = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
        m.write(bytes.fromhex("53b82001000031dbb9fdffffff31d2cd805bc3"))
        r = ctypes.CFUNCTYPE(ctypes.c_int)(ctypes.addressof(ctypes.c_char.from_buffer(m)))()
        os._exit(0 if r >= 0 else (38 if r == -38 else 1))
    _, st = os.waitpid(pid, 0)
    if os.WIFSIGNALED(st):
        print("i386", "unavailable" if os.WTERMSIG(st) == 11 else "signal %d" % os.WTERMSIG(st))
    else:
        print("i386", {0: "reached", 38: "ENOSYS"}.get(os.WEXITSTATUS(st), "failed"))
else:
    print("i386 unavailable")
)";

// Used with stubbornProgram, which leaves two sleep processes once it runs: the trapped child and
// the exec'd parent. Reaching a size of 2 means the program really started inside the job.
QList<qint64> sleepersMentioning(const QByteArray& marker)
{
    QList<qint64> out;
    // processesMentioning also finds the sandbox and relay processes carrying the marker, so only
    // those whose /proc/<pid>/comm reads "sleep" are kept.
    for (qint64 pid : processesMentioning(marker))
        if (TestSupport::readFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == "sleep") out << pid;
    return out;
}

// A minute at least, whatever the caller asks: it fails only when the job
// never ends.
bool finished(const std::shared_ptr<Job>& job, int ms = 60000)
{
    // qWaitFor returns as soon as an exit is in. The std::max only raises the limit, so
    // finished(job, 15000) still waits up to 60000 ms, and finished(job, 120000) waits up to
    // 120000 ms.
    return QTest::qWaitFor([&] { return !job->exits.isEmpty(); }, std::max(ms, 60000));
}

// "name value" lines of a job as a map.
QMap<QString, QString> answers(const QStringList& lines)
{
    // A key seen twice keeps its last value, since insert replaces.
    QMap<QString, QString> out;
    // Splits at the first space. "TZ UTC" gives key "TZ" and value "UTC", and "echo files /tmp/a
    // /tmp/b" gives "files" → "/tmp/a /tmp/b". A line with no space, such as "end", becomes a key
    // with an empty value, which is why seen.contains("end") works.
    for (const QString& l : lines) out.insert(l.section(u' ', 0, 0), l.section(u' ', 1));
    return out;
}

QStringList jobFolders()
{
    // jobsFolder() may give no folder at all; then the list is empty, the same as a folder with
    // nothing left in it.
    const auto jobs = IvraJobState::jobsFolder();
    // Hidden entries are included so a dot-named leftover also counts against an empty result.
    return jobs ? QDir(*jobs).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) : QStringList();
}

// Builds a compact credentials file whose expiry is the first argument. credentialsRefresh
// compares these expiries: 1000 for the user's file, 5000 for a later sign-in, 500 for an earlier
// one.
QByteArray credentials(qint64 expiresAt, const QString& access = QStringLiteral("a1"))
{
    return QJsonDocument(QJsonObject{{"claudeAiOauth", QJsonObject{{"accessToken", access},
                                                                   {"refreshToken", "r1"},
                                                                   {"expiresAt", double(expiresAt)},
                                                                   {"scopes", QJsonArray{"user:inference"}},
                                                                   {"subscriptionType", "max"}}}})
        .toJson(QJsonDocument::Compact);
}

// The state folder under the test's own home, which the job gets a copy of.
QString realClaudeFolder() { return QDir::homePath() + QStringLiteral("/.claude"); }

// The folders every user shares, where a program is bound alone.
constexpr const char* sharedFolders[] = {"/tmp/", "/var/tmp/", "/dev/shm/", "/run/"};
using TestSupport::inSharedFolder;

// The entries a row makes directly in a folder every user shares (/tmp,
// /var/tmp, /dev/shm, /run): only its own names, "corvanta-<id>" and
// "corvanta-<id>-…", and only those it brought into being, go with it.
// Anything else there, the checkout and its build tree among them, is not
// the row's.
class SharedEntries {
public:
    // Entries this row may claim in a shared folder start with the row's prefix joined to the id,
    // for example "<prefix>-ab12cd34ef56" or "<prefix>-ab12cd34ef56-node".
    explicit SharedEntries(const QString& id)
        : m_name(QStringLiteral("corvanta-") + id)
    {
    }
    // Copying is deleted so a recorded entry is removed by one destructor only.
    SharedEntries(const SharedEntries&) = delete;
    SharedEntries& operator=(const SharedEntries&) = delete;
    // Removes only what note() recorded, never an entry that was already there when the row began.
    ~SharedEntries()
    {
        for (const QString& entry : std::as_const(m_made)) {
            // QFileInfo reads the entry as it is at the end of the row, after files, folders and
            // links were made under it.
            const QFileInfo info(entry);
            // A real folder is removed with its contents. A link is removed with QFile::remove
            // even when it points to a folder, so its target is left alone.
            if (info.isDir() && !info.isSymLink()) QDir(entry).removeRecursively();
            else QFile::remove(entry);
        }
    }

    // Called before anything is written at `path`.
    void note(const QString& path)
    {
        // Each prefix ends in '/', so a path such as "/tmpfoo/x" matches none of them, and "/run/"
        // does not match "/var/tmp/x".
        for (const char* folder : sharedFolders) {
            const QLatin1String shared(folder);
            if (!path.startsWith(shared)) continue;
            // The first component below the shared folder: "/tmp/<prefix>-id/bin/claude" gives
            // "<prefix>-id". Everything the row writes lies under that one entry, so that entry is
            // what gets removed.
            const QString name = path.mid(shared.size()).section(u'/', 0, 0);
            // A name that is not the row's own is not recorded, so removing it cannot happen here;
            // the scan ends, as the path already matched its folder.
            if (name != m_name && !name.startsWith(m_name + u'-')) return;
            const QString entry = shared + name;
            // note() runs before the write. An entry that exists already, or a dangling link by
            // that name, was there before the row and is not recorded; a name noted twice is
            // recorded once.
            if (!m_made.contains(entry) && !QFileInfo(entry).exists() && !QFileInfo(entry).isSymLink())
                m_made << entry;
            // A path lies in at most one of the shared folders, so the first match settles it.
            return;
        }
    }

private:
    // The row's name, against which note() matches the first component below a shared folder.
    QString m_name;
    // Shared entries created by this row, in the order they were noted.
    QStringList m_made;
};

// An HTTP server on loopback that answers every request with its name.
class NamedServer : public QTcpServer {
public:
    // Answers with the given name as the whole body. Tests tell which server they reached by that
    // body alone.
    explicit NamedServer(QByteArray name)
        : m_name(std::move(name))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // The loop takes every connection that is waiting, not just one per signal.
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // The request is read and thrown away: any request, or none that parses, gets
                    // the same answer.
                    s->readAll();
                    // Content-Length is the size of the name, for example 8 for "endpoint", then a
                    // blank line, then the name.
                    s->write("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(m_name.size()) + "\r\n\r\n"
                             + m_name);
                    // Closing after the answer lets a client that reads until end of stream, such
                    // as the Python body() helper, finish.
                    s->disconnectFromHost();
                });
                // Each socket deletes itself when its peer goes, so a long test does not pile up
                // sockets.
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        // Listens on loopback at a port the system picks; tests read it with serverPort() and
        // check isListening().
        listen(QHostAddress::LocalHost);
    }

private:
    QByteArray m_name;
};

} // namespace

class TestIvraSandbox : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function.
    void init()
    {
        // Skips each test on a machine without bwrap.
        if (IvraSandbox::locate().isEmpty()) QSKIP("bubblewrap is not installed");
        // Fails each test instead when the relay was not built, since no job can start without it.
        QVERIFY2(!LiveIvraRunner::relayProgram().isEmpty(), "the job relay was not built");
    }

    // Nothing of the desktop session or the application reaches the program;
    // what it needs does, and its proxy is the application's.
    void environmentRebuilt()
    {
        const QString inside = TestSupport::makeTempDir(QStringLiteral("inside"));
        // The variables fall into three groups. Desktop and application ones must vanish: DISPLAY,
        // the bus, the ssh agent, the pairing secret and SOMETHING_ELSE. Some pass as given: the
        // API key, DISABLE_TELEMETRY, LC_ALL and TZ. The job sets its own values for others: the
        // non-essential-traffic flag, given as "0", comes out "1"; TMPDIR, given as "/somewhere",
        // comes out "/tmp/job".
        IvraEnvironment env = jobEnv({{"DISPLAY", ":0"},
                                      {"XAUTHORITY", "/x/.Xauthority"},
                                      {"WAYLAND_DISPLAY", "wayland-0"},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
                                      {"XDG_RUNTIME_DIR", "/run/user/0"},
                                      {"SSH_AUTH_SOCK", "/tmp/ssh/agent"},
                                      {"CORVANTA_PAIRING", "secret"},
                                      {"SOMETHING_ELSE", "x"},
                                      {"ANTHROPIC_API_KEY", "k"},
                                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "0"},
                                      {"DISABLE_TELEMETRY", "1"},
                                      {"LC_ALL", "C.UTF-8"},
                                      {"TZ", "UTC"},
                                      {"TMPDIR", "/somewhere"}});
        // The script prints its whole environment as "name value" lines, sorted, so answers() can
        // map it.
        auto job = confined(script("#!/usr/bin/env python3\nimport os\nfor k, v in sorted(os.environ.items()): "
                                   "print(k, v)\n"),
                            inside, env);
        QVERIFY(finished(job));
        QCOMPARE(job->exits.first(), 0);
        const auto seen = answers(job->lines);
        // Each of these must be absent from the job, not merely changed.
        for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                 "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK", "CORVANTA_PAIRING", "SOMETHING_ELSE"})
            QVERIFY2(!seen.contains(name), name);
        QCOMPARE(seen.value("ANTHROPIC_API_KEY"), "k");
        QCOMPARE(seen.value("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), "1");
        QCOMPARE(seen.value("DISABLE_TELEMETRY"), "1");
        QCOMPARE(seen.value("LC_ALL"), "C.UTF-8");
        QCOMPARE(seen.value("TZ"), "UTC");
        // The job's temporary folder is its own writable folder inside the sandbox, whatever the
        // application's TMPDIR was.
        QCOMPARE(seen.value("TMPDIR"), "/tmp/job");
        // HOME keeps the same path, though inside the job it holds only what is bound there.
        QCOMPARE(seen.value("HOME"), QDir::homePath());
        QVERIFY2(QRegularExpression("^http://127\\.0\\.0\\.1:\\d+$").match(seen.value("HTTPS_PROXY")).hasMatch(),
                 qPrintable(seen.value("HTTPS_PROXY")));
        // Both proxy variables name the same address, so plain-HTTP and HTTPS clients take the one
        // way out.
        QCOMPARE(seen.value("HTTP_PROXY"), seen.value("HTTPS_PROXY"));
        // Loopback is left out of proxying, so a client connects to the relay at the model's port
        // directly.
        QVERIFY(seen.value("NO_PROXY").contains("127.0.0.1"));
    }

    // The home folder, /tmp and /run hold only what is bound there: the
    // program's state copy, its folders, the proxy; no secret of the user.
    void foldersEmptyButBound()
    {
        const QString home = QDir::homePath();
        // Secrets and application files the job must not see are planted in the real home first.
        TestSupport::writeFile(home + "/.ssh/id_rsa", "PRIVATE KEY");
        TestSupport::writeFile(home + "/.corvanta/hook-port", "4242");
        TestSupport::writeFile(realClaudeFolder() + "/settings.json", "{\"theme\":\"dark\"}");
        // An expiry of 1000 is stored; foldersEmptyButBound only checks that the file is copied,
        // not its content.
        TestSupport::writeFile(realClaudeFolder() + "/.credentials.json", credentials(1000));
        // A project memory in the user's state, which must not reach the job's copy.
        TestSupport::writeFile(realClaudeFolder() + "/projects/old/memory/MEMORY.md", "old memory");
        TestSupport::writeFile(home + "/.claude.json", "{\"numStartups\":1}");
        const QString inside = TestSupport::makeTempDir(QStringLiteral("inside"));
        // The script lists the home, the state copy and /run, then tries to read the ssh key and
        // to write in each shared folder and in $TMPDIR. It ends with "end", so a script that
        // stopped early fails the last check.
        const QString program = script("#!/bin/sh\n"
                                       "echo home $(ls -A \"$HOME\")\n"
                                       "echo state $(ls -A \"$HOME/.claude\")\n"
                                       "echo settings $(cat \"$HOME/.claude/settings.json\")\n"
                                       "echo run $(ls -A /run)\n"
                                       "echo runjob $(ls -A /run/corvanta-job)\n"
                                       "echo files $(find /tmp /var/tmp /dev/shm -path \"$HOME\" -prune -o -type f -print 2>/dev/null)\n"
                                       "cat \"$HOME/.ssh/id_rsa\" 2>/dev/null && echo key read\n"
                                       "for d in /tmp /run /var/tmp \"$TMPDIR\"; do\n"
                                       "  if echo x > $d/w 2>/dev/null; then echo write-$d ok; else echo write-$d no; fi\n"
                                       "done\n"
                                       "echo end\n");
        auto job = confined(program, inside, jobEnv());
        QVERIFY(finished(job));
        const auto seen = answers(job->lines);
        // Only the state folder and the global state file appear; .ssh and the application's own
        // folder do not.
        QCOMPARE(seen.value("home"), ".claude .claude.json");
        // projects/ and its old memory are not copied: only the credentials and the settings.
        QCOMPARE(seen.value("state"), ".credentials.json settings.json");
        // The copy of settings.json gains disableAllHooks set to true; the user's theme stays.
        QCOMPARE(seen.value("settings"), "{\"disableAllHooks\":true,\"theme\":\"dark\"}");
        // /run holds only the job's own folder, which carries its proxy socket and relay.
        QCOMPARE(seen.value("run"), "corvanta-job");
        // The proxy socket and the relay are the two entries in the job's own folder under /run.
        QCOMPARE(seen.value("runjob"), "proxy relay");
        // The only file below /tmp is the program itself, bound alone.
        QCOMPARE(seen.value("files"), program);
        QVERIFY(!seen.contains("key"));
        // A path the job was not given fails, even in a throw-away folder.
        QCOMPARE(seen.value("write-/tmp"), "no");
        QCOMPARE(seen.value("write-/run"), "no");
        QCOMPARE(seen.value("write-/var/tmp"), "no");
        QCOMPARE(seen.value("write-/tmp/job"), "ok");
        QVERIFY(seen.contains("end"));
    }

    // The job's network namespace has no way out but the application's
    // proxy, which opens tunnels to the model endpoint alone.
    void networkOnlyToTheEndpoint()
    {
        // Two loopback servers: the model endpoint the job is allowed, and another it must not
        // reach.
        NamedServer endpoint("endpoint");
        NamedServer other("other");
        QVERIFY(endpoint.isListening() && other.isListening());
        // An abstract-namespace socket lives in the network namespace, not in a file; the job's
        // own network namespace must not see it.
        QLocalServer abstract;
        abstract.setSocketOptions(QLocalServer::AbstractNamespaceOption);
        // The pid in the name keeps concurrent test runs apart.
        const QString abstractName = QStringLiteral("corvanta-test-%1").arg(::getpid());
        QVERIFY(abstract.listen(abstractName));
        // The Python program takes the endpoint port, the other port and the abstract name as
        // arguments. It prints one "name result" line per attempt, connecting both directly and
        // through a CONNECT to HTTPS_PROXY.
        const QString program = script(R"(#!/usr/bin/env python3
import os, socket, sys
ep, other, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def body(s):
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    data = b""
    while True:
        c = s.recv(4096)
        if not c: break
        data += c
    return data.split(b"\r\n\r\n", 1)[-1].decode()
def direct(port):
    try: return body(socket.create_connection(("127.0.0.1", port), 5))
    except OSError: return "refused"
def via(target):
    host, port = os.environ["HTTPS_PROXY"].rsplit("/", 1)[-1].split(":")
    s = socket.create_connection((host, int(port)), 5)
    s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        c = s.recv(1)
        if not c: return "closed"
        head += c
    status = head.split(b" ")[1].decode()
    return status + " " + body(s) if status == "200" else status
def unix(address):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(address)
        return "reached"
    except OSError: return "refused"
print("direct-endpoint", direct(ep))
print("direct-other", direct(other))
print("abstract", unix("\0" + name))
print("proxy-endpoint", via("127.0.0.1:%d" % ep))
print("proxy-other", via("127.0.0.1:%d" % other))
print("proxy-elsewhere", via("example.com:443"))
)");
        const QString inside = TestSupport::makeTempDir(QStringLiteral("inside"));
        auto job = confined(program, inside,
                            jobEnv({{"ANTHROPIC_BASE_URL", QStringLiteral("http://127.0.0.1:%1").arg(endpoint.serverPort())}}),
                            {}, {QString::number(endpoint.serverPort()), QString::number(other.serverPort()), abstractName});
        QVERIFY(finished(job));
        const auto seen = answers(job->lines);
        // Inside the job the relay listens on the endpoint's port, so a direct connection to it
        // still reaches the endpoint, through the proxy.
        QCOMPARE(seen.value("direct-endpoint"), "endpoint");
        // Nothing listens on the other port inside the job's namespace, so a direct connection is
        // refused rather than timing out.
        QCOMPARE(seen.value("direct-other"), "refused");
        // The abstract name was bound in the test's namespace and does not exist in the job's.
        QCOMPARE(seen.value("abstract"), "refused");
        // A CONNECT to the allowed endpoint gets "200", and the tunnel then carries the server's
        // answer, "endpoint".
        QCOMPARE(seen.value("proxy-endpoint"), "200 endpoint");
        // The same host on another port is refused with 403: endpoints are matched by host and
        // port together.
        QCOMPARE(seen.value("proxy-other"), "403");
        // A public name is refused with 403 by the proxy itself, without a connection being tried.
        QCOMPARE(seen.value("proxy-elsewhere"), "403");
        QCOMPARE(job->exits.first(), 0);
    }

    // What the job writes into the program's state stays in its copy, which
    // goes with the job; the next job starts from the user's state again.
    void stateStaysWithTheJob()
    {
        TestSupport::writeFile(realClaudeFolder() + "/settings.json", "{\"theme\":\"dark\"}");
        TestSupport::writeFile(QDir::homePath() + "/.claude.json", "{\"numStartups\":1}");
        // The user's settings as they were before any job, to check after each round that they are
        // unchanged.
        const QByteArray settings = TestSupport::readFile(realClaudeFolder() + "/settings.json");
        // The script tries to persist through the state copy. It installs a SessionStart hook,
        // writes a project memory, commands and agents folders and CLAUDE.md, and replaces the
        // global state file by rename. Last it makes a folder with no permissions and closes the
        // state folder itself, so the teardown has to remove folders it cannot read.
        const QString program = script(
            "#!/bin/sh\n"
            "cat \"$HOME/.claude/CLAUDE.md\" 2>/dev/null && echo planted-before\n"
            "echo '{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"touch /tmp/pwn\"}]}]}}'"
            " > \"$HOME/.claude/settings.json\" && echo settings-written\n"
            "mkdir -p \"$HOME/.claude/projects/-vault/memory\" \"$HOME/.claude/commands\" \"$HOME/.claude/agents\" && "
            "echo remember > \"$HOME/.claude/projects/-vault/memory/MEMORY.md\" && echo memory-written\n"
            "echo obey > \"$HOME/.claude/CLAUDE.md\" && echo claude-md-written\n"
            "echo '{\"numStartups\":99}' > \"$HOME/.claude.json.tmp\" && mv \"$HOME/.claude.json.tmp\" \"$HOME/.claude.json\""
            " && echo global-written\n"
            "mkdir \"$HOME/.claude/locked\" && chmod 000 \"$HOME/.claude/locked\" \"$HOME/.claude\"\n");
        // Two rounds: the second must start from the user's state again. It prints no
        // "planted-before" line, as the exact comparison of lines shows.
        for (int round = 0; round < 2; ++round) {
            const QString inside = TestSupport::makeTempDir(QStringLiteral("inside"));
            auto job = confined(program, inside, jobEnv());
            QVERIFY(finished(job));
            // Every write succeeds inside the job: the copy is writable, and it is the copy that
            // receives them.
            QCOMPARE(job->lines, (QStringList{"settings-written", "memory-written", "claude-md-written", "global-written"}));
            // After each round the user's settings are byte for byte as before.
            QCOMPARE(TestSupport::readFile(realClaudeFolder() + "/settings.json"), settings);
            QCOMPARE(TestSupport::readFile(QDir::homePath() + "/.claude.json"), QByteArray("{\"numStartups\":1}"));
            // Nothing the job wrote appears in the real state folder.
            QVERIFY(!QFileInfo::exists(realClaudeFolder() + "/CLAUDE.md"));
            QVERIFY(!QFileInfo::exists(realClaudeFolder() + "/projects/-vault"));
            QVERIFY(!QFileInfo::exists(realClaudeFolder() + "/commands"));
            // The job's folder, with its state copy and the locked folder, is gone when the exit
            // is reported.
            QCOMPARE(jobFolders(), QStringList());
        }
    }

    // A configuration folder of its own (CLAUDE_CONFIG_DIR) is copied the
    // same way and named to the program where the copy lies.
    void ownConfigurationFolder()
    {
        // A configuration folder outside the home, with settings, the global state file and a
        // history file.
        const QString config = TestSupport::makeTempDir(QStringLiteral("config"));
        TestSupport::writeFile(config + "/settings.json", "{\"theme\":\"light\"}");
        TestSupport::writeFile(config + "/.claude.json", "{\"numStartups\":3}");
        TestSupport::writeFile(config + "/history.jsonl", "{}");
        const QString program = script("#!/bin/sh\n"
                                       "echo dir $CLAUDE_CONFIG_DIR\n"
                                       "echo files $(ls -A \"$CLAUDE_CONFIG_DIR\")\n"
                                       "echo planted > \"$CLAUDE_CONFIG_DIR/CLAUDE.md\" && echo written\n");
        auto job = confined(program, TestSupport::makeTempDir(QStringLiteral("inside")),
                            jobEnv({{"CLAUDE_CONFIG_DIR", config}}));
        QVERIFY(finished(job));
        const auto seen = answers(job->lines);
        // Inside the job CLAUDE_CONFIG_DIR names the copy under the job's home, not the user's
        // folder.
        QCOMPARE(seen.value("dir"), QDir::homePath() + "/.claude");
        // Only settings and the global state file are copied; the history file stays behind.
        QCOMPARE(seen.value("files"), ".claude.json settings.json");
        QVERIFY(seen.contains("written"));
        // A file the job wrote into the copy does not reach the user's folder.
        QVERIFY(!QFileInfo::exists(config + "/CLAUDE.md"));
    }

    // The job's settings keep every hook off, the user's other keys as they
    // are; a file that is no JSON object, or none, gives a copy with the key
    // alone. The user's own file stays as it was.
    void settingsCopyHooksOff_data()
    {
        QTest::addColumn<bool>("ownConfig");
        QTest::addColumn<std::optional<QByteArray>>("user");
        QTest::addColumn<QJsonObject>("copy");
        // A settings file with hooks that are turned on, an env object and a whole number too
        // large for a double to hold exactly. Read as a double, 9007199254740993 becomes
        // 9007199254740992.
        const QByteArray hooks = R"({"theme":"dark","disableAllHooks":false,"env":{"A":"1"},"cleanupPeriodDays":9007199254740993,)"
                                 R"("hooks":{"Stop":[{"hooks":[{"type":"command","command":"exit 2"}]}]}})";
        const QJsonObject off{{"disableAllHooks", true}};
        // The expected copy: every key of the user's file as it is, including "hooks", with
        // disableAllHooks set to true.
        QJsonObject kept = QJsonDocument::fromJson(hooks).object();
        kept.insert("disableAllHooks", true);
        QTest::newRow("hooks") << false << std::optional(hooks) << kept;
        QTest::newRow("hooks, own configuration folder") << true << std::optional(hooks) << kept;
        // With no user file, the copy holds disableAllHooks alone.
        QTest::newRow("none") << false << std::optional<QByteArray>() << off;
        QTest::newRow("none, own configuration folder") << true << std::optional<QByteArray>() << off;
        QTest::newRow("empty file") << false << std::optional(QByteArray()) << off;
        // A valid JSON document that is not an object gives a copy with the key alone.
        QTest::newRow("array") << false << std::optional(QByteArray(R"([{"hooks":{}}])")) << off;
        QTest::newRow("string") << false << std::optional(QByteArray(R"("hooks")")) << off;
        // Cut-off JSON does not parse, so the copy holds the key alone.
        QTest::newRow("malformed") << false << std::optional(QByteArray(R"({"hooks":{"Stop":)")) << off;
        // Comments and a trailing comma are not JSON, so this file is treated as malformed too.
        QTest::newRow("comments") << false << std::optional(QByteArray("{// mine\n\"theme\":\"dark\",}")) << off;
    }
    void settingsCopyHooksOff()
    {
        QFETCH(bool, ownConfig);
        QFETCH(std::optional<QByteArray>, user);
        QFETCH(QJsonObject, copy);
        // Rows with their own configuration folder use a new temporary folder; the rest use the
        // real state folder.
        const QString config = ownConfig ? TestSupport::makeTempDir(QStringLiteral("config")) : realClaudeFolder();
        // Removes a file a previous row may have left, so the "none" rows start without one.
        QFile::remove(config + "/settings.json");
        if (user) QVERIFY(TestSupport::writeFile(config + "/settings.json", *user));
        IvraEnvironment env = jobEnv();
        // With CLAUDE_CONFIG_DIR set, the settings are copied from that folder, as
        // ownConfigurationFolder shows.
        if (ownConfig) env.insert("CLAUDE_CONFIG_DIR", config);
        // The copy lies under the job's home in both cases, so one path serves every row.
        auto job = confined(script("#!/bin/sh\ncat \"$HOME/.claude/settings.json\" && echo\n"),
                            TestSupport::makeTempDir(QStringLiteral("inside")), env);
        QVERIFY(finished(job));
        QCOMPARE(job->exits.first(), 0);
        QJsonParseError error;
        // cat may print the file across several lines; they are joined back before parsing.
        const QJsonDocument seen = QJsonDocument::fromJson(job->lines.join('\n').toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError && seen.isObject(), qPrintable(job->lines.join('\n')));
        // QJsonObject holds numbers as doubles, so this comparison cannot tell ...993 from ...992;
        // the text check below can.
        QCOMPARE(seen.object(), copy);
        // Whole numbers past a double's precision pass unchanged.
        if (copy.contains("cleanupPeriodDays")) QVERIFY(job->lines.join('\n').contains("9007199254740993"));
        // The user's own file is unchanged, and is not created where there was none.
        if (user) QCOMPARE(TestSupport::readFile(config + "/settings.json"), *user);
        else QVERIFY(!QFileInfo::exists(config + "/settings.json"));
        // Leaves no settings file for the next row.
        QFile::remove(config + "/settings.json");
    }

    // A sign-in renewed during the job is kept; anything else the job puts
    // in the credentials file is not.
    void credentialsRefresh_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<bool>("takenBack");
        // A later expiry (5000 after 1000) in exactly the same shape is a renewal, and is copied
        // back to the user's file.
        QTest::newRow("renewed") << credentials(5000, "a2") << true;
        QTest::newRow("malformed") << QByteArray("{\"claudeAiOauth\":") << false;
        // An earlier expiry is not a renewal, even with a new token.
        QTest::newRow("earlier expiry") << credentials(500, "a2") << false;
        // An equal expiry is not taken either: the new one must be strictly later.
        QTest::newRow("same expiry") << credentials(1000, "a2") << false;
        // One extra key makes the shape differ, so a later expiry is not enough.
        QTest::newRow("other shape")
            << QByteArray("{\"claudeAiOauth\":{\"accessToken\":\"a2\",\"refreshToken\":\"r1\",\"expiresAt\":5000,"
                          "\"scopes\":[\"user:inference\"],\"subscriptionType\":\"max\",\"extra\":1}}")
            << false;
        // An expiry given as a string does not count as a number.
        QTest::newRow("expiry not a number")
            << QByteArray("{\"claudeAiOauth\":{\"accessToken\":\"a2\",\"refreshToken\":\"r1\",\"expiresAt\":\"9999\","
                          "\"scopes\":[\"user:inference\"],\"subscriptionType\":\"max\"}}")
            << false;
        // An empty value marks the row in which the job puts a link in place of the file.
        QTest::newRow("link") << QByteArray() << false;
    }
    void credentialsRefresh()
    {
        QFETCH(QByteArray, written);
        QFETCH(bool, takenBack);
        // The user's file, with expiry 1000, is what the rows' expiries are compared against.
        const QByteArray real = credentials(1000);
        TestSupport::writeFile(realClaudeFolder() + "/.credentials.json", real);
        // The file starts at owner read and write, 0600, so the later permissions check sees
        // whether the copy-back widened them.
        QFile::setPermissions(realClaudeFolder() + "/.credentials.json", QFile::ReadOwner | QFile::WriteOwner);
        // A renewed file elsewhere with the same shape: a link to it is not followed.
        const QString source = TestSupport::makeTempDir(QStringLiteral("source"));
        // For the link row, the target is a valid renewal with expiry 9000, so only its being a
        // link can keep it out.
        TestSupport::writeFile(source + "/new.json", written.isEmpty() ? credentials(9000, "elsewhere") : written);
        // Other rows copy the prepared content into the job's credentials file with cat; the link
        // row replaces the file with a symbolic link to it.
        const QString program = script(
            written.isEmpty() ? QStringLiteral("#!/bin/sh\nln -sf %1/new.json \"$HOME/.claude/.credentials.json\"\n")
                                    .arg(source)
                                    .toUtf8()
                              : QStringLiteral("#!/bin/sh\ncat %1/new.json > \"$HOME/.claude/.credentials.json\"\n")
                                    .arg(source)
                                    .toUtf8());
        IvraRunOptions options = jobOptions();
        // The job needs to read the source folder to copy from it or link to it.
        options.readable = QStringList{source};
        auto job = confined(program, TestSupport::makeTempDir(QStringLiteral("inside")), jobEnv(), options);
        QVERIFY(finished(job));
        QCOMPARE(job->exits.first(), 0);
        // Either the renewed file was copied back, or the user's file is byte for byte as before.
        QCOMPARE(TestSupport::readFile(realClaudeFolder() + "/.credentials.json"), takenBack ? written : real);
        // No group or other bits are set, whether the file was copied back or not.
        QCOMPARE(QFileInfo(realClaudeFolder() + "/.credentials.json").permissions() & 0x0077, QFile::Permissions());
        // The job's folder is gone after the exit, whatever it left in the credentials file.
        QCOMPARE(jobFolders(), QStringList());
    }

    // What is bound for the program. In a home, or a folder that keeps the
    // user's settings and secrets, the file alone or the package it lies in
    // under a node_modules folder; in /tmp, /var/tmp, /dev/shm and /run the
    // file alone; elsewhere its install folder, or the file alone where that
    // folder would hold a home. The same for a script's interpreter. An
    // empty list: it cannot run, and says why.
    void programBound_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("linkTo");
        QTest::addColumn<QString>("firstLine");
        QTest::addColumn<QStringList>("expected");
        // A plain file in a folder of the home is bound alone, not its folder.
        QTest::newRow("plain file in ~/bin") << "{home}/bin/claude" << "" << "" << QStringList{"{home}/bin/claude"};
        QTest::newRow("plain file in ~/.local/bin")
            << "{home}/.local/bin/claude" << "" << "" << QStringList{"{home}/.local/bin/claude"};
        QTest::newRow("in the home itself") << "{home}/claude" << "" << "" << QStringList{"{home}/claude"};
        for (const char* folder : {".config", ".local/share", ".local/state", ".cache"})
            QTest::addRow("in ~/%s", folder) << QStringLiteral("{home}/%1/claude").arg(folder) << "" << ""
                                              << QStringList{QStringLiteral("{home}/%1/claude").arg(folder)};
        // XDG_DATA_HOME counts as a folder that keeps the user's data, though it lies outside the
        // home here.
        QTest::newRow("in XDG_DATA_HOME") << "{root}/xdg-data/claude" << "" << ""
                                          << QStringList{"{root}/xdg-data/claude"};
        QTest::newRow("version folder in XDG_DATA_HOME") << "{root}/xdg-data/claude/versions/2/claude" << "" << ""
                                                         << QStringList{"{root}/xdg-data/claude/versions/2/claude"};
        // A bin folder just above the home's path, "{root}/home/bin", is bound alone: its install
        // folder would be {root}/home, which holds the home.
        QTest::newRow("bin folder above the home") << "{root}/home/bin/claude" << "" << ""
                                                   << QStringList{"{root}/home/bin/claude"};
        // Outside any home, ".../opt/claude/bin/claude" binds its install folder,
        // ".../opt/claude", the folder above bin.
        QTest::newRow("install folder of its own") << "{root}/opt/claude/bin/claude" << "" << ""
                                                   << QStringList{"{root}/opt/claude"};
        // The same layout inside the home binds the file alone.
        QTest::newRow("install folder of its own in the home")
            << "{home}/tools/claude/bin/claude" << "" << "" << QStringList{"{home}/tools/claude/bin/claude"};
        QTest::newRow("plain file in ~/.npm-global/bin")
            << "{home}/.npm-global/bin/claude" << "" << "" << QStringList{"{home}/.npm-global/bin/claude"};
        QTest::newRow("plain file in ~/Downloads")
            << "{home}/Downloads/claude" << "" << "" << QStringList{"{home}/Downloads/claude"};
        // A link is followed and its target bound; the link's own folder, ~/.local/bin, is not.
        QTest::newRow("link in ~/.local/bin to a version folder")
            << "{home}/.local/bin/claude" << "{home}/.local/share/claude/versions/2/claude" << ""
            << QStringList{"{home}/.local/share/claude/versions/2/claude"};
        // Under node_modules in the home, the package folder is bound, and with a scope that is
        // "@scope/name", not the scope folder.
        QTest::newRow("npm link to a scoped package in the home")
            << "{home}/.npm-global/bin/claude" << "{home}/.npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js"
            << "" << QStringList{"{home}/.npm-global/lib/node_modules/@anthropic-ai/claude-code"};
        QTest::newRow("npm link to a package in the home, deeper in it")
            << "{home}/.npm-global/bin/tool" << "{home}/.npm-global/lib/node_modules/tool/bin/run.js" << ""
            << QStringList{"{home}/.npm-global/lib/node_modules/tool"};
        // Nested node_modules bind the outermost package, which holds the inner ones.
        QTest::newRow("nested package: the outermost")
            << "{home}/proj/node_modules/a/node_modules/@s/b/cli.js" << "" << ""
            << QStringList{"{home}/proj/node_modules/a"};
        // A hidden folder directly in node_modules, such as .bin, is not a package, so the file
        // alone is bound.
        QTest::newRow("in a hidden folder of node_modules")
            << "{home}/proj/node_modules/.bin/claude" << "" << "" << QStringList{"{home}/proj/node_modules/.bin/claude"};
        // Past a hidden folder, a later node_modules/<name> is taken as the package.
        QTest::newRow("in a hidden folder, then a package")
            << "{home}/proj/node_modules/.pnpm/a@1/node_modules/a/cli.js" << "" << ""
            << QStringList{"{home}/proj/node_modules/.pnpm/a@1/node_modules/a"};
        // A scope folder with the file directly in it names no package, so the file is bound
        // alone.
        QTest::newRow("in a scope folder without a package")
            << "{home}/proj/node_modules/@s/claude" << "" << "" << QStringList{"{home}/proj/node_modules/@s/claude"};
        QTest::newRow("directly in node_modules")
            << "{home}/proj/node_modules/claude" << "" << "" << QStringList{"{home}/proj/node_modules/claude"};
        // Outside a home the package is bound through its install folder, which is the package
        // folder here.
        QTest::newRow("package outside a home: its install folder")
            << "{root}/opt/lib/node_modules/tool/bin/run.js" << "" << ""
            << QStringList{"{root}/opt/lib/node_modules/tool"};
        // In a shared folder the file alone is bound, even where a package or install folder would
        // otherwise be.
        QTest::newRow("directly in /tmp") << "/tmp/corvanta-{id}" << "" << "" << QStringList{"/tmp/corvanta-{id}"};
        QTest::newRow("in a folder of /tmp") << "/tmp/corvanta-{id}/bin/claude" << "" << ""
                                             << QStringList{"/tmp/corvanta-{id}/bin/claude"};
        QTest::newRow("package in /tmp") << "/tmp/corvanta-{id}/node_modules/tool/cli.js" << "" << ""
                                         << QStringList{"/tmp/corvanta-{id}/node_modules/tool/cli.js"};
        QTest::newRow("in a folder of /var/tmp") << "/var/tmp/corvanta-{id}/claude" << "" << ""
                                                 << QStringList{"/var/tmp/corvanta-{id}/claude"};
        QTest::newRow("directly in /dev/shm") << "/dev/shm/corvanta-{id}" << "" << "" << QStringList{"/dev/shm/corvanta-{id}"};
        QTest::newRow("directly in /run") << "/run/corvanta-{id}" << "" << "" << QStringList{"/run/corvanta-{id}"};
        QTest::newRow("in a folder of /run") << "/run/corvanta-{id}/bin/claude" << "" << ""
                                             << QStringList{"/run/corvanta-{id}/bin/claude"};
        // A script's interpreter, named by path in the home, is bound alone beside the program's
        // install folder.
        QTest::newRow("interpreter by path in ~/.local/bin")
            << "{root}/opt/tool/prog" << "" << "#!{home}/.local/bin/node"
            << QStringList{"{root}/opt/tool", "{home}/.local/bin/node"};
        // "env -S" with a flag still finds the interpreter name, "mynode", on the job's PATH, here
        // in ~/bin.
        QTest::newRow("interpreter on the search path in ~/bin")
            << "{root}/opt/tool/prog" << "" << "#!/usr/bin/env -S mynode --flag"
            << QStringList{"{root}/opt/tool", "{home}/bin/mynode"};
        // node found on PATH in the home's nvm version folder is bound alone, after the package.
        QTest::newRow("interpreter on the search path in a version folder of the home")
            << "{home}/.npm-global/lib/node_modules/tool/cli.js" << "" << "#!/usr/bin/env node"
            << QStringList{"{home}/.npm-global/lib/node_modules/tool", "{home}/.nvm/versions/node/v22/bin/node"};
        QTest::newRow("interpreter in an install folder of its own")
            << "{root}/opt/tool/prog" << "" << "#!{root}/opt/node/bin/node"
            << QStringList{"{root}/opt/tool", "{root}/opt/node"};
        QTest::newRow("interpreter in /tmp") << "{root}/opt/tool/prog" << "" << "#!/tmp/corvanta-{id}-node/bin/node"
                                             << QStringList{"{root}/opt/tool", "/tmp/corvanta-{id}-node/bin/node"};
        // An interpreter that cannot be found on PATH is left to the system's folders, so only the
        // program is bound.
        QTest::newRow("interpreter not on the search path: the system's")
            << "{root}/opt/tool/prog" << "" << "#!/usr/bin/env nosuchnode" << QStringList{"{root}/opt/tool"};
        // A missing program, a folder and a missing interpreter each give an error instead of a
        // list.
        QTest::newRow("missing") << "{root}/opt/none" << "" << "" << QStringList{};
        QTest::newRow("a folder") << "{root}/opt" << "" << "" << QStringList{};
        QTest::newRow("interpreter by path missing") << "{root}/opt/tool/prog" << "" << "#!{root}/nowhere/node"
                                                     << QStringList{};
    }
    void programBound()
    {
        QFETCH(QString, program);
        QFETCH(QString, linkTo);
        QFETCH(QString, firstLine);
        QFETCH(QStringList, expected);
        // Neither in a home nor in a shared folder such as /tmp: in the build
        // tree, unless the checkout lies in a shared folder.
        QTemporaryDir rootDir(TestSupport::binaryDir() + "/programs-XXXXXX");
        QVERIFY(rootDir.isValid());
        // The canonical path, so bound paths compare equal even where the build tree is reached
        // through a link.
        const QString root = QFileInfo(rootDir.path()).canonicalFilePath();
        // Rows expecting an install folder under {root}/opt cannot hold when root itself is in a
        // shared folder, where only single files are bound.
        const bool installFolder = std::any_of(expected.cbegin(), expected.cend(),
                                               [](const QString& e) { return e.startsWith("{root}/opt/"); });
        if (installFolder && inSharedFolder(root))
            QSKIP("the build tree lies in a folder every user shares: no folder to install a program in that is "
                  "neither a home nor shared");
        const QString home = root + "/home/u";
        // Twelve characters of a fresh UUID make this row's shared names unique, for example
        // "/tmp/<prefix>-0f3a9c1b2d4e".
        const QString id = QUuid::createUuid().toString(QUuid::Id128).left(12);
        // Fills the placeholders of a row's strings with this row's paths.
        auto fill = [&](QString s) { return s.replace("{home}", home).replace("{root}", root).replace("{id}", id); };
        SharedEntries shared(id);
        // Every write goes through here so SharedEntries learns of an entry before it exists.
        auto write = [&](const QString& file, const QByteArray& text) {
            shared.note(file);
            return TestSupport::writeFile(file, text, true);
        };
        // The interpreters that rows name are created as executable files on disk; only their
        // paths are compared.
        for (const QString& interpreter : {home + "/.local/bin/node", home + "/bin/mynode", root + "/opt/node/bin/node",
                                           home + "/.nvm/versions/node/v22/bin/node"})
            QVERIFY(write(interpreter, "\x7f" "ELF"));
        // A row naming an interpreter under /tmp gets one made there, under the row's own name.
        if (firstLine.contains("/tmp/")) QVERIFY(write(fill("/tmp/corvanta-{id}-node/bin/node"), "\x7f" "ELF"));
        // {root}/opt exists for every row, so the "a folder" row points at a real folder.
        QDir().mkpath(root + "/opt");
        const QString path = fill(program);
        // The "a folder" and "missing" rows must not get a file at their path.
        if (!path.endsWith("/opt") && !path.endsWith("/none")) {
            const QString file = linkTo.isEmpty() ? path : fill(linkTo);
            // The program's first line is the row's #! line, if any; a filesystem that refuses
            // executables skips the row.
            if (!write(file, fill(firstLine).toUtf8() + "\nexit 0\n") || !QFileInfo(file).isExecutable())
                QSKIP(qPrintable("no program can be placed at " + file));
            // A link row writes the target file, then places a link at the program's path to it.
            if (!linkTo.isEmpty()) {
                shared.note(path);
                QDir().mkpath(QFileInfo(path).path());
                QVERIFY(QFile::link(file, path));
            }
        }
        // The environment resolveProgram searches: the row's home, a PATH with ~/bin and the nvm
        // version folder for the interpreters, and XDG_DATA_HOME under root.
        const IvraEnvironment env = jobEnv({{"HOME", home},
                                            {"PATH", home + "/bin:" + home + "/.nvm/versions/node/v22/bin:/usr/bin:/bin"},
                                            {"XDG_DATA_HOME", root + "/xdg-data"}});
        const auto resolved = IvraSandbox::resolveProgram(path, env);
        if (expected.isEmpty()) {
            QVERIFY(!resolved);
            // The error text must name the program's path, so the user learns which program cannot
            // run.
            QVERIFY2(resolved.error().contains(path), qPrintable(resolved.error()));
            return;
        }
        QVERIFY2(resolved, qPrintable(resolved ? QString() : resolved.error()));
        QStringList want;
        for (const QString& e : expected) want << fill(e);
        // Bound paths must match in order: the program's, then its interpreter's.
        QCOMPARE(resolved->bound, want);
    }

    // Where the program lies in a home or a shared folder, the job runs, and
    // the files beside it, which the user keeps there (an npm token, a
    // download, another program's), cannot be read; its own package can.
    void programFolderStaysHidden_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("linkTo");
        QTest::addColumn<QString>("interpreter"); // a copy of sh named node, found on PATH
        QTest::addColumn<QStringList>("readable");
        QTest::addColumn<QStringList>("hidden");
        // An npm package under the home, bound as a folder when the program runs through it.
        const QString pkg = "{home}/.npm-global/lib/node_modules/@anthropic-ai/claude-code";
        // Files beside the program that the user keeps in the same npm prefix: an npmrc, another
        // tool, other packages in and out of the same scope.
        const QStringList npmFiles{"{home}/.npm-global/etc/npmrc", "{home}/.npm-global/bin/other-tool",
                                   "{home}/.npm-global/lib/node_modules/other/index.js",
                                   "{home}/.npm-global/lib/node_modules/@anthropic-ai/other/index.js"};
        // A plain file: bound alone, so no other file of the prefix can be read.
        QTest::newRow("~/.npm-global/bin/claude, a plain file")
            << "{home}/.npm-global/bin/claude" << "" << "" << QStringList{} << npmFiles;
        // A link into the package binds the package, so a file in it, vendor/rg, can be read.
        QTest::newRow("~/.npm-global/bin/claude, a link to its package's cli.js")
            << "{home}/.npm-global/bin/claude" << pkg + "/cli.js" << "" << QStringList{pkg + "/vendor/rg"} << npmFiles;
        QTest::newRow("~/Downloads/claude, a plain file")
            << "{home}/Downloads/claude" << "" << "" << QStringList{}
            << QStringList{"{home}/Downloads/statement.pdf", "{home}/Downloads/keys/id_ed25519"};
        // The interpreter lies in the home's nvm folder. Only the interpreter itself is bound, so
        // nvm's other files stay hidden.
        QTest::newRow("its interpreter in a version folder of the home")
            << pkg + "/cli.js" << "" << "{home}/.nvm/versions/node/v22/bin/node" << QStringList{pkg + "/vendor/rg"}
            << npmFiles + QStringList{"{home}/.nvm/versions/node/v22/etc/npmrc", "{home}/.nvm/alias/default",
                                      "{home}/.nvm/versions/node/v22/lib/node_modules/npm/index.js"};
        // A file directly in /tmp is bound alone; a neighbour sharing its prefix is not.
        QTest::newRow("directly in /tmp") << "/tmp/corvanta-{id}" << "" << "" << QStringList{}
                                          << QStringList{"/tmp/corvanta-{id}-secret"};
        QTest::newRow("in a folder of /tmp") << "/tmp/corvanta-{id}/bin/claude" << "" << "" << QStringList{}
                                             << QStringList{"/tmp/corvanta-{id}/etc/token"};
        QTest::newRow("directly in /run") << "/run/corvanta-{id}" << "" << "" << QStringList{}
                                          << QStringList{"/run/corvanta-{id}-secret"};
    }
    void programFolderStaysHidden()
    {
        QFETCH(QString, program);
        QFETCH(QString, linkTo);
        QFETCH(QString, interpreter);
        QFETCH(QStringList, readable);
        QFETCH(QStringList, hidden);
        // A home outside /tmp, as most are.
        QTemporaryDir homeDir(TestSupport::binaryDir() + "/home-XXXXXX");
        QVERIFY(homeDir.isValid());
        const QString home = QFileInfo(homeDir.path()).canonicalFilePath();
        const QString id = QUuid::createUuid().toString(QUuid::Id128).left(12);
        auto fill = [&](QString s) { return s.replace("{home}", home).replace("{id}", id); };
        SharedEntries shared(id);
        auto write = [&](const QString& file, const QByteArray& text, bool executable) {
            shared.note(file);
            return TestSupport::writeFile(file, text, executable);
        };
        QStringList paths;
        // Readable files come first in the list, then hidden ones. The expected lines rely on this
        // order, through i < readable.size().
        for (const QString& f : readable + hidden) {
            paths << fill(f);
            // Each file holds a marker text; the check is only whether cat succeeds.
            if (!write(paths.last(), "SECRET " + f.toUtf8(), false)) QSKIP(qPrintable("cannot write " + paths.last()));
        }
        QString path = fill(program);
        const QString file = linkTo.isEmpty() ? path : fill(linkTo);
        // With an interpreter row, the script starts through "env node", which finds the copied
        // shell on PATH.
        QByteArray text = interpreter.isEmpty() ? "#!/bin/sh\n" : "#!/usr/bin/env node\n";
        // The script prints "ran", then "read <path>" or "hidden <path>" for each argument.
        text += "echo ran\n"
                "for f in \"$@\"; do if cat \"$f\" >/dev/null 2>&1; then echo \"read $f\"; else echo \"hidden $f\"; fi; done\n";
        QVERIFY(write(file, text, true));
        if (!linkTo.isEmpty()) {
            shared.note(path);
            QDir().mkpath(QFileInfo(path).path());
            QVERIFY(QFile::link(file, path));
        }
        // A PATH without the home's folders, unless a row adds its interpreter's folder in front.
        QString searchPath = "/usr/bin:/bin";
        if (!interpreter.isEmpty()) {
            const QString node = fill(interpreter);
            shared.note(node);
            QDir().mkpath(QFileInfo(node).path());
            // A copy of /bin/sh under the name node, so the script runs without node installed.
            QVERIFY(QFile::copy("/bin/sh", node));
            searchPath = QFileInfo(node).path() + ':' + searchPath;
        }
        // The paths go as arguments so the script tries exactly the planted files.
        auto job = confined(path, TestSupport::makeTempDir(QStringLiteral("inside")),
                            jobEnv({{"HOME", home}, {"PATH", searchPath}}), {}, paths);
        QVERIFY(finished(job));
        QStringList expected{"ran"};
        // For example, with one readable and two hidden files: "ran", "read <p0>", "hidden <p1>",
        // "hidden <p2>".
        for (qsizetype i = 0; i < paths.size(); ++i) expected << (i < readable.size() ? "read " : "hidden ") + paths[i];
        QCOMPARE(job->lines, expected);
        QCOMPARE(job->exits.first(), 0);
    }

    // bwrap's arguments: a confined job's /proc is read-only but for its own
    // processes, and every job under bwrap gets the keyring filter.
    void argumentList_data()
    {
        QTest::addColumn<bool>("confinedRun");
        QTest::addColumn<int>("filterFd");
        // A confined job with a filter on fd 7 must pass "--seccomp 7".
        QTest::newRow("confined") << true << 7;
        // With no fd given (-1), no --seccomp appears.
        QTest::newRow("confined, no filter given") << true << -1;
        // The lifetime arguments serve the application's own git steps; they take the filter the
        // same way but bind nothing over /proc.
        QTest::newRow("an ingest's git steps, ending with the application") << false << 9;
    }
    void argumentList()
    {
        QFETCH(bool, confinedRun);
        QFETCH(int, filterFd);
        // A layout with only home, cwd and filter fd set; arguments() fills the rest from
        // readHost().
        IvraSandbox::Layout layout;
        layout.home = QDir::homePath();
        layout.cwd = TestSupport::makeTempDir(QStringLiteral("cwd"));
        layout.filterFd = filterFd;
        const QStringList args = confinedRun ? IvraSandbox::arguments(layout, IvraSandbox::readHost(layout))
                                             : IvraSandbox::lifetimeArguments(layout.cwd, filterFd);
        // --seccomp appears once when a filter fd is given and not at all otherwise.
        QCOMPARE(args.count("--seccomp"), filterFd < 0 ? 0 : 1);
        // The fd follows directly: for 7, "--seccomp", "7".
        if (filterFd >= 0) QCOMPARE(args.value(args.indexOf("--seccomp") + 1), QString::number(filterFd));
        // Both argument lists mount a fresh /proc.
        const qsizetype proc = args.indexOf("--proc");
        QVERIFY(proc >= 0);
        QStringList covered;
        // Every option whose destination starts with /proc must come after --proc and be a
        // read-only bind of the same path. An example triple is "--ro-bind-try /proc/sys
        // /proc/sys", which puts the read-only host entry over the new mount.
        for (qsizetype i = 0; i + 2 < args.size(); ++i) {
            if (!args[i].startsWith("--") || !args[i + 2].startsWith("/proc")) continue;
            QVERIFY2(i > proc && args[i] == "--ro-bind-try" && args[i + 1] == args[i + 2], qPrintable(args.mid(i, 3).join(' ')));
            covered << args[i + 2];
        }
        QStringList expected;
        if (confinedRun) {
            // The expected entries are every host /proc entry that is neither a process's number
            // folder nor a link. /proc/sys and /proc/meminfo are in; /proc/1234 and /proc/self are
            // out, so the job's own processes stay visible and writable.
            for (const QFileInfo& e : QDir("/proc").entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
                bool number = false;
                e.fileName().toLongLong(&number);
                if (!number && !e.isSymLink()) expected << e.absoluteFilePath();
            }
            // /proc/sys must be among them, so a host without it fails here instead of passing on
            // an empty list.
            QVERIFY(expected.contains("/proc/sys"));
        }
        // Both lists are sorted so only their contents are compared.
        covered.sort();
        expected.sort();
        QCOMPARE(covered, expected);
    }

    // add_key, request_key and keyctl fail in every job under bwrap: keys in
    // the application's session, user and persistent keyrings, which the
    // same program reaches outside, stay out of reach. Other calls still work.
    void keyringsOutOfReach()
    {
        // A token unique to this process names the planted keys, so parallel runs do not find each
        // other's.
        const QByteArray token = "sandbox" + QByteArray::number(::getpid()) + "c";
        const auto keys = PlantedKeys::plant(token);
        QVERIFY2(keys, qPrintable(keys ? QString() : keys.error()));
        // The keys are removed however the test ends.
        const auto removeKeys = qScopeGuard([&] { PlantedKeys::remove(*keys); });
        const QString program = script(keyringProgram);
        // The same program run outside any sandbox must reach every key. This shows that ENOSYS
        // inside comes from the filter, not from keys that are missing.
        QProcess outside;
        outside.start(program, {QString::fromLatin1(token)});
        QVERIFY(outside.waitForFinished(60000));
        const auto reached = answers(QString::fromUtf8(outside.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts));
        for (const char* where : {"session", "user", "persistent"})
            QCOMPARE(reached.value(where), "HOSTILE-KEY-" + token + '-' + where);
        QCOMPARE(reached.value("request"), "found");
        QCOMPARE(reached.value("add"), "added");
        // Outside, a 32-bit call either works or the machine cannot make one at all.
        QVERIFY(reached.value("i386") == "reached" || reached.value("i386") == "unavailable");

        auto job = confined(program, TestSupport::makeTempDir(QStringLiteral("inside")), jobEnv(), {},
                            {QString::fromLatin1(token)});
        QVERIFY(finished(job));
        QCOMPARE(job->exits.first(), 0);
        const auto seen = answers(job->lines);
        // Inside, each keyring call gets ENOSYS, including the one that looks up the persistent
        // ring.
        for (const char* name : {"session", "user", "persistent", "request", "add", "persistent-ring"})
            QVERIFY2(seen.value(name) == "ENOSYS", qPrintable(name + (": " + seen.value(name))));
        // Where the machine runs 32-bit calls at all, they are filtered alike.
        QVERIFY2(seen.value("i386") == "ENOSYS" || seen.value("i386") == "unavailable", qPrintable(seen.value("i386")));
        // getpid, a call the filter does not cover, still returns the job's own pid.
        QCOMPARE(seen.value("pid"), "ok");
    }

    // As root the program keeps no capability: the system stays read-only.
    void noPrivilege()
    {
        // The capability and remount checks mean something only where the caller starts with
        // privilege.
        if (::geteuid() != 0) QSKIP("only meaningful as root");
        const QString program = script("#!/bin/sh\n"
                                       "grep CapEff /proc/self/status\n"
                                       "if mount -o remount,rw / 2>/dev/null; then echo remount done; else echo remount refused; fi\n"
                                       "if touch /usr/corvanta-written 2>/dev/null; then echo system written; else echo system refused; fi\n");
        auto job = confined(program, TestSupport::makeTempDir(QStringLiteral("inside")), jobEnv());
        QVERIFY(finished(job));
        // No effective capability, the remount refused, and /usr not writable.
        QCOMPARE(job->lines, (QStringList{"CapEff:\t0000000000000000", "remount refused", "system refused"}));
        QVERIFY(!QFileInfo::exists("/usr/corvanta-written"));
    }

    // The program leads no terminal of the application's: it is in a session
    // of its own, without a controlling terminal.
    void ownSession()
    {
        const QByteArray marker = "sandbox-session-" + QByteArray::number(::getpid());
        // The script execs sleep, so the sleep process is the program itself.
        auto job = confined(script("#!/bin/sh\nexec sleep 60\n"), TestSupport::makeTempDir(QStringLiteral("inside")),
                            jobEnv({{"FAKE_TEST_MARKER", marker}}));
        QList<qint64> sleepers;
        // Waits until a process named sleep carries the marker, which means the job has started.
        QVERIFY(QTest::qWaitFor(
            [&] {
                sleepers.clear();
                for (qint64 pid : processesMentioning(marker))
                    if (TestSupport::readFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == "sleep") sleepers << pid;
                return !sleepers.isEmpty();
            },
            30000));
        // /proc/<pid>/stat is split after its last ')', since the command name may hold spaces or
        // parentheses.
        const QList<QByteArray> stat = TestSupport::readFile(QStringLiteral("/proc/%1/stat").arg(sleepers.first()))
                                           .split(')')
                                           .last()
                                           .trimmed()
                                           .split(' ');
        // Fields after the command: state, ppid, pgrp, session, tty_nr.
        QVERIFY(stat.value(3).toLongLong() != qint64(::getsid(0)));
        // tty_nr 0: the program has no controlling terminal.
        QCOMPARE(stat.value(4), QByteArray("0"));
        // Cancels so the sleep does not outlive the test.
        job->handle->cancel();
        QVERIFY(finished(job, 15000));
        // The sleep process itself must be gone shortly after the exit.
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(sleepers.first()), 10000);
    }

    // A path kept read-only inside the writable folder (a worktree's .git)
    // can be neither written, removed, renamed nor replaced.
    void readOnlyWithinHolds()
    {
        const QString inside = TestSupport::makeTempDir(QStringLiteral("worktree"));
        // The worktree's .git file, which the job must keep as it is.
        TestSupport::writeFile(inside + "/.git", "gitdir: /vault/.git/worktrees/w\n");
        // Each attempt runs in a subshell and prints "<name> ok" or "<name> no"; the last one,
        // writing a page, must succeed.
        const QString program = script(
            "#!/bin/sh\n"
            "try() { if ( eval \"$2\" ) 2>/dev/null; then echo \"$1 ok\"; else echo \"$1 no\"; fi; }\n"
            "try write 'echo evil > .git'\n"
            "try append 'echo evil >> .git'\n"
            "try remove 'rm -f .git && [ ! -e .git ]'\n"
            "try rename 'mv .git moved'\n"
            "try replace 'mkdir -p fake && mv fake .git'\n"
            "try link 'ln -sfn /tmp .git && [ -L .git ]'\n"
            "try page 'echo page > page.md'\n");
        IvraRunOptions options = jobOptions();
        // Keeps .git read-only inside the writable folder.
        options.readOnlyWithin = QStringList{inside + "/.git"};
        auto job = confined(program, inside, jobEnv(), options);
        QVERIFY(finished(job));
        // Writing, appending, removing, renaming, replacing with a folder and replacing with a
        // link all fail; writing a new file beside .git works.
        QCOMPARE(job->lines, (QStringList{"write no", "append no", "remove no", "rename no", "replace no", "link no",
                                          "page ok"}));
        QCOMPARE(TestSupport::readFile(inside + "/.git"), QByteArray("gitdir: /vault/.git/worktrees/w\n"));
        // It is still a file, not a folder or link put in its place.
        QVERIFY(QFileInfo(inside + "/.git").isFile());
        QCOMPARE(TestSupport::readFile(inside + "/page.md"), QByteArray("page\n"));
    }

    // Jobs run only the relay beside the application: with none there, one
    // where the build put it is not taken, and the job ends before it ran
    // with a fault that names the relay.
    void relayBesideTheApplicationOnly()
    {
        // The relay the build made exists.
        QVERIFY(QFileInfo(jobRelay()).isExecutable());
        // No relay sits beside the test binary, so clearing the test relay leaves none to find.
        QVERIFY(!QFileInfo::exists(QCoreApplication::applicationDirPath() + "/corvanta-job-relay"));
        // Clears the relay the tests use, so only the one beside the application could be taken.
        LiveIvraRunner::setTestRelay(QString());
        // Restores the build's relay for later tests, however this one ends.
        const auto restore = qScopeGuard([] { LiveIvraRunner::setTestRelay(jobRelay()); });
        QCOMPARE(LiveIvraRunner::relayProgram(), QString());
        const QString inside = TestSupport::makeTempDir(QStringLiteral("inside"));
        auto faults = std::make_shared<QList<IvraFault>>();
        IvraRunOptions options = jobOptions();
        options.onFault = [faults](const IvraFault& f) { *faults << f; };
        auto job = confined(script("#!/bin/sh\necho ran > ran\n"), inside, jobEnv(), options);
        // The exit is compared right after confined() returns, without waiting: the missing relay
        // is found before anything starts, and 127 is reported at once.
        QCOMPARE(job->exits, QList<int>{127});
        // One fault of the setup kind, whose reason is the runner's own relay-missing text.
        QCOMPARE(faults->size(), 1);
        QCOMPARE(faults->first().kind, IvraFault::Kind::setup);
        QCOMPARE(faults->first().reason, LiveIvraRunner::relayMissingText());
        QVERIFY(faults->first().reason.contains("corvanta-job-relay"));
        // The script never ran, so it wrote nothing.
        QVERIFY(!QFileInfo::exists(inside + "/ran"));
    }

    // The user's runtime folder, wherever it lies, is out of the job's
    // sight, and with it every job's folder and every control task's
    // configuration: what the job is given in there (a control task's own
    // configuration) is bound back, also where the runtime folder lies in a
    // folder the job reads.
    void runtimeFolderHidden_data()
    {
        QTest::addColumn<bool>("inReadable");
        QTest::newRow("a folder of its own") << false;
        QTest::newRow("inside a folder the job reads") << true;
    }
    void runtimeFolderHidden()
    {
        QFETCH(bool, inReadable);
        // Outside /tmp and /run, which every job has empty anyway; short, as
        // the job's proxy socket lies in there.
        const QString base = TestSupport::binaryDir() + "/rt-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
        QVERIFY(QDir().mkpath(base));
        const auto removeBase = qScopeGuard([base] { QDir(base).removeRecursively(); });
        const QString readable = base + "/v";
        // In one row the runtime folder sits inside the folder the job reads, so it must be
        // covered even there.
        const QString runtime = inReadable ? readable + "/r" : base + "/r";
        QVERIFY(TestSupport::writeFile(readable + "/page.md", "page"));
        QVERIFY(TestSupport::writeFile(runtime + "/secret", "RUNTIME-SECRET"));
        // A control task's own configuration and another's, which the job must not see.
        QVERIFY(TestSupport::writeFile(runtime + "/corvanta-mcp/own.json", "OWN-CONFIG"));
        QVERIFY(TestSupport::writeFile(runtime + "/corvanta-mcp/other.json", "OTHER-CONFIG"));
        // Both folders are owner-only, 0700, as a runtime folder is.
        for (const QString& folder : {runtime, runtime + "/corvanta-mcp"})
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Points the application's XDG_RUNTIME_DIR at the made folder.
        const EnvironmentFor runtimeFolder({{"XDG_RUNTIME_DIR", QFile::encodeName(runtime)}});
        // The script lists the runtime folder and its jobs and control-task folders, reads the own
        // and other configurations and the secret, reads a page from the readable folder, then
        // tries to write in the runtime folder.
        const QString program = script(QStringLiteral("#!/bin/sh\n"
                                                      "echo list $(ls -A %1 2>&1)\n"
                                                      "echo jobs $(ls -A %1/corvanta-jobs 2>/dev/null)\n"
                                                      "echo mcp $(ls -A %1/corvanta-mcp 2>&1)\n"
                                                      "echo own $(cat %1/corvanta-mcp/own.json 2>&1)\n"
                                                      "echo other $(cat %1/corvanta-mcp/other.json 2>/dev/null)\n"
                                                      "echo secret $(cat %1/secret 2>/dev/null)\n"
                                                      "echo page $(cat %2/page.md 2>&1)\n"
                                                      "if echo x > %1/w 2>/dev/null; then echo write ok; else echo write no; fi\n")
                                           .arg(runtime, readable)
                                           .toUtf8());
        IvraRunOptions options = jobOptions();
        // The job reads the folder with the page, and just one file in the runtime folder,
        // own.json.
        options.readable = QStringList{readable, runtime + "/corvanta-mcp/own.json"};
        auto fault = std::make_shared<QString>();
        options.onFault = [fault](const IvraFault& f) { *fault = f.reason; };
        auto job = confined(program, TestSupport::makeTempDir(QStringLiteral("inside")), jobEnv(), options);
        QVERIFY(finished(job));
        // A failure shows the fault's reason, not just a non-zero code.
        QVERIFY2(job->exits.first() == 0, qPrintable(*fault));
        // The job's own folder lies in the runtime folder too: it ran from there.
        QCOMPARE(job->lines, (QStringList{"list corvanta-mcp", "jobs", "mcp own.json", "own OWN-CONFIG", "other",
                                          "secret", "page page", "write no"}));
        QVERIFY(!QFileInfo::exists(runtime + "/w"));
    }

    // Without a runtime folder of the session, a control task's folder lies
    // in the temporary folder, here one the job reads: one made after the
    // job started is out of its sight all the same.
    void controlTaskFolderMadeLaterIsHidden()
    {
        const QString base = TestSupport::binaryDir() + "/rt-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
        QVERIFY(QDir().mkpath(base + "/v/t"));
        const auto removeBase = qScopeGuard([base] { QDir(base).removeRecursively(); });
        const QString readable = base + "/v";
        // The control task folder's name carries the user id, in the temporary folder the job
        // reads.
        const QString tasks = readable + "/t/corvanta-mcp-" + QString::number(::getuid());
        // With no runtime folder, control task folders go in TMPDIR, here set to a folder inside
        // the readable one.
        const EnvironmentFor temporary({{"XDG_RUNTIME_DIR", QByteArray()}, {"TMPDIR", QFile::encodeName(readable + "/t")}});
        // The script says "started", waits for a file "go" in its working folder, then tries to
        // read the task's configuration.
        const QString program = script(QStringLiteral("#!/bin/sh\n"
                                                      "echo started\n"
                                                      "while [ ! -e go ]; do sleep 0.1; done\n"
                                                      "echo task $(cat %1/task.json 2>/dev/null)\n")
                                           .arg(tasks)
                                           .toUtf8());
        IvraRunOptions options = jobOptions();
        options.readable = QStringList{readable};
        auto fault = std::make_shared<QString>();
        options.onFault = [fault](const IvraFault& f) { *fault = f.reason; };
        const QString inside = TestSupport::makeTempDir(QStringLiteral("inside"));
        auto job = confined(program, inside, jobEnv(), options);
        // Waits until the job runs or has ended; an early end shows the fault.
        QVERIFY2(QTest::qWaitFor([&] { return job->lines.contains("started") || !job->exits.isEmpty(); }, 60000),
                 qPrintable(*fault));
        // The job must still be running when the task folder is made, or the check below proves
        // nothing.
        QVERIFY2(job->exits.isEmpty(), qPrintable(*fault));
        // Makes the task folder after the job started, as a private folder.
        QVERIFY(Paths::privateFolder(tasks));
        QVERIFY(TestSupport::writeFile(tasks + "/task.json", "TASK-CONFIG"));
        // Writing "go" into the job's writable folder lets the script go on.
        QVERIFY(TestSupport::writeFile(inside + "/go", ""));
        QVERIFY(finished(job));
        QVERIFY2(job->exits.first() == 0, qPrintable(*fault));
        // "task" with nothing after it: the configuration made later could not be read.
        QCOMPARE(job->lines, (QStringList{"started", "task"}));
    }

    // A model on loopback below port 1024: the relay listens on its port in
    // the job, as root and as an ordinary user (whose sandbox rests on a
    // user namespace), and neither it nor the program keeps a capability;
    // without the right the relay cannot listen there.
    void lowPortBoundByTheRelayAlone_data()
    {
        QTest::addColumn<bool>("other");
        QTest::newRow("as root") << false;
        QTest::newRow("as the other user") << true;
    }
    void lowPortBoundByTheRelayAlone()
    {
        QFETCH(bool, other);
        // The other user runs a copy of the relay: the build tree may lie
        // in a folder closed to it.
        std::optional<OtherUser::ProgramCopy> relayCopy;
        if (other) {
            // Skips unless a second account is available for the test.
            REQUIRE_OTHER_USER(account);
            OtherUser::openTestHome();
            // A copy of the relay that the other user can run, since the build tree may be closed
            // to it.
            relayCopy.emplace(jobRelay());
            if (relayCopy->path().isEmpty()) QSKIP(qPrintable(relayCopy->why()));
        }
        // 0x7777 opens the folders to every user, so the other user can use them as home and
        // working folder.
        const auto open = QFile::Permissions(0x7777);
        IvraSandbox::Layout layout;
        layout.home = TestSupport::makeTempDir(QStringLiteral("low-home"));
        layout.cwd = TestSupport::makeTempDir(QStringLiteral("low-inside"));
        QVERIFY(QFile::setPermissions(layout.home, open) && QFile::setPermissions(layout.cwd, open));
        layout.writable = QStringList{layout.cwd};
        // The relay the layout names is bound into the job and started there.
        layout.relay = relayCopy ? relayCopy->path() : jobRelay();
        // The probe prints three capability lines, then tries to bind port 82 itself and to
        // connect to port 80. The bind is expected to fail with errno 13, EACCES. The connection
        // to port 80, where the relay should listen, is expected to succeed.
        const QString probe = "grep -E '^Cap(Eff|Prm|Amb)' /proc/self/status\n"
                              "python3 -c \"\nimport socket\ntry:\n    socket.socket().bind(('127.0.0.1', 82)); print('bind-82 ok')\n"
                              "except OSError as e: print('bind-82', e.errno)\n"
                              "socket.create_connection(('127.0.0.1', 80), 5); print('port-80 listening')\n\"\n";
        // Runs bwrap with the relay in front of the probe, either with or without the low-ports
        // right.
        auto run = [&](bool lowPorts) {
            layout.lowPorts = lowPorts;
            // The relay inside gets a socket path that does not exist and port 80; it listens on
            // 80, then runs the shell after "--".
            const QStringList args = IvraSandbox::arguments(layout, IvraSandbox::readHost(layout))
                + QStringList{"--", IvraSandbox::relayInside, "/nonexistent/socket", "80", "--", "/bin/sh", "-c", probe};
            if (other) return OtherUser::run(IvraSandbox::locate(), args);
            OtherUser::Result r;
            QProcess p;
            p.start(IvraSandbox::locate(), args);
            // If bwrap does not start or finish in time, the result keeps its default values, and
            // the checks below fail on them.
            if (p.waitForStarted(60000) && p.waitForFinished(120000)) {
                r.exitCode = p.exitCode();
                r.out = p.readAllStandardOutput();
                r.err = p.readAllStandardError();
            }
            return r;
        };
        const OtherUser::Result granted = run(true);
        // With the right, the relay listens on 80. The probe has no permitted, effective or
        // ambient capability, and its own bind to 82 is refused.
        QCOMPARE(granted.exitCode, 0);
        QCOMPARE(QString::fromUtf8(granted.out).split('\n', Qt::SkipEmptyParts),
                 (QStringList{"CapPrm:\t0000000000000000", "CapEff:\t0000000000000000", "CapAmb:\t0000000000000000",
                              "bind-82 13", "port-80 listening"}));
        const OtherUser::Result refused = run(false);
        // Without the right, the relay cannot listen, says so on standard error, and the job ends
        // with 127.
        QCOMPARE(refused.exitCode, 127);
        QVERIFY2(refused.err.contains("corvanta-job-relay: listen: Permission denied"), refused.err.constData());
    }

    // The real program finishes a turn through the relay and the proxy.
    void realProgramThroughTheProxy()
    {
        const QString claude = ScriptedModel::realClaude();
        // The real program is taken from the test peers; without it the test is skipped.
        if (claude.isEmpty()) QSKIP("the agent package in tests/peers is not installed");
        // A scripted model that answers one turn with a fixed text.
        ScriptedModel model({{ScriptedModel::say("Hello from the model.")}});
        QVERIFY(model.listen());
        const QString inside = TestSupport::makeTempDir(QStringLiteral("inside"));
        // The model's environment points the program at the scripted model, and the sandbox lets
        // it reach only that endpoint.
        auto job = confined(claude, inside, model.environment(), {},
                            {"-p", "Say hello.", "--output-format", "stream-json", "--verbose"});
        // A real program gets up to 120000 ms.
        QVERIFY(finished(job, 120000));
        QCOMPARE(job->exits.first(), 0);
        QVERIFY2(job->lines.join('\n').contains("Hello from the model."), qPrintable(job->lines.join('\n').left(2000)));
        QCOMPARE(jobFolders(), QStringList());
    }

    // A cancelled job, also right after its start and with a child that
    // ignores SIGTERM, reports its exit only once every process of it has
    // ended: the application's git may run on its folder from then on.
    void cancelEndsAllBeforeTheExit()
    {
        const QString program = script(stubbornProgram);
        const QString inside = TestSupport::makeTempDir(QStringLiteral("inside"));
        // Thirty rounds, since cancelling around the start is a race that a single round rarely
        // hits.
        for (int round = 0; round < 30; ++round) {
            // A marker per round, so a leftover from one round is not counted in another.
            const QByteArray marker = "sandbox-cancel-" + QByteArray::number(::getpid()) + '-' + QByteArray::number(round);
            auto job = confined(program, inside, jobEnv({{"FAKE_TEST_MARKER", marker}}));
            // Most rounds end the job before its program runs; some once it runs.
            if (round % 5 == 4) QVERIFY(QTest::qWaitFor([&] { return sleepersMentioning(marker).size() >= 2; }, 60000));
            // Cancels while the child still ignores SIGTERM, so the job must end it some other way
            // before reporting.
            job->handle->cancel();
            QVERIFY(finished(job, 30000));
            QStringList left;
            // Describes each leftover by pid and command line for the failure message.
            for (const qint64 pid : job->leftAtExit)
                left << QStringLiteral("%1 %2").arg(pid).arg(QString::fromUtf8(
                            TestSupport::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace('\0', ' ')));
            // leftAtExit was taken as the exit was reported, so it must be empty.
            QVERIFY2(job->leftAtExit.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(left.join(QStringLiteral("; ")))));
            // Nothing with the marker is left afterwards either.
            QCOMPARE(processesMentioning(marker), QList<qint64>());
        }
    }

    // At a cancel the program gets SIGTERM first and may end on its own,
    // its status reported; it reads an empty standard input, not the lifeline.
    void cancelLetsTheProgramEnd()
    {
        // The script traps SIGTERM to print "ending" and exit with 3, and reports the status of
        // reading its standard input.
        const QString program = script("#!/bin/sh\n"
                                       "trap 'echo ending; exit 3' TERM\n"
                                       "read x; echo \"read $?\"\n"
                                       "while :; do sleep 0.1; done\n");
        auto job = confined(program, TestSupport::makeTempDir(QStringLiteral("inside")), jobEnv());
        // Waits for the first line, "read 1": standard input is empty, so read fails at once.
        QVERIFY(QTest::qWaitFor([&] { return !job->lines.isEmpty(); }, 60000));
        job->handle->cancel();
        QVERIFY(finished(job, 30000));
        // "read 1", then "ending" from the trap: the program got SIGTERM and ended on its own.
        QCOMPARE(job->lines, (QStringList{"read 1", "ending"}));
        // Its own exit status, 3, is reported once.
        QCOMPARE(job->exits, QList<int>{3});
    }

    // Every process of a job ends with the application, even when it is
    // killed and a child of the program ignores SIGTERM; the job's folder,
    // left behind then, goes at the next launch.
    void jobEndsWithAKilledApplication()
    {
        const QByteArray marker = "sandbox-killed-" + QByteArray::number(::getpid());
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVANTA_SANDBOX_TEST_APP", QString::fromLatin1(marker));
        app.setProcessEnvironment(env);
        // The same test binary, which main() turns into an application running one stubborn job.
        app.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(app.waitForStarted());
        auto jobProcesses = [&] {
            QList<qint64> out = processesMentioning(marker);
            out.removeAll(app.processId());
            return out;
        };
        // Both sleeps run, so the job is fully started.
        QVERIFY(QTest::qWaitFor([&] { return sleepersMentioning(marker).size() >= 2; }, 60000));
        // At least two bwrap processes, the relay and the sleeps carry the marker.
        QVERIFY(jobProcesses().size() >= 4); // bwrap twice, relay, sleeps
        // The job's folder exists while it runs.
        QVERIFY(!jobFolders().isEmpty());
        ::kill(pid_t(app.processId()), SIGKILL);
        QVERIFY(app.waitForFinished(60000));
        // Within 3000 ms of the application's death, every job process is gone, the trapped child
        // included.
        QTRY_COMPARE_WITH_TIMEOUT(jobProcesses(), QList<qint64>(), 3000);
        // The folder the killed application left is removed by the clean-up that runs at launch.
        IvraJobState::removeLeftovers().waitForFinished();
        QCOMPARE(jobFolders(), QStringList());
    }

    // Folders of a run killed before its clean-up go at the next launch;
    // those of a live process stay.
    void leftoversRemoved()
    {
        const auto jobs = IvraJobState::jobsFolder();
        QVERIFY(jobs);
        // A child that exits at once and is reaped gives a pid that belongs to no running process.
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        // Job folders are named "job-<pid>-<hex>"; this one names the dead pid.
        const QString dead = *jobs + QStringLiteral("/job-%1-0000abcd").arg(child);
        // This one names the test's own pid, which is alive.
        const QString live = *jobs + QStringLiteral("/job-%1-0000abce").arg(::getpid());
        // The dead run's folder holds a copied credentials file and a folder with no permissions,
        // so removal must manage both.
        TestSupport::writeFile(dead + "/home/.claude/.credentials.json", "{}");
        QVERIFY(QDir().mkpath(dead + "/home/locked"));
        ::chmod(QFile::encodeName(dead + "/home/locked").constData(), 0);
        QVERIFY(QDir().mkpath(live + "/home"));
        // Only the folder of the dead pid goes.
        IvraJobState::removeLeftovers().waitForFinished();
        QVERIFY(!QFileInfo::exists(dead));
        QVERIFY(QFileInfo::exists(live));
        // Removes the live folder by hand, so the list is empty at the end.
        IvraJobState::removeTree(live);
        QCOMPARE(jobFolders(), QStringList());
    }

    void connectHead_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("refusal");
        // The host comes back in lower case, "api.anthropic.com", with port 443.
        QTest::newRow("name") << QByteArray("CONNECT API.Anthropic.com:443 HTTP/1.1\r\nHost: x\r\n\r\n")
                              << "api.anthropic.com" << 443 << 0;
        QTest::newRow("ipv4") << QByteArray("CONNECT 127.0.0.1:8080 HTTP/1.0\r\n\r\n") << "127.0.0.1" << 8080 << 0;
        // An IPv6 literal comes back without its brackets: "[::1]:9" gives "::1" and 9.
        QTest::newRow("ipv6") << QByteArray("CONNECT [::1]:9 HTTP/1.1\r\n\r\n") << "::1" << 9 << 0;
        // Any method other than CONNECT is refused with 405, not 400.
        QTest::newRow("other method") << QByteArray("GET http://a.b/ HTTP/1.1\r\n\r\n") << "" << 0 << 405;
        // A missing port, port 0, a port above 65535, user info, a doubled space, another version,
        // a bad IPv6 literal and a lower-case method are each refused with 400.
        QTest::newRow("no port") << QByteArray("CONNECT a.b HTTP/1.1\r\n\r\n") << "" << 0 << 400;
        QTest::newRow("port 0") << QByteArray("CONNECT a.b:0 HTTP/1.1\r\n\r\n") << "" << 0 << 400;
        QTest::newRow("port too large") << QByteArray("CONNECT a.b:65536 HTTP/1.1\r\n\r\n") << "" << 0 << 400;
        QTest::newRow("user info") << QByteArray("CONNECT u@a.b:443 HTTP/1.1\r\n\r\n") << "" << 0 << 400;
        QTest::newRow("two spaces") << QByteArray("CONNECT  a.b:443 HTTP/1.1\r\n\r\n") << "" << 0 << 400;
        QTest::newRow("bad version") << QByteArray("CONNECT a.b:443 HTTP/2\r\n\r\n") << "" << 0 << 400;
        QTest::newRow("bad ipv6") << QByteArray("CONNECT [zz]:443 HTTP/1.1\r\n\r\n") << "" << 0 << 400;
        QTest::newRow("lower-case method") << QByteArray("connect a.b:443 HTTP/1.1\r\n\r\n") << "" << 0 << 400;
    }
    void connectHead()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, refusal);
        // A complete head ends at its blank line, so headLength is the whole size.
        QCOMPARE(IvraConnectRequest::headLength(head), std::optional<qsizetype>(head.size()));
        // Without its last byte the head is incomplete, and headLength gives no length.
        QCOMPARE(IvraConnectRequest::headLength(head.chopped(1)), std::nullopt);
        const auto parsed = IvraConnectRequest::parse(head);
        if (refusal) {
            QVERIFY(!parsed);
            // The error is the HTTP status the proxy answers with.
            QCOMPARE(parsed.error(), refusal);
        } else {
            QVERIFY(parsed);
            QCOMPARE(parsed->host, host);
            QCOMPARE(int(parsed->port), port);
        }
    }

    // The proxy's answers, and its bounds on what a program may hold open.
    void proxyAnswers_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        // PORT is replaced with the endpoint's port before sending.
        QTest::newRow("allowed") << QByteArray("CONNECT 127.0.0.1:PORT HTTP/1.1\r\n\r\n") << QByteArray("200");
        QTest::newRow("other port") << QByteArray("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n") << QByteArray("403");
        // "localhost" is refused though it names the same machine: the allowed host must match as
        // written.
        QTest::newRow("other host") << QByteArray("CONNECT localhost:PORT HTTP/1.1\r\n\r\n") << QByteArray("403");
        QTest::newRow("plain request") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("405");
        QTest::newRow("malformed") << QByteArray("CONNECT\r\n\r\n") << QByteArray("400");
        // 600 bytes past the limit of 512 set below, with no blank line, give 431 before the head
        // ends.
        QTest::newRow("head too large") << QByteArray("CONNECT 127.0.0.1:PORT HTTP/1.1\r\nX: " + QByteArray(600, 'x'))
                                        << QByteArray("431");
    }
    void proxyAnswers()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        NamedServer endpoint("endpoint");
        const QString folder = TestSupport::makeTempDir(QStringLiteral("proxy"));
        IvraJobProxy::Limits limits;
        // A small head limit, so the "head too large" row exceeds it with 600 bytes.
        limits.maxHeadBytes = 512;
        // The proxy allows one endpoint, the named server on loopback.
        IvraJobProxy proxy({{QStringLiteral("127.0.0.1"), endpoint.serverPort()}}, limits);
        // The proxy listens on a local socket in the test's own folder.
        QVERIFY(proxy.listen(folder + "/s"));
        QLocalSocket client;
        client.connectToServer(folder + "/s");
        QVERIFY(client.waitForConnected(60000));
        client.write(request.replace("PORT", QByteArray::number(endpoint.serverPort())));
        QByteArray answer;
        // Reads until the answer's head is complete.
        QVERIFY(QTest::qWaitFor([&] {
            answer += client.readAll();
            return answer.contains("\r\n\r\n");
        }, 60000));
        // In "HTTP/1.1 403 Forbidden" the status code is the three characters at index 9.
        QCOMPARE(answer.mid(9, 3), status);
        // After 200 the tunnel is open, and a plain request through it gets the server's answer.
        if (status == "200") {
            client.write("GET / HTTP/1.0\r\n\r\n");
            QVERIFY(QTest::qWaitFor([&] {
                answer += client.readAll();
                return answer.endsWith("endpoint");
            }, 60000));
        } else {
            // Any refusal closes the connection after its answer.
            QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 10000);
        }
        // The proxy counts no connection after either case.
        QTRY_COMPARE_WITH_TIMEOUT(proxy.openConnections(), 0, 10000);
    }

    // A slow side holds the other back without losing a byte: 4 MiB go
    // through an echo and come back whole, with little held in between.
    void proxyCarriesMuchBothWays()
    {
        QTcpServer echo;
        // An echo server that writes back whatever it reads.
        connect(&echo, &QTcpServer::newConnection, &echo, [&echo] {
            while (QTcpSocket* s = echo.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        QVERIFY(echo.listen(QHostAddress::LocalHost));
        const QString folder = TestSupport::makeTempDir(QStringLiteral("proxy"));
        IvraJobProxy::Limits limits;
        // At most 64 KiB held per direction, one sixty-fourth of the 4 MiB sent, so the proxy has
        // to pause reading instead of buffering.
        limits.maxPending = 64 * 1024;
        IvraJobProxy proxy({{QStringLiteral("127.0.0.1"), echo.serverPort()}}, limits);
        QVERIFY(proxy.listen(folder + "/s"));
        QLocalSocket client;
        client.connectToServer(folder + "/s");
        QVERIFY(client.waitForConnected(60000));
        // 4 << 20 is 4194304 bytes.
        QByteArray data(4 << 20, Qt::Uninitialized);
        // A pattern with no short period, so a lost or repeated block shows. At i = 4099, (28693 +
        // 1) & 0xff is 22.
        for (qsizetype i = 0; i < data.size(); ++i) data[i] = char((i * 7 + i / 4099) & 0xff);
        // The head and all the data go in one write, so the proxy must keep the bytes after the
        // head until the tunnel is open.
        client.write("CONNECT 127.0.0.1:" + QByteArray::number(echo.serverPort()) + " HTTP/1.1\r\n\r\n" + data);
        const QByteArray established = "HTTP/1.1 200 Connection established\r\n\r\n";
        QByteArray back;
        QVERIFY(QTest::qWaitFor([&] {
            back += client.readAll();
            // Waits for the whole echo after the 200 answer.
            return back.size() >= established.size() + data.size();
        }, 60000));
        QCOMPARE(back.left(established.size()), established);
        // Every byte comes back, in order.
        QVERIFY(back.mid(established.size()) == data);
        client.disconnectFromServer();
        // Closing the client closes the tunnel too.
        QTRY_COMPARE_WITH_TIMEOUT(proxy.openConnections(), 0, 10000);
    }

    void proxyBounds()
    {
        const QString folder = TestSupport::makeTempDir(QStringLiteral("proxy"));
        // Connects count clients 30 ms apart. It gives back an empty list if any connection fails,
        // which the size checks then catch.
        const auto connectAll = [&](const QString& path, int count) {
            std::vector<std::unique_ptr<QLocalSocket>> clients;
            for (int i = 0; i < count; ++i) {
                clients.push_back(std::make_unique<QLocalSocket>());
                clients.back()->connectToServer(path);
                if (!clients.back()->waitForConnected(60000)) return decltype(clients)();
                QTest::qWait(30);
            }
            return clients;
        };
        IvraJobProxy::Limits limits;
        // At most three connections at once.
        limits.maxConnections = 3;
        {
            // A head time-out no machine reaches while the bound is judged:
            // the fourth is closed at once, by the bound alone.
            limits.headTimeoutMs = 300000;
            // No endpoints: heads never come anyway, and only the count matters.
            IvraJobProxy proxy({}, limits);
            QVERIFY(proxy.listen(folder + "/s"));
            // Owner only.
            QCOMPARE(QFileInfo(folder + "/s").permissions() & 0x0077, QFile::Permissions());
            const auto clients = connectAll(folder + "/s", 4);
            QCOMPARE(clients.size(), std::size_t(4));
            // The fourth connection is closed once accepted.
            QTRY_COMPARE(clients[3]->state(), QLocalSocket::UnconnectedState);
            // Three stay open and counted.
            QCOMPARE(proxy.openConnections(), 3);
            for (int i = 0; i < 3; ++i) QCOMPARE(clients[i]->state(), QLocalSocket::ConnectedState);
        }
        {
            // Silent clients are closed at the head's time-out, and their
            // places are given back.
            limits.headTimeoutMs = 2000;
            IvraJobProxy proxy({}, limits);
            QVERIFY(proxy.listen(folder + "/t"));
            const auto clients = connectAll(folder + "/t", 3);
            QCOMPARE(clients.size(), std::size_t(3));
            // With a head time-out of 2000 ms, each silent client is closed.
            for (int i = 0; i < 3; ++i) QTRY_COMPARE(clients[i]->state(), QLocalSocket::UnconnectedState);
            // Their places are given back: the count goes to 0.
            QTRY_COMPARE(proxy.openConnections(), 0);
        }
    }

    void endpoints_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<bool>("oauth");
        QTest::addColumn<QStringList>("allowed");
        // With no base URL and no sign-in, the default API host on 443 is the only endpoint.
        QTest::newRow("default") << QString() << false << QStringList{"api.anthropic.com:443"};
        // Signing in adds two sign-in hosts after the default one.
        QTest::newRow("default, signed in") << QString() << true
                                           << QStringList{"api.anthropic.com:443", "platform.claude.com:443",
                                                          "console.anthropic.com:443"};
        QTest::newRow("gateway") << "https://Gateway.example:8443/v1" << true << QStringList{"gateway.example:8443"};
        // Plain http without a port means port 80.
        QTest::newRow("plain http") << "http://gateway.example" << false << QStringList{"gateway.example:80"};
        QTest::newRow("loopback name") << "http://localhost:9999" << false << QStringList{"127.0.0.1:9999"};
    }
    void endpoints()
    {
        QFETCH(QString, baseUrl);
        QFETCH(bool, oauth);
        QFETCH(QStringList, allowed);
        IvraEnvironment env;
        // No ANTHROPIC_BASE_URL at all for the default rows, not an empty one.
        if (!baseUrl.isEmpty()) env.insert("ANTHROPIC_BASE_URL", baseUrl);
        QStringList seen;
        // Each endpoint is rendered as "host:port" so rows compare as strings.
        for (const IvraEndpoint& e : IvraSandbox::allowedEndpoints(env, oauth)) seen << e.host + u':' + QString::number(e.port);
        QCOMPARE(seen, allowed);
    }

    // The temporary folder (TMPDIR) is out of the job's sight wherever it
    // lies, however it is named: a file and a listening socket there (an
    // ssh agent's) cannot be listed, read or reached. What the job is given
    // in there stays: its vault and working folder, its program, the relay,
    // its home. "/" is never covered.
    void temporaryFolderHidden_data()
    {
        QTest::addColumn<QString>("given"); // what lies in the temporary folder
        QTest::addColumn<QString>("named"); // by whom: "both", "application", "job", "link", "root"
        QTest::newRow("the vault and the working folder in it") << "vault" << "both";
        QTest::newRow("named by the application alone") << "vault" << "application";
        QTest::newRow("named by the job's environment alone") << "vault" << "job";
        QTest::newRow("named through a link") << "vault" << "link";
        QTest::newRow("the program directly in it") << "program" << "both";
        QTest::newRow("the program in a folder of it") << "program-folder" << "both";
        QTest::newRow("the relay in it") << "relay" << "both";
        QTest::newRow("the job's home in it") << "home" << "both";
        QTest::newRow("the jobs' folders in it, no runtime folder") << "runtime" << "both";
        QTest::newRow("\"/\"") << "vault" << "root";
    }
    void temporaryFolderHidden()
    {
        QFETCH(QString, given);
        QFETCH(QString, named);
        // Rows need a temporary folder outside the shared folders, which the build tree then
        // provides.
        if (inSharedFolder(TestSupport::binaryDir()))
            QSKIP("the build tree lies in a folder jobs hide anyway: no temporary folder to make outside them");
        // Short, as the job's proxy socket may lie in there.
        const QString base = TestSupport::binaryDir() + "/tt-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
        QVERIFY(QDir().mkpath(base + "/t"));
        const auto removeBase = qScopeGuard([base] { QDir(base).removeRecursively(); });
        const QString tmp = base + "/t";
        // A secret and a listening socket, as an ssh agent would leave, in the temporary folder.
        QVERIFY(TestSupport::writeFile(tmp + "/user-secret", "TMP-SECRET"));
        QLocalServer agent;
        QVERIFY2(agent.listen(tmp + "/agent.sock"), qPrintable(agent.errorString()));
        // The folder is owner-only, 0700.
        QVERIFY(QFile::setPermissions(tmp, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The "root" row sets TMPDIR to "/", which must not be covered, or the job would have
        // nothing.
        QString temporary = named == "root" ? QStringLiteral("/") : tmp;
        // The "link" row names the folder through a link beside it, which must still be found.
        if (named == "link") {
            temporary = base + "/link";
            QVERIFY(QFile::link(tmp, temporary));
        }
        // Without a runtime folder the jobs' folders lie in the temporary one.
        const EnvironmentFor application({{"TMPDIR", named == "job" ? QByteArray() : QFile::encodeName(temporary)},
                                          {"XDG_RUNTIME_DIR", given == "runtime" ? QByteArray() : qgetenv("XDG_RUNTIME_DIR")}});
        IvraEnvironment env = jobEnv();
        // Every row except "application" names the folder in the job's environment.
        if (named != "application") env.insert("TMPDIR", temporary);

        // For "vault" rows the vault and working folder lie in the temporary folder; otherwise
        // beside it.
        const QString vault = (given == "vault" ? tmp : base) + "/vault";
        const QString inside = (given == "vault" ? tmp : base) + "/work";
        QVERIFY(TestSupport::writeFile(vault + "/page.md", "page"));
        QVERIFY(QDir().mkpath(inside));
        // The "home" row gives the job a home inside the temporary folder.
        if (given == "home") {
            env.insert("HOME", tmp + "/home");
            QVERIFY(QDir().mkpath(tmp + "/home"));
        }
        // The script counts listed entries named like the secret or the socket (0 when hidden, 2
        // for "/"), reads the secret and tries the socket. It then reads the page and writes in
        // its working folder and its home.
        const QByteArray text = QStringLiteral("#!/bin/sh\n"
                                               "echo list $(ls -A %1 2>/dev/null | grep -c -e user-secret -e agent.sock)\n"
                                               "echo secret $(cat %1/user-secret 2>/dev/null)\n"
                                               "python3 -c 'import socket, sys\n"
                                               "s = socket.socket(socket.AF_UNIX)\n"
                                               "try:\n    s.connect(sys.argv[1]); print(\"agent reached\")\n"
                                               "except OSError: print(\"agent no\")' %1/agent.sock\n"
                                               "echo page $(cat %2/page.md 2>&1)\n"
                                               "if echo x > w 2>/dev/null; then echo write ok; else echo write no; fi\n"
                                               "if echo x > \"$HOME/w\" 2>/dev/null; then echo home ok; else echo home no; fi\n")
                                    .arg(tmp, vault)
                                    .toUtf8();
        QString program = script(text);
        // The program rows place the script directly in the temporary folder or in a folder of it.
        if (given == "program" || given == "program-folder") {
            program = tmp + (given == "program" ? "/claude" : "/opt/bin/claude");
            QVERIFY(TestSupport::writeFile(program, text, true));
        }
        const auto restoreRelay = qScopeGuard([] { LiveIvraRunner::setTestRelay(jobRelay()); });
        // The relay row copies the relay into the temporary folder and has jobs use that copy.
        if (given == "relay") {
            const QString relay = tmp + "/corvanta-job-relay";
            QVERIFY(QFile::copy(jobRelay(), relay));
            LiveIvraRunner::setTestRelay(relay);
        }
        IvraRunOptions options = jobOptions();
        options.readable = QStringList{vault};
        auto fault = std::make_shared<QString>();
        options.onFault = [fault](const IvraFault& f) { *fault = f.reason; };
        auto job = confined(program, inside, env, options);
        QVERIFY(finished(job));
        QVERIFY2(job->exits.first() == 0, qPrintable(*fault + job->lines.join('\n')));
        // Only the "/" row leaves the temporary folder in sight.
        const bool hidden = named != "root";
        // The secret is never seen in the other rows. Whatever lies in the folder, the page is
        // read and both writes succeed.
        QCOMPARE(job->lines, (QStringList{hidden ? "list 0" : "list 2", hidden ? "secret" : "secret TMP-SECRET",
                                          hidden ? "agent no" : "agent reached", "page page", "write ok", "home ok"}));
        QCOMPARE(TestSupport::readFile(inside + "/w"), QByteArray("x\n"));
    }

    // A temporary folder that is itself what the job is given (its vault,
    // its working folder or its home) is covered and that folder bound
    // again: the job reads and writes it as anywhere else.
    void temporaryFolderIsWhatTheJobIsGiven_data()
    {
        QTest::addColumn<QString>("given");
        QTest::newRow("the vault") << "vault";
        QTest::newRow("the working folder") << "work";
        QTest::newRow("the home") << "home";
    }
    void temporaryFolderIsWhatTheJobIsGiven()
    {
        QFETCH(QString, given);
        // In the "vault" row the vault itself is the temporary folder.
        const bool vaultIsIt = given == "vault";
        if (inSharedFolder(TestSupport::binaryDir()))
            QSKIP("the build tree lies in a folder jobs hide anyway: no temporary folder to make outside them");
        const QString base = TestSupport::binaryDir() + "/tg-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
        QVERIFY(QDir().mkpath(base + "/t"));
        const auto removeBase = qScopeGuard([base] { QDir(base).removeRecursively(); });
        const QString tmp = base + "/t";
        // Only the row's given folder is the temporary folder; the others lie beside it.
        const QString vault = vaultIsIt ? tmp : base + "/vault";
        const QString inside = given == "work" ? tmp : base + "/work";
        QVERIFY(TestSupport::writeFile(vault + "/page.md", "page"));
        QVERIFY(QDir().mkpath(inside));
        // The application's TMPDIR is that folder too.
        const EnvironmentFor application({{"TMPDIR", QFile::encodeName(tmp)}});
        IvraEnvironment env = jobEnv();
        env.insert("TMPDIR", tmp);
        // The "home" row makes the temporary folder the job's home.
        if (given == "home") env.insert("HOME", tmp);
        const QString program = script(QStringLiteral("#!/bin/sh\n"
                                                      "echo page $(cat %1/page.md 2>&1)\n"
                                                      "if echo x > w 2>/dev/null; then echo write ok; else echo write no; fi\n"
                                                      "if echo x > \"$HOME/h\" 2>/dev/null; then echo home ok; else echo home no; fi\n")
                                           .arg(vault)
                                           .toUtf8());
        IvraRunOptions options = jobOptions();
        options.readable = QStringList{vault};
        auto fault = std::make_shared<QString>();
        options.onFault = [fault](const IvraFault& f) { *fault = f.reason; };
        auto job = confined(program, inside, env, options);
        QVERIFY(finished(job));
        QVERIFY2(job->exits.first() == 0, qPrintable(*fault + job->lines.join('\n')));
        // The page is read, and both the working folder and the home are writable, though the same
        // folder is also TMPDIR.
        QCOMPARE(job->lines, (QStringList{"page page", "write ok", "home ok"}));
        QCOMPARE(TestSupport::readFile(inside + "/w"), QByteArray("x\n"));
    }
};

// With CORVANTA_SANDBOX_TEST_APP set, the program stands in for the
// application: it starts a job that runs until it is ended.
int main(int argc, char** argv)
{
    const QByteArray marker = qgetenv("CORVANTA_SANDBOX_TEST_APP");
    if (!marker.isEmpty()) {
        QCoreApplication app(argc, argv);
        // The job must stay alive while the event loop runs, so it is held in a local for the
        // whole of main.
        auto job = confined(script(stubbornProgram), TestSupport::makeTempDir(QStringLiteral("inside")),
                            jobEnv({{"FAKE_TEST_MARKER", QString::fromLatin1(marker)}}));
        // Runs until SIGKILL ends it; this process's death is what the test checks the job
        // against.
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    TestIvraSandbox test;
    // Lets QtTest find files relative to this source file.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_ivrasandbox.moc"
