#include "assistant/jobs/IvraSandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace IvraSandbox {

QString locate()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("bwrap"));
    if (found.isEmpty() && QFileInfo(QStringLiteral("/usr/bin/bwrap")).isExecutable())
        found = QStringLiteral("/usr/bin/bwrap");
    return found;
}

QString missingText()
{
    return QStringLiteral("the sandbox program bwrap is not installed (package bubblewrap); "
                          "the job does not run unconfined");
}

namespace {

QString canonical(const QString& path) { return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath(); }

// The folder a program is installed in outside a home: a bin folder stands
// for its parent, whose lib and share the program may load from.
QString installFolder(const QString& resolved)
{
    QDir dir = QFileInfo(resolved).dir();
    if (dir.dirName() == QLatin1String("bin")) dir.cdUp();
    return dir.absolutePath();
}

QString findOnPath(const QString& name, const IvraEnvironment& env)
{
    if (name.contains(u'/')) return name;
    const QStringList dirs = env.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts);
    if (dirs.isEmpty()) return QString();
    return QStandardPaths::findExecutable(name, dirs);
}

// The interpreter a "#!" line names: its path (empty when there is none or
// an "env" line's name is not on the search path) and whether the line
// named it by path, so that the program cannot run without it.
struct Interpreter {
    QString path;
    bool byPath = false;
};
Interpreter interpreterOf(const QString& program, const IvraEnvironment& env)
{
    QFile file(program);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray head = file.read(512);
    if (!head.startsWith("#!")) return {};
    const qsizetype end = head.indexOf('\n');
    const QString line = QString::fromUtf8(head.mid(2, end < 0 ? -1 : end - 2)).trimmed();
    const QStringList words = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.isEmpty()) return {};
    if (QFileInfo(words[0]).fileName() != QLatin1String("env")) return {words[0], true};
    // "/usr/bin/env [-S] [NAME=VALUE ...] X ...": X on the search path.
    for (qsizetype i = 1; i < words.size(); ++i) {
        if (words[i].startsWith(u'-') || words[i].contains(u'=')) continue;
        return {findOnPath(words[i], env), false};
    }
    return {};
}

void addUnique(QStringList& list, const QString& path)
{
    if (!path.isEmpty() && !list.contains(path)) list << path;
}

// The user's homes and the folders that keep settings, data and secrets
// (the settings file, the pairing, ssh keys, keyrings): never bound for a
// program, nor any folder in or above one of them.
QStringList privateFolders(const IvraEnvironment& env)
{
    QStringList out;
    auto add = [&out](const QString& path) {
        if (path.isEmpty()) return;
        addUnique(out, QDir::cleanPath(path));
        addUnique(out, canonical(path));
    };
    for (const QString& home : {env.value(QStringLiteral("HOME")), QDir::homePath()}) {
        if (home.isEmpty()) continue;
        for (const char* sub : {"", "/bin", "/.local", "/.local/share", "/.local/state", "/.config", "/.cache"})
            add(home + QLatin1String(sub));
    }
    static const QRegularExpression xdgHome(QStringLiteral("^XDG_[A-Z_]+_HOME$"));
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        if (xdgHome.match(it.key()).hasMatch()) add(it.value());
    // The application's own, which the job's environment may not name.
    for (const auto location : {QStandardPaths::GenericConfigLocation, QStandardPaths::GenericDataLocation,
                                QStandardPaths::GenericCacheLocation})
        add(QStandardPaths::writableLocation(location));
    return out;
}

// The folders every program shares, empty in the job: what other programs
// keep there (sockets, the desktop's runtime folder, cookies) stays hidden,
// and the job's own folders are made in them. The temporary folder, the
// application's and the one the job's environment names, is one of them
// wherever it lies.
QStringList sharedFolders(const IvraEnvironment& env)
{
    static const QStringList fixed = [] {
        QStringList folders;
        for (const char* path : {"/tmp", "/var/tmp", "/dev/shm", "/run"}) {
            addUnique(folders, QString::fromLatin1(path));
            addUnique(folders, canonical(QString::fromLatin1(path)));
        }
        return folders;
    }();
    QStringList folders = fixed;
    for (const QString& temporary : {QDir::tempPath(), env.value(QStringLiteral("TMPDIR"))}) {
        // "/" would hold every file.
        if (!temporary.startsWith(u'/')) continue;
        for (const QString& path : {QDir::cleanPath(temporary), canonical(temporary)})
            if (path != QLatin1String("/")) addUnique(folders, path);
    }
    return folders;
}

