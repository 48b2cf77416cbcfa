#include "remote/TailscaleServe.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

#include <algorithm>

namespace {

bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

QString httpsArg(int port) { return QStringLiteral("--https=") + QString::number(port); }
QString localhostArg(int port) { return QStringLiteral("localhost:") + QString::number(port); }
// The phone server's target: the address it binds, not a name that could
// resolve elsewhere.
QString loopbackArg(int port) { return QStringLiteral("127.0.0.1:") + QString::number(port); }

// A proxy target ("http://127.0.0.1:8787", "localhost:8787/") names the
// loopback port.
bool isLoopbackTarget(QStringView target, quint16 port)
{
    const qsizetype scheme = target.indexOf(QLatin1String("://"));
    if (scheme >= 0) target = target.sliced(scheme + 3);
    while (target.endsWith(u'/')) target.chop(1);
    const QString p = QString::number(port);
    for (const QLatin1String host : {QLatin1String("127.0.0.1:"), QLatin1String("localhost:")}) {
        if (target.size() == host.size() + p.size() && target.startsWith(host, Qt::CaseInsensitive)
            && target.sliced(host.size()) == p)
            return true;
    }
    return false;
}

} // namespace

void TailscaleServe::Runs::close()
{
    QList<std::pair<quint64, QFuture<CommandResult>>> running;
    {
        QMutexLocker lock(&m_mutex);
        m_closed = true;
        running = m_running;
    }
    // Cancelling ends the run's process group; its waiter then returns.
    for (auto& [number, f] : running) f.cancel();
}

bool TailscaleServe::Runs::isClosed() const
{
    QMutexLocker lock(&m_mutex);
    return m_closed;
}

std::optional<quint64> TailscaleServe::Runs::add(const QFuture<CommandResult>& run)
{
    QMutexLocker lock(&m_mutex);
    if (m_closed) return std::nullopt;
    m_running.append({++m_next, run});
    return m_next;
}

void TailscaleServe::Runs::remove(quint64 number)
{
    QMutexLocker lock(&m_mutex);
    m_running.removeIf([&](const auto& entry) { return entry.first == number; });
}

TailscaleServe::Options TailscaleServe::Options::onlyAt(const QStringList& paths)
{
    Options o;
    o.fixedPaths = paths;
    o.whichProgram.clear();
    o.laterPaths.clear();
    return o;
}

std::optional<QString> TailscaleServe::cliPath() const
{
    for (const QString& p : m_options.fixedPaths)
        if (isExecutableFile(p)) return p;
    if (!m_options.whichProgram.isEmpty()) {
        const QString found = run(m_options.whichProgram, {QStringLiteral("tailscale")}).stdout_.trimmed();
        if (!found.isEmpty() && isExecutableFile(found)) return found;
    }
    for (const QString& p : m_options.laterPaths)
        if (isExecutableFile(p)) return p;
    return std::nullopt;
}

TailscaleServe::RunResult TailscaleServe::run(const QString& path, const QStringList& args) const
{
    RunOptions o;
    o.environment = QProcessEnvironment::systemEnvironment();
    o.timeoutMs = m_options.timeoutMs;
    if (!m_options.deadline.isForever()) {
        const qint64 left = std::max<qint64>(0, m_options.deadline.remainingTime());
        o.timeoutMs = o.timeoutMs < 0 ? int(left) : int(std::min<qint64>(o.timeoutMs, left));
    }
    // A killed run fails with what the program itself said.
    o.timeoutNote = false;
    if (o.timeoutMs >= 0) o.lingerMs = std::min(o.lingerMs, o.timeoutMs);

    const std::shared_ptr<Runs> runs = m_options.runs;
    if (runs && runs->isClosed()) return RunResult{-1, QString(), QString()};
    QFuture<CommandResult> f = CommandRunner::runProgram(path, args, o);
    std::optional<quint64> number;
    if (runs) {
        number = runs->add(f);
        if (!number) f.cancel();
    }
    f.waitForFinished();
    if (number) runs->remove(*number);
    if (f.isCanceled() || f.resultCount() == 0) return RunResult{-1, QString(), QString()};
    return f.result();
}

QString TailscaleServe::failureText(const RunResult& result)
{
    return (result.stderr_.isEmpty() ? result.stdout_ : result.stderr_).trimmed();
}

TailscaleServe::State TailscaleServe::enable(quint16 port) const
{
    const auto cli = cliPath();
    if (!cli) return State::notInstalled();
    const RunResult r = run(*cli, {QStringLiteral("serve"), QStringLiteral("--bg"), QStringLiteral("--yes"),
                                   httpsArg(443), loopbackArg(port)});
    if (r.code != 0) return State::failed(failureText(r));
    return fetchTailnetURL(*cli);
}

