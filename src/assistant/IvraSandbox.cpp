#include "assistant/IvraSandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

namespace IvraSandbox {

QString locate()
{
    // The application's own search path is tried first. /usr/bin/bwrap is the fallback only when
    // the file there is executable; an empty result means not installed.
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

QString relayProgram()
{
    // The leading slash lets the name be appended straight to applicationDirPath, which has no
    // trailing slash.
    const QString name = QStringLiteral("/corvanta-job-relay");
    // applicationDirPath needs an application object; without one, only the build-time path is
    // tried.
    if (QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + name;
        if (QFileInfo(beside).isExecutable()) return beside;
    }
#ifdef CORVANTA_JOB_RELAY_PATH
    // This path is fixed at build time and used only when no executable copy sits beside the
    // application. When neither exists, the result is empty.
    const QString built = QStringLiteral(CORVANTA_JOB_RELAY_PATH);
    if (QFileInfo(built).isExecutable()) return built;
#endif
    return QString();
}

namespace {

// Resolves links and dot segments. An empty path stays empty, and a path that does not exist also
// yields empty, which addUnique and bind then drop.
QString canonical(const QString& path) { return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath(); }

// The folder a program is installed in: a bin folder stands for its parent,
// whose lib and share the program may load from.
QString installFolder(const QString& resolved)
{
    QDir dir = QFileInfo(resolved).dir();
    // A bin folder is replaced by its parent: /opt/tool/bin/x gives /opt/tool, while /home/u/app/x
    // gives /home/u/app.
    if (dir.dirName() == QLatin1String("bin")) dir.cdUp();
    return dir.absolutePath();
}

QString findOnPath(const QString& name, const IvraEnvironment& env)
{
    // A name with a slash counts as a path already and is returned unsearched, relative or not.
    if (name.contains(u'/')) return name;
    const QStringList dirs = env.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts);
    // With no PATH folders, findExecutable would search the application's own PATH, so empty is
    // returned instead.
    if (dirs.isEmpty()) return QString();
    return QStandardPaths::findExecutable(name, dirs);
}

// The interpreter a "#!" line names, resolved; empty when there is none.
QString interpreterOf(const QString& program, const IvraEnvironment& env)
{
    QFile file(program);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    // Only the first 512 bytes are read, so a longer #! line is cut there.
    const QByteArray head = file.read(512);
    if (!head.startsWith("#!")) return QString();
    const qsizetype end = head.indexOf('\n');
    // Takes the text after #! up to the first newline, or to the end of the 512 bytes when there
    // is none. For example, "#!/usr/bin/env -S node --x\n" gives "/usr/bin/env -S node --x".
    const QString line = QString::fromUtf8(head.mid(2, end < 0 ? -1 : end - 2)).trimmed();
    const QStringList words = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.isEmpty()) return QString();
    // Any interpreter other than env is returned as written, without a lookup. For env, options
    // and NAME=VALUE words are skipped: [/usr/bin/env, -S, node, --x] skips -S and looks up node.
    if (QFileInfo(words[0]).fileName() != QLatin1String("env")) return words[0];
    // "/usr/bin/env [-S] [NAME=VALUE ...] X ...": X on the search path.
    for (qsizetype i = 1; i < words.size(); ++i) {
        if (words[i].startsWith(u'-') || words[i].contains(u'=')) continue;
        return findOnPath(words[i], env);
    }
    // An env line with nothing but options or assignments names no interpreter.
    return QString();
}

void addUnique(QStringList& list, const QString& path)
{
    // Empty paths are dropped and first-seen order is kept, so each folder is bound or hidden
    // once.
    if (!path.isEmpty() && !list.contains(path)) list << path;
}

} // namespace

Program resolveProgram(const QString& program, const IvraEnvironment& env)
{
    Program out;
    out.path = canonical(program);
    // A program that cannot be resolved returns with an empty path and no folders.
    if (out.path.isEmpty()) return out;
    addUnique(out.folders, installFolder(out.path));
    // For a script, the interpreter's install folder is added too. A script in /opt/a/bin run by
    // an interpreter resolving into /usr/bin yields /opt/a and /usr.
    const QString interpreter = canonical(interpreterOf(out.path, env));
    if (!interpreter.isEmpty()) addUnique(out.folders, installFolder(interpreter));
    return out;
}

IvraEndpoint modelEndpoint(const IvraEnvironment& env)
{
    // An unset variable gives an empty, host-less URL and therefore the default endpoint.
    const QUrl url(env.value(QStringLiteral("ANTHROPIC_BASE_URL")));
    if (url.isValid() && !url.host().isEmpty()) {
        const int fallback = url.scheme() == QLatin1String("http") ? 80 : 443;
        return {url.host().toLower(), quint16(url.port(fallback))};
    }
    return {QStringLiteral("api.anthropic.com"), 443};
}