bool holdsOrIs(const QString& folder, const QString& path)
{
    return folder == path || folder == QLatin1String("/")
        || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

bool holdsAny(const QString& folder, const QStringList& paths)
{
    return std::any_of(paths.cbegin(), paths.cend(), [&](const QString& p) { return holdsOrIs(folder, p); });
}

bool liesIn(const QString& file, const QStringList& folders)
{
    return std::any_of(folders.cbegin(), folders.cend(),
                       [&](const QString& f) { return f != file && holdsOrIs(f, file); });
}

// The package folder a file lies in, directly under a node_modules folder
// (node_modules/NAME or node_modules/@SCOPE/NAME): the outermost one that
// holds none of `avoid`, so that the packages it nests come with it. Empty
// when there is none.
QString packageOf(const QString& file, const QStringList& avoid)
{
    const QStringList parts = file.split(u'/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i] != QLatin1String("node_modules")) continue;
        qsizetype name = i + 1;
        if (name < parts.size() && parts[name].startsWith(u'@')) {
            if (parts[name].size() < 2 || parts[name][1] == u'.') continue;
            ++name;
        }
        // A name of a package (".bin" is none), and the file below its folder.
        if (name + 1 >= parts.size() || parts[name].isEmpty() || parts[name].startsWith(u'.')) continue;
        const QString folder = parts.mid(0, name + 1).join(u'/');
        if (!holdsAny(folder, avoid)) return folder;
    }
    return QString();
}

// What is bound for one resolved file. In a home, or a folder that keeps
// the user's settings and secrets, the file alone or the package it belongs
// to; in a shared folder the file alone; elsewhere its install folder, or
// the file alone where that folder would hold one of those.
QString boundFor(const QString& file, const QStringList& privateOnes, const QStringList& shared)
{
    const QStringList avoid = privateOnes + shared;
    if (liesIn(file, privateOnes)) {
        const QString package = packageOf(file, avoid);
        return package.isEmpty() ? file : package;
    }
    if (liesIn(file, shared)) return file;
    const QString folder = installFolder(file);
    return holdsAny(folder, avoid) ? file : folder;
}

} // namespace

std::expected<Program, QString> resolveProgram(const QString& program, const IvraEnvironment& env)
{
    Program out;
    out.path = canonical(program);
    const QFileInfo info(out.path);
    if (out.path.isEmpty() || !info.isFile() || !info.isExecutable())
        return std::unexpected(QStringLiteral("the program %1 is not an executable file").arg(program));
    const QStringList privateOnes = privateFolders(env);
    const QStringList shared = sharedFolders(env);
    addUnique(out.bound, boundFor(out.path, privateOnes, shared));
    const Interpreter interpreter = interpreterOf(out.path, env);
    const QString real = canonical(interpreter.path);
    if (!real.isEmpty() && QFileInfo(real).isFile())
        addUnique(out.bound, boundFor(real, privateOnes, shared));
    else if (interpreter.byPath)
        return std::unexpected(
            QStringLiteral("the interpreter %1 of the program %2 is not found").arg(interpreter.path, program));
    return out;
}

IvraEndpoint modelEndpoint(const IvraEnvironment& env)
{
    const QUrl url(env.value(QStringLiteral("ANTHROPIC_BASE_URL")));
    if (url.isValid() && !url.host().isEmpty()) {
        const int fallback = url.scheme() == QLatin1String("http") ? 80 : 443;
        return {url.host().toLower(), quint16(url.port(fallback))};
    }
    return {QStringLiteral("api.anthropic.com"), 443};
}