bool TailscaleServe::withdrawStale(quint16 port) const
{
    const auto cli = cliPath();
    if (!cli) return false;
    const RunResult r = run(*cli, {QStringLiteral("serve"), QStringLiteral("status"), QStringLiteral("--json")});
    if (r.code != 0 || !servesPort(r.stdout_.toUtf8(), 443, port)) return false;
    (void)run(*cli, {QStringLiteral("serve"), QStringLiteral("--yes"), httpsArg(443), QStringLiteral("off")});
    return true;
}

bool TailscaleServe::servesPort(QByteArrayView serveStatusJSON, int httpsPort, quint16 port)
{
    if (serveStatusJSON.isEmpty()) return false;
    const QJsonDocument doc = QJsonDocument::fromJson(serveStatusJSON.toByteArray());
    if (!doc.isObject()) return false;
    const QJsonObject config = doc.object();
    const QString https = QString::number(httpsPort);
    // A plain TCP forward of that port.
    const QJsonValue tcp = config.value(QLatin1String("TCP")).toObject().value(https);
    if (isLoopbackTarget(tcp.toObject().value(QLatin1String("TCPForward")).toString(), port)) return true;
    // Web handlers, keyed "<name>:<port>".
    const QJsonObject web = config.value(QLatin1String("Web")).toObject();
    const QString suffix = u':' + https;
    for (auto site = web.begin(); site != web.end(); ++site) {
        if (!site.key().endsWith(suffix)) continue;
        const QJsonObject handlers = site.value().toObject().value(QLatin1String("Handlers")).toObject();
        for (auto h = handlers.begin(); h != handlers.end(); ++h) {
            if (isLoopbackTarget(h.value().toObject().value(QLatin1String("Proxy")).toString(), port)) return true;
        }
    }
    return false;
}

TailscaleServe::State TailscaleServe::enablePreview(int devPort) const
{
    const auto cli = cliPath();
    if (!cli) return State::notInstalled();
    const RunResult r = run(*cli, {QStringLiteral("serve"), QStringLiteral("--bg"), QStringLiteral("--yes"),
                                   httpsArg(previewPort), localhostArg(devPort)});
    if (r.code != 0) return State::failed(failureText(r));
    const RunResult status = run(*cli, {QStringLiteral("status"), QStringLiteral("--json")});
    if (const auto url = previewURL(status.stdout_.toUtf8(), previewPort)) return State::serving(*url);
    return State::failed(QStringLiteral("Couldn't read the tailnet address from Tailscale."));
}

void TailscaleServe::disable() const
{
    if (const auto cli = cliPath())
        (void)run(*cli, {QStringLiteral("serve"), QStringLiteral("--yes"), httpsArg(443), QStringLiteral("off")});
}

void TailscaleServe::disablePreview() const
{
    if (const auto cli = cliPath())
        (void)run(*cli, {QStringLiteral("serve"), QStringLiteral("--yes"), httpsArg(previewPort), QStringLiteral("off")});
}

TailscaleServe::State TailscaleServe::fetchTailnetURL(const QString& cli) const
{
    const RunResult r = run(cli, {QStringLiteral("status"), QStringLiteral("--json")});
    if (const auto host = parseTailnetHost(r.stdout_.toUtf8())) return State::serving(QStringLiteral("https://") + *host);
    const QString detail = (r.stderr_.isEmpty() ? r.stdout_ : r.stderr_).trimmed();
    return State::failed(
        (QStringLiteral("Serving, but couldn't read the tailnet address from Tailscale. ") + detail).trimmed());
}

std::optional<QString> TailscaleServe::parseTailnetHost(QByteArrayView statusJSON)
{
    if (statusJSON.isEmpty()) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(statusJSON.toByteArray());
    if (!doc.isObject()) return std::nullopt;
    const QJsonValue self = doc.object().value(QLatin1String("Self"));
    if (!self.isObject()) return std::nullopt;
    const QJsonValue name = self.toObject().value(QLatin1String("DNSName"));
    if (!name.isString()) return std::nullopt;
    QString host = name.toString();
    if (host.endsWith(u'.')) host.chop(1);
    // A lone surrogate, which a JSON escape can make, has no UTF-8 form: the
    // pairing link would carry another address than the one served.
    if (host.isEmpty() || !host.isValidUtf16()) return std::nullopt;
    return host;
}

std::optional<QString> TailscaleServe::previewURL(QByteArrayView statusJSON, int port)
{
    const auto host = parseTailnetHost(statusJSON);
    if (!host) return std::nullopt;
    return QStringLiteral("https://") + *host + u':' + QString::number(port) + u'/';
}