bool isLoopback(const QString& host)
{
    // localhost is matched by name because QHostAddress parses only literal addresses; 127.x.x.x
    // and ::1 are caught by isLoopback.
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

QList<IvraEndpoint> allowedEndpoints(const IvraEnvironment& env, bool oauthCredentials)
{
    IvraEndpoint model = modelEndpoint(env);
    // The relay tunnels a loopback endpoint to this address.
    if (isLoopback(model.host)) model.host = QStringLiteral("127.0.0.1");
    QList<IvraEndpoint> out{model};
    // The sign-in renewal hosts are added only with sign-in credentials and no base URL variable
    // set.
    if (oauthCredentials && !env.contains(QStringLiteral("ANTHROPIC_BASE_URL"))) {
        // Where the program renews an expiring sign-in (newer and older releases).
        out << IvraEndpoint{QStringLiteral("platform.claude.com"), 443}
            << IvraEndpoint{QStringLiteral("console.anthropic.com"), 443};
    }
    return out;
}

IvraEnvironment jobEnvironment(const IvraEnvironment& given)
{
    // Only these exact names, and names starting with the prefixes below, pass into the job; the
    // rest of the given environment is dropped.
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
    // HOME falls back to the application user's home when the given map lacks it.
    if (!out.contains(QStringLiteral("HOME"))) out.insert(QStringLiteral("HOME"), QDir::homePath());
    // The program's state copy is bound as ~/.claude.
    if (out.contains(QStringLiteral("CLAUDE_CONFIG_DIR")))
        out.insert(QStringLiteral("CLAUDE_CONFIG_DIR"), out.value(QStringLiteral("HOME")) + QStringLiteral("/.claude"));
    // This and the lines below are set unconditionally, replacing any given value.
    out.insert(QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1"));
    // TMPDIR points at temporaryInside, which arguments always mounts as a fresh tmpfs.
    out.insert(QStringLiteral("TMPDIR"), QString::fromLatin1(temporaryInside));
    // A loopback endpoint is reached straight, through the relay's port.
    const QString direct = QStringLiteral("localhost,127.0.0.1,::1");
    // Both spellings are set because programs differ in which one they read.
    out.insert(QStringLiteral("NO_PROXY"), direct);
    out.insert(QStringLiteral("no_proxy"), direct);
    return out;
}

QStringList arguments(const Layout& layout)
{
    // The baseline is the whole root read-only, new pid, IPC, hostname and network namespaces, no
    // capabilities, a new session, and fresh /dev and /proc.
    QStringList args{QStringLiteral("--die-with-parent"), QStringLiteral("--unshare-pid"),
                     QStringLiteral("--unshare-ipc"),     QStringLiteral("--unshare-uts"),
                     QStringLiteral("--unshare-net"),     QStringLiteral("--new-session"),
                     QStringLiteral("--cap-drop"),        QStringLiteral("ALL"),
                     QStringLiteral("--ro-bind"),         QStringLiteral("/"),
                     QStringLiteral("/"),                 QStringLiteral("--dev"),
                     QStringLiteral("/dev"),              QStringLiteral("--proc"),
                     QStringLiteral("/proc")};
    // Fresh and empty: what other programs keep there (sockets, cookies,
    // secrets) is out of sight.
    QStringList hidden{QStringLiteral("/tmp"), QStringLiteral("/run"), QStringLiteral("/dev/shm")};
    const QFileInfo varTmp(QStringLiteral("/var/tmp"));
    // /var/tmp is hidden only when it is a real folder, not a link.
    if (varTmp.isDir() && !varTmp.isSymLink()) hidden << QStringLiteral("/var/tmp");
    const QString home = canonical(layout.home);
    // Every other home and the job's own home are emptied under a tmpfs. A path that does not
    // resolve, or resolves to /, is skipped so the root is never covered.
    for (const QString& h : layout.otherHomes + QStringList{home}) {
        const QString real = canonical(h);
        if (!real.isEmpty() && real != QLatin1String("/")) addUnique(hidden, real);
    }
    for (const QString& h : hidden) args << QStringLiteral("--tmpfs") << h;
    args << QStringLiteral("--tmpfs") << QString::fromLatin1(temporaryInside);
    // The job's home copy is bound writable over the emptied real home, only when both are known.
    if (!layout.homeCopy.isEmpty() && !home.isEmpty()) args << QStringLiteral("--bind") << layout.homeCopy << home;
    // Bound where they really are: a link on the way would otherwise lead
    // past the bind. Later binds lie over earlier ones.
    auto bind = [&args](const QStringList& paths, const QString& how) {
        for (const QString& path : paths) {
            const QString real = canonical(path);
            if (!real.isEmpty()) args << how << real << real;
        }
    };
    // Binds go in this order, so a readOnlyWithin path inside a writable folder ends up read-only,
    // and test binds lie over all earlier ones.
    bind(layout.programFolders, QStringLiteral("--ro-bind"));
    bind(layout.readable, QStringLiteral("--ro-bind"));
    bind(layout.writable, QStringLiteral("--bind"));
    bind(layout.readOnlyWithin, QStringLiteral("--ro-bind"));
    if (!layout.relay.isEmpty())
        args << QStringLiteral("--ro-bind") << layout.relay << QString::fromLatin1(relayInside);
    if (!layout.proxyFolder.isEmpty())
        args << QStringLiteral("--ro-bind") << layout.proxyFolder << QString::fromLatin1(proxyFolderInside);
    bind(layout.testReadable, QStringLiteral("--ro-bind"));
    bind(layout.testWritable, QStringLiteral("--bind"));
    // Shared folders stay empty and read-only: a write to a path there that
    // the job was not given fails instead of landing in a throw-away copy.
    for (const QString& h : hidden)
        if (h != QLatin1String("/dev/shm") && h != home) args << QStringLiteral("--remount-ro") << h;
    // cwd is passed as given, not canonicalised.
    args << QStringLiteral("--chdir") << layout.cwd;
    return args;
}

// Only the pid namespace and session are new. The real /dev comes along through --dev-bind of the
// root, and nothing is made read-only.
QStringList lifetimeArguments(const QString& cwd)
{
    return {QStringLiteral("--die-with-parent"), QStringLiteral("--unshare-pid"), QStringLiteral("--new-session"),
            QStringLiteral("--dev-bind"),        QStringLiteral("/"),             QStringLiteral("/"),
            QStringLiteral("--proc"),            QStringLiteral("/proc"),         QStringLiteral("--chdir"),
            cwd};
}

} // namespace IvraSandbox