bool isLoopback(const QString& host)
{
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

QList<IvraEndpoint> allowedEndpoints(const IvraEnvironment& env, bool oauthCredentials)
{
    IvraEndpoint model = modelEndpoint(env);
    // The relay tunnels a loopback endpoint to this address.
    if (isLoopback(model.host)) model.host = QStringLiteral("127.0.0.1");
    QList<IvraEndpoint> out{model};
    if (oauthCredentials && !env.contains(QStringLiteral("ANTHROPIC_BASE_URL"))) {
        // Where the program renews an expiring sign-in (newer and older releases).
        out << IvraEndpoint{QStringLiteral("platform.claude.com"), 443}
            << IvraEndpoint{QStringLiteral("console.anthropic.com"), 443};
    }
    return out;
}

IvraEnvironment jobEnvironment(const IvraEnvironment& given)
{
    static const QStringList exact{QStringLiteral("PATH"), QStringLiteral("HOME"), QStringLiteral("USER"),
                                   QStringLiteral("LOGNAME"), QStringLiteral("LANG"), QStringLiteral("LANGUAGE"),
                                   QStringLiteral("TZ")};
    static const QStringList prefixes{QStringLiteral("LC_"), QStringLiteral("ANTHROPIC_"), QStringLiteral("CLAUDE_"),
                                      QStringLiteral("DISABLE_")};
    IvraEnvironment out;
    for (auto it = given.cbegin(); it != given.cend(); ++it) {
        const QString& key = it.key();
        if (exact.contains(key)
            || std::any_of(prefixes.cbegin(), prefixes.cend(), [&](const QString& p) { return key.startsWith(p); }))
            out.insert(key, it.value());
    }
    if (!out.contains(QStringLiteral("HOME"))) out.insert(QStringLiteral("HOME"), QDir::homePath());
    // The program's state copy is bound as ~/.claude.
    if (out.contains(QStringLiteral("CLAUDE_CONFIG_DIR")))
        out.insert(QStringLiteral("CLAUDE_CONFIG_DIR"), out.value(QStringLiteral("HOME")) + QStringLiteral("/.claude"));
    out.insert(QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1"));
    out.insert(QStringLiteral("TMPDIR"), QString::fromLatin1(temporaryInside));
    // A loopback endpoint is reached straight, through the relay's port.
    const QString direct = QStringLiteral("localhost,127.0.0.1,::1");
    out.insert(QStringLiteral("NO_PROXY"), direct);
    out.insert(QStringLiteral("no_proxy"), direct);
    return out;
}

namespace {

// Every entry of /proc but the processes' own folders and the links into
// them ("self", "net", ...): bound read-only over the job's fresh /proc, as
// root could otherwise write a system setting there (/proc/sys,
// /proc/sysrq-trigger) or change an entry's mode for every user.
QStringList procEntries()
{
    QStringList out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == ".." || e->d_type == DT_LNK) continue;
        if (std::all_of(name.cbegin(), name.cend(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        out << QStringLiteral("/proc/") + QString::fromUtf8(name);
    }
    ::closedir(dir);
    out.sort();
    return out;
}

// The job's /dev: the device nodes bwrap's own --dev gives, without a
// pseudo-terminal of its own. --dev mounts a devpts as root of a user
// namespace and runs the job in a second one nested in it, where no
// capability reaches the job's network (the relay's right to bind a port
// below 1024 among them).
QStringList devArguments()
{
    QStringList out{QStringLiteral("--tmpfs"), QStringLiteral("/dev")};
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const QString path = QStringLiteral("/dev/") + QLatin1String(node);
        out << QStringLiteral("--dev-bind") << path << path;
    }
    static const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "fd"},
                                                                {"/proc/self/fd/0", "stdin"},
                                                                {"/proc/self/fd/1", "stdout"},
                                                                {"/proc/self/fd/2", "stderr"},
                                                                {"/proc/kcore", "core"}};
    for (const auto& [target, link] : links)
        out << QStringLiteral("--symlink") << QLatin1String(target) << QStringLiteral("/dev/") + QLatin1String(link);
    out << QStringLiteral("--dir") << QStringLiteral("/dev/shm");
    return out;
}

QStringList filterArguments(int filterFd)
{
    if (filterFd < 0) return {};
    return {QStringLiteral("--seccomp"), QString::number(filterFd)};
}

} // namespace

Host readHost(const Layout& layout)
{
    Host host;
    host.procEntries = procEntries();
    const QFileInfo varTmp(QStringLiteral("/var/tmp"));
    host.varTmpFolder = varTmp.isDir() && !varTmp.isSymLink();
    for (const QStringList& paths : {QStringList{layout.home}, layout.otherHomes, layout.programPaths, layout.readable,
                                     layout.writable, layout.readOnlyWithin, layout.runtimeFolders,
                                     layout.temporaryFolders, layout.testReadable, layout.testWritable})
        for (const QString& path : paths)
            if (!host.real.contains(path)) host.real.insert(path, canonical(path));
    return host;
}

QStringList arguments(const Layout& layout, const Host& host)
{
    QStringList args{QStringLiteral("--die-with-parent"), QStringLiteral("--unshare-pid"),
                     QStringLiteral("--unshare-ipc"),     QStringLiteral("--unshare-uts"),
                     QStringLiteral("--unshare-net"),     QStringLiteral("--new-session"),
                     QStringLiteral("--cap-drop"),        QStringLiteral("ALL")};
    // A model on loopback at a port below 1024: the relay listens there
    // inside, and gives the right up before the program starts.
    if (layout.lowPorts) args << QStringLiteral("--cap-add") << QStringLiteral("CAP_NET_BIND_SERVICE");
    args << QStringLiteral("--ro-bind") << QStringLiteral("/") << QStringLiteral("/") << devArguments()
         << QStringLiteral("--proc") << QStringLiteral("/proc");
    // An entry gone by the time bwrap binds it has nothing to cover.
    for (const QString& entry : host.procEntries) args << QStringLiteral("--ro-bind-try") << entry << entry;
    args << filterArguments(layout.filterFd);
    // Fresh and empty: what other programs keep there (sockets, cookies,
    // secrets) is out of sight.
    QStringList hidden{QStringLiteral("/tmp"), QStringLiteral("/run"), QStringLiteral("/dev/shm")};
    if (host.varTmpFolder) hidden << QStringLiteral("/var/tmp");
    const QString home = host.real.value(layout.home);
    for (const QString& h : layout.otherHomes + QStringList{layout.home}) {
        const QString real = host.real.value(h);
        if (!real.isEmpty() && real != QLatin1String("/")) addUnique(hidden, real);
    }
    for (const QString& h : hidden) args << QStringLiteral("--tmpfs") << h;
    args << QStringLiteral("--tmpfs") << QString::fromLatin1(temporaryInside);
    // Every bind so far, as (how, source, destination): what lies in a
    // runtime folder is bound again once that is hidden.
    QList<QStringList> binds;
    auto bindOne = [&args, &binds](const QString& how, const QString& source, const QString& destination) {
        args << how << source << destination;
        binds << QStringList{how, source, destination};
    };
    if (!layout.homeCopy.isEmpty() && !home.isEmpty()) bindOne(QStringLiteral("--bind"), layout.homeCopy, home);
    // Bound where they really are: a link on the way would otherwise lead
    // past the bind. Later binds lie over earlier ones.
    auto bind = [&bindOne, &host](const QStringList& paths, const QString& how) {
        for (const QString& path : paths) {
            const QString real = host.real.value(path);
            if (!real.isEmpty()) bindOne(how, real, real);
        }
    };
    bind(layout.programPaths, QStringLiteral("--ro-bind"));
    bind(layout.readable, QStringLiteral("--ro-bind"));
    bind(layout.writable, QStringLiteral("--bind"));
    bind(layout.readOnlyWithin, QStringLiteral("--ro-bind"));
    // A runtime or temporary folder in a hidden one is out of sight
    // already, unless a bind made after that one was hidden brought it
    // back. Each hidden folder with the number of binds made before it was.
    // Outer folders first: one covered later would hide an inner one's
    // cover, which bwrap could then not make read-only.
    QList<std::pair<QString, qsizetype>> covers;
    for (const QString& h : hidden) covers.append({h, 0});
    QStringList candidates;
    for (const QString& folder : layout.runtimeFolders + layout.temporaryFolders) {
        const QString real = host.real.value(folder);
        if (!real.isEmpty() && real != QLatin1String("/")) addUnique(candidates, real);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QString& a, const QString& b) { return a.count(u'/') < b.count(u'/'); });
    QStringList runtime;
    for (const QString& real : std::as_const(candidates)) {
        if (hidden.contains(real)) continue;
        qsizetype since = -1;
        for (const auto& [cover, before] : covers)
            if (liesIn(real, {cover})) since = std::max(since, before);
        const bool boundBack = std::any_of(binds.cbegin() + std::max<qsizetype>(since, 0), binds.cend(),
                                           [&](const QStringList& b) { return holdsOrIs(b[2], real); });
        if (since >= 0 && !boundBack) continue;
        covers.append({real, binds.size()});
        args << QStringLiteral("--tmpfs") << real;
        // The job's own fresh folders (its home, /var/tmp) stay where they were.
        for (const QString& h : std::as_const(hidden))
            if (liesIn(h, {real})) args << QStringLiteral("--tmpfs") << h;
        // So does what it was given there, the folder itself too (a vault
        // that is the temporary folder), which then keeps its own mode.
        bool givenItself = false;
        for (const QStringList& b : QList<QStringList>(binds)) {
            if (!holdsOrIs(real, b[2])) continue;
            bindOne(b[0], b[1], b[2]);
            givenItself = givenItself || b[2] == real;
        }
        if (!givenItself) runtime << real;
    }
    if (!layout.relay.isEmpty())
        args << QStringLiteral("--ro-bind") << layout.relay << QString::fromLatin1(relayInside);
    if (!layout.proxyFolder.isEmpty())
        args << QStringLiteral("--ro-bind") << layout.proxyFolder << QString::fromLatin1(proxyFolderInside);
    bind(layout.testReadable, QStringLiteral("--ro-bind"));
    bind(layout.testWritable, QStringLiteral("--bind"));
    // Shared folders stay empty and read-only: a write to a path there that
    // the job was not given fails instead of landing in a throw-away copy.
    for (const QString& h : hidden + runtime)
        if (h != QLatin1String("/dev/shm") && h != home) args << QStringLiteral("--remount-ro") << h;
    args << QStringLiteral("--chdir") << layout.cwd;
    return args;
}

QStringList lifetimeArguments(const QString& cwd, int filterFd)
{
    return QStringList{QStringLiteral("--die-with-parent"), QStringLiteral("--unshare-pid"),
                       QStringLiteral("--new-session"),     QStringLiteral("--dev-bind"),
                       QStringLiteral("/"),                 QStringLiteral("/"),
                       QStringLiteral("--proc"),            QStringLiteral("/proc")}
        + filterArguments(filterFd) + QStringList{QStringLiteral("--chdir"), cwd};
}

QByteArray keyringFilter()
{
    struct Arch {
        quint32 audit;
        std::vector<quint32> denied; // add_key, request_key, keyctl
    };
#if defined(__x86_64__)
    // x32 calls are the x86-64 numbers with this bit set.
    constexpr quint32 x32 = 0x40000000;
    const std::vector<Arch> arches{
        {AUDIT_ARCH_X86_64, {SYS_add_key, SYS_request_key, SYS_keyctl, x32 | SYS_add_key, x32 | SYS_request_key,
                             x32 | SYS_keyctl}},
        // "int 0x80" from any process.
        {AUDIT_ARCH_I386, {286, 287, 288}},
    };
#elif defined(__aarch64__)
    const std::vector<Arch> arches{
        {AUDIT_ARCH_AARCH64, {SYS_add_key, SYS_request_key, SYS_keyctl}},
        {AUDIT_ARCH_ARM, {309, 310, 311}},
    };
#else
    const std::vector<Arch> arches;
#endif
    if (arches.empty()) return {};
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    for (const Arch& a : arches) {
        const auto n = quint8(a.denied.size());
        // Past this architecture's block: the number's load, its checks, two returns.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.audit, 0, quint8(n + 3)));
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        for (quint8 i = 0; i < n; ++i)
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.denied[i], quint8(n - i), 0));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    return QByteArray(reinterpret_cast<const char*>(f.data()), qsizetype(f.size() * sizeof(sock_filter)));
}

std::expected<int, QString> keyringFilterDescriptor()
{
    const QByteArray program = keyringFilter();
    if (program.isEmpty()) return std::unexpected(QStringLiteral("no keyring filter for this machine's architecture"));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(QStringLiteral("the keyring filter: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    // A few hundred bytes: far below what a pipe holds, so the write is whole.
    const bool whole = ::write(fds[1], program.constData(), size_t(program.size())) == program.size();
    ::close(fds[1]);
    if (!whole) {
        ::close(fds[0]);
        return std::unexpected(QStringLiteral("the keyring filter could not be written"));
    }
    return fds[0];
}


} // namespace IvraSandbox
