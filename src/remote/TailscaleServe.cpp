/*
 * Publishes the phone server, and a dev-server preview, on the tailnet by running the tailscale
 * CLI, and reads tailscale's status JSON to tell which ports are served. A publication is a
 * foreground `tailscale serve` run kept alive. Foreground holds one such run per HTTPS port, with
 * an epoch that withdraw raises, so a publish started before a withdraw cannot adopt its run
 * afterwards. Runs tracks the short commands so close can cancel them and refuse new ones. ask
 * runs one command against its own deadline; serveForeground starts the serve run and asks `serve
 * status --json` each time the run prints, until the daemon lists the publication, the run ends,
 * or time runs out.
 */
#include "remote/TailscaleServe.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Both checks are needed: a directory with the execute bit set does not count.
bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// For example, 443 gives "--https=443".
QString httpsArg(int port) { return QStringLiteral("--https=") + QString::number(port); }
// The preview's target names the dev server as localhost, unlike the phone server's numeric
// address below.
QString localhostArg(int port) { return QStringLiteral("localhost:") + QString::number(port); }
// The phone server's target: the address it binds, not a name that could
// resolve elsewhere.
QString loopbackArg(int port) { return QStringLiteral("127.0.0.1:") + QString::number(port); }

// The loopback port a proxy target ("http://127.0.0.1:8787",
// "localhost:8787/") names; none for a target elsewhere.
std::optional<quint16> loopbackTargetPort(QStringView target)
{
    const qsizetype scheme = target.indexOf(QLatin1String("://"));
    if (scheme >= 0) target = target.sliced(scheme + 3);
    while (target.endsWith(u'/')) target.chop(1);
    for (const QLatin1String host : {QLatin1String("127.0.0.1:"), QLatin1String("localhost:")}) {
        if (!target.startsWith(host, Qt::CaseInsensitive)) continue;
        // "08787", "" and "123456" are all refused by the check below.
        const QStringView digits = target.sliced(host.size());
        // The port as tailscale writes it: decimal, no sign, no leading zero.
        if (digits.isEmpty() || digits.size() > 5 || digits.front() == u'0') return std::nullopt;
        uint port = 0;
        for (const QChar c : digits) {
            if (c < u'0' || c > u'9') return std::nullopt;
            // Worked: "8787" builds 8, 87, 878, 8787. At most five digits keeps the value under
            // 100000, so the uint cannot overflow; the next check refuses 65536 to 99999.
            port = port * 10 + uint(c.unicode() - u'0');
        }
        if (port > 65535) return std::nullopt;
        return quint16(port);
    }
    return std::nullopt;
}

// None never equals a port, so a target elsewhere is never ours.
bool isLoopbackTarget(QStringView target, quint16 port) { return loopbackTargetPort(target) == port; }

// Whether a config object ("TCP" and "Web" as `serve status --json` prints
// them) hands the HTTPS port to the loopback port.
bool configServes(const QJsonObject& config, int httpsPort, quint16 port)
{
    const QString https = QString::number(httpsPort);
    // A plain TCP forward of that port.
    const QJsonValue tcp = config.value(QLatin1String("TCP")).toObject().value(https);
    if (isLoopbackTarget(tcp.toObject().value(QLatin1String("TCPForward")).toString(), port)) return true;
    // Web handlers, keyed "<name>:<port>".
    const QJsonObject web = config.value(QLatin1String("Web")).toObject();
    // For example, ":443" matches a site key such as "host.example.ts.net:443".
    const QString suffix = u':' + https;
    for (auto site = web.begin(); site != web.end(); ++site) {
        if (!site.key().endsWith(suffix)) continue;
        // A handler without "Proxy" gives an empty string, which names no port and so never
        // matches.
        const QJsonObject handlers = site.value().toObject().value(QLatin1String("Handlers")).toObject();
        for (auto h = handlers.begin(); h != handlers.end(); ++h) {
            if (isLoopbackTarget(h.value().toObject().value(QLatin1String("Proxy")).toString(), port)) return true;
        }
    }
    return false;
}

// A parse failure gives a null document, which is not an object, so it also returns none.
std::optional<QJsonObject> statusObject(const QByteArray& json)
{
    if (json.isEmpty()) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

// Waits for a run's ends without a timed wait of its own.
void waitUntil(const QFuture<CommandResult>& run, const QDeadlineTimer& deadline)
{
    while (!run.isFinished() && !deadline.hasExpired()) QThread::msleep(5);
}

// What the foreground run has said and whether it ended, as the runner's
// thread reads it.
struct RunWatch {
    // Guards every field below. The runner's callbacks write them while the waiting thread reads
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    QByteArray output;
    QByteArray errors;
    // Set from onOutput, and the wait loops stop on it.
    bool ended = false;
};

} // namespace

// Cancels only; unlike withdrawAll, it does not wait for the runs to end.
TailscaleServe::Foreground::~Foreground()
{
    // Nothing stays published once no one holds the publications.
    for (Slot& slot : m_slots)
        if (slot.run) slot.run->cancel();
}

// value() reads a default Slot, epoch 0, for a port never seen, without inserting it. Any withdraw
// after the ticket is taken makes adopt refuse that ticket.
quint64 TailscaleServe::Foreground::ticket(int httpsPort) const
{
    QMutexLocker lock(&m_mutex);
    return m_slots.value(httpsPort).epoch;
}

std::optional<QFuture<CommandResult>> TailscaleServe::Foreground::withdraw(int httpsPort)
{
    std::optional<QFuture<CommandResult>> run;
    {
        QMutexLocker lock(&m_mutex);
        Slot& slot = m_slots[httpsPort];
        // Raised even when no run is held. Worked: a publish takes ticket 3, a withdraw makes the
        // epoch 4, and adopt(port, 3, run) then returns 0.
        ++slot.epoch;
        run = std::exchange(slot.run, std::nullopt);
    }
    // Cancelling ends the run's process group: its connection to the daemon
    // goes, and with it the publication.
    if (run) run->cancel();
    return run;
}

// withdraw takes the lock itself, so the ports are copied and the lock released first.
void TailscaleServe::Foreground::withdrawAll(const QDeadlineTimer& deadline)
{
    QList<int> ports;
    {
        QMutexLocker lock(&m_mutex);
        ports = m_slots.keys();
    }
    QList<QFuture<CommandResult>> runs;
    for (int port : ports) {
        if (auto run = withdraw(port)) runs << *run;
    }
    // Every run is cancelled before any wait, so the waits overlap and share the one deadline.
    for (const auto& run : runs) waitUntil(run, deadline);
}

bool TailscaleServe::Foreground::holds(int httpsPort) const
{
    QMutexLocker lock(&m_mutex);
    return m_slots.value(httpsPort).run.has_value();
}

// Returns 0 on refusal. Numbers are incremented before use, so 0 never names a run. With no
// ticket, as for the preview, the run is always adopted.
quint64 TailscaleServe::Foreground::adopt(int httpsPort, std::optional<quint64> ticket, const QFuture<CommandResult>& run)
{
    std::optional<QFuture<CommandResult>> replaced;
    quint64 number = 0;
    {
        QMutexLocker lock(&m_mutex);
        Slot& slot = m_slots[httpsPort];
        if (ticket && *ticket != slot.epoch) return 0;
        replaced = std::exchange(slot.run, run);
        // This number lets forget tell this run from a later one on the same port.
        number = slot.number = ++m_nextNumber;
    }
    if (replaced) replaced->cancel();
    return number;
}

// Clears the slot only if it still holds the run numbered `number`; a later adopt's run stays.
// Nothing is cancelled here.
void TailscaleServe::Foreground::forget(int httpsPort, quint64 number)
{
    QMutexLocker lock(&m_mutex);
    Slot& slot = m_slots[httpsPort];
    if (slot.run && slot.number == number) slot.run.reset();
}

// m_closed is set under the same lock add checks, so no run is added after this point. The cancels
// happen outside the lock.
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

// Numbers start at 1. Once closed this returns none, and the caller cancels the run it just
// started.
std::optional<quint64> TailscaleServe::Runs::add(const QFuture<CommandResult>& run)
{
    QMutexLocker lock(&m_mutex);
    if (m_closed) return std::nullopt;
    m_running.append({++m_next, run});
    return m_next;
}

// An unknown number removes nothing.
void TailscaleServe::Runs::remove(quint64 number)
{
    QMutexLocker lock(&m_mutex);
    m_running.removeIf([&](const auto& entry) { return entry.first == number; });
}

// Only the given paths are tried: there is no lookup by program name and no fallback paths.
TailscaleServe::Options TailscaleServe::Options::onlyAt(const QStringList& paths)
{
    Options o;
    o.fixedPaths = paths;
    o.whichProgram.clear();
    o.laterPaths.clear();
    return o;
}

// The first executable wins, in this order: fixed paths, the lookup program's answer, then the
// fallback paths. The lookup goes through run(), so it keeps the same time limits.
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

// Worked: a time-out of 5000 ms with 2000 ms left on the deadline gives 2000; no time-out (-1)
// also gives 2000; an expired deadline gives 0. lingerMs never exceeds the resulting time-out.
RunOptions TailscaleServe::runOptions() const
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
    return o;
}

TailscaleServe::RunResult TailscaleServe::run(const QString& path, const QStringList& args) const
{
    return ask(path, args).result();
}

TailscaleServe::RunResult TailscaleServe::Reply::result() const
{
    return RunResult{code, CommandRunner::decodeRepairing(output), errors};
}

// Returns a default Reply when the runs are closed or the run was cancelled without a result.
TailscaleServe::Reply TailscaleServe::ask(const QString& path, const QStringList& args) const
{
    RunOptions o = runOptions();
    const int limit = o.timeoutMs;
    // Timed here rather than by the runner, so that a run that got no answer
    // is told from one that failed.
    o.timeoutMs = -1;
    // Shared with the callbacks, so the watch lives as long as the runner holds them.
    auto watch = std::make_shared<RunWatch>();
    // Standard output is kept here only, as read: also what a run that got
    // no answer said.
    o.keepStandardOutput = false;
    o.onPiece = [watch](const QByteArray& piece, bool standardError) {
        std::lock_guard lock(watch->mutex);
        (standardError ? watch->errors : watch->output) += piece;
    };
    o.onOutput = [watch](const QByteArray&) {
        std::lock_guard lock(watch->mutex);
        watch->ended = true;
        watch->changed.notify_all();
    };

    const std::shared_ptr<Runs> runs = m_options.runs;
    // After close, no new run is started.
    if (runs && runs->isClosed()) return {};
    QFuture<CommandResult> f = CommandRunner::runProgram(path, args, o);
    std::optional<quint64> number;
    if (runs) {
        number = runs->add(f);
        // close may come between isClosed and add; the run just started is then cancelled.
        if (!number) f.cancel();
    }
    const QDeadlineTimer deadline(limit < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(limit));
    bool unanswered = false;
    {
        std::unique_lock lock(watch->mutex);
        while (!watch->ended && !f.isFinished()) {
            if (deadline.hasExpired()) {
                unanswered = true;
                break;
            }
            // The wait is split into slices of at most 100 ms, because a finished future does not
            // signal the condition variable. Worked: with 250 ms left the loop waits 100, 100,
            // then 50. The lower bound of 1 avoids a zero-length wait that would only spin.
            const qint64 left = deadline.isForever() ? 100 : std::clamp<qint64>(deadline.remainingTime(), 1, 100);
            watch->changed.wait_for(lock, std::chrono::milliseconds(left));
        }
    }
    if (unanswered) f.cancel();
    f.waitForFinished();
    // The run is removed only after it finishes, so close can still cancel it during the wait.
    if (number) runs->remove(*number);
    std::lock_guard lock(watch->mutex);
    // Code -1, the output so far, the decoded errors, and the no-answer text.
    if (unanswered)
        return {-1, std::move(watch->output), CommandRunner::decodeRepairing(watch->errors), noAnswerText(args, limit)};
    // Cancelled by close or by a lost race, or ended without a result: the Reply is empty.
    if (f.isCanceled() || f.resultCount() == 0) return {};
    const CommandResult r = f.result();
    // Output comes from the watch, since the runner was told not to keep standard output.
    return {r.code, std::move(watch->output), r.stderr_, std::nullopt};
}

// Worked: args {"serve","--yes","--https=443",...} with 5000 ms give "tailscale serve did not
// answer in 5 s"; 2500 ms gives "2.5 s". Nothing from the first option onward is shown.
QString TailscaleServe::noAnswerText(const QStringList& args, int timeoutMs)
{
    QString command = QStringLiteral("tailscale");
    for (const QString& arg : args) {
        if (arg.startsWith(u'-')) break;
        command += u' ' + arg;
    }
    return command + QStringLiteral(" did not answer in ") + QString::number(timeoutMs / 1000.0) + QStringLiteral(" s");
}

// Standard error is preferred; standard output is used only when standard error is empty.
QString TailscaleServe::failureText(const RunResult& result)
{
    return (result.stderr_.isEmpty() ? result.stdout_ : result.stderr_).trimmed();
}

// Worked: with shownLength 3, "abcdef" gives "abc…", and a surrogate pair counts as one character.
QString TailscaleServe::shownText(const QString& said)
{
    // Counted in characters: a surrogate pair is never split.
    qsizetype end = 0;
    for (qsizetype n = 0; n < shownLength && end < said.size(); ++n)
        end += said[end].isHighSurrogate() && end + 1 < said.size() && said[end + 1].isLowSurrogate() ? 2 : 1;
    // A text that fits is returned without the ellipsis.
    if (end == said.size()) return said;
    return said.left(end) + u'…';
}

TailscaleServe::Publication TailscaleServe::serveForeground(const QString& cli, int httpsPort, const QString& target,
                                                            quint16 targetPort, std::optional<quint64> ticket) const
{
    const std::shared_ptr<Runs> runs = m_options.runs;
    if (runs && runs->isClosed()) return {State::off(), std::nullopt};
    auto watch = std::make_shared<RunWatch>();
    RunOptions o = runOptions();
    const int limit = o.timeoutMs;
    // Set before the run starts, so it bounds the whole wait, status checks included.
    const QDeadlineTimer deadline(limit < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(limit));
    // The run is the publication: it lives on, and dies with the application.
    o.timeoutMs = -1;
    o.endsWithApplication = true;
    o.onPiece = [watch](const QByteArray& piece, bool standardError) {
        std::lock_guard lock(watch->mutex);
        (standardError ? watch->errors : watch->output) += piece;
        // Unlike ask, every piece notifies, because the loop below reacts to new output.
        watch->changed.notify_all();
    };
    o.onOutput = [watch](const QByteArray&) {
        std::lock_guard lock(watch->mutex);
        watch->ended = true;
        watch->changed.notify_all();
    };
    // Without --bg: Tailscale drops the publication once this run's
    // connection to it ends, however the run ends.
    const QStringList args{QStringLiteral("serve"), QStringLiteral("--yes"), httpsArg(httpsPort), target};
    QFuture<CommandResult> f = CommandRunner::runProgram(cli, args, o);
    // Returns 0 when the ticket is stale: the run just started is cancelled and awaited, and
    // nothing stays published.
    const quint64 adopted = m_foreground->adopt(httpsPort, ticket, f);
    if (!adopted) {
        f.cancel();
        f.waitForFinished();
        return {State::off(), std::nullopt};
    }
    std::optional<quint64> number;
    // Held in Runs only while undecided and removed below, so close cancels a publish still
    // waiting; a published run is held by Foreground alone.
    if (runs) {
        number = runs->add(f);
        if (!number) f.cancel();
    }
    // It says something once it serves, or ends with its refusal; what it
    // said counts only once the daemon lists the publication.
    bool published = false;
    // The daemon did not say whether it serves.
    std::optional<QString> statusUnanswered;
    // How much output a status check has already answered. Worked: the run prints 40 bytes,
    // checked goes from 0 to 40 and one status query runs; with nothing new, the loop only waits
    // in 100 ms slices.
    qsizetype checked = 0;
    for (;;) {
        qsizetype said = 0;
        bool ended = false;
        {
            std::unique_lock lock(watch->mutex);
            // Wakes early on the run's end or on new output; otherwise after 100 ms, to check the
            // deadline and close again.
            watch->changed.wait_for(lock, std::chrono::milliseconds(100),
                                    [&] { return watch->ended || watch->output.size() > checked; });
            said = watch->output.size();
            ended = watch->ended;
        }
        if (ended || f.isFinished()) break;
        if (said > checked) {
            checked = said;
            const Reply status = ask(cli, {QStringLiteral("serve"), QStringLiteral("status"), QStringLiteral("--json")});
            // Only the status's Foreground section counts, so a background configuration for the
            // same port does not.
            if (servesPortInForeground(status.output, httpsPort, targetPort)) {
                published = true;
                break;
            }
            if (status.unanswered) {
                statusUnanswered = status.unanswered;
                break;
            }
        }
        // Out of time, or the runs were closed.
        if (deadline.hasExpired() || (runs && runs->isClosed())) break;
    }
    if (number) runs->remove(*number);
    // Published and still running: serving with an empty address, which publish fills in.
    if (published && !f.isFinished()) return {State::serving(QString()), std::nullopt};
    // Foreground lets go before the cancel, and only if it still holds this same run.
    m_foreground->forget(httpsPort, adopted);
    bool endedItself = false;
    {
        std::lock_guard lock(watch->mutex);
        endedItself = watch->ended;
    }
    // One that ended is told before its result is handed over: cancelling
    // it then would lose its refusal.
    if (!endedItself && !f.isFinished()) f.cancel();
    f.waitForFinished();
    // Its refusal.
    if (!f.isCanceled() && f.resultCount() > 0) return {State::failed(failureText(f.result())), std::nullopt};
    if (statusUnanswered) return {State::failed(*statusUnanswered), statusUnanswered};
    // Withdrawn meanwhile, or the quit: nothing is published.
    if (!deadline.hasExpired()) return {State::off(), std::nullopt};
    // Ended at its time-out. Its report that it serves is no error; anything
    // else it said is why it did not.
    std::lock_guard lock(watch->mutex);
    // Timed out: what the run said is read as it stands.
    const QString output = CommandRunner::decodeRepairing(watch->output).trimmed();
    const QString errors = CommandRunner::decodeRepairing(watch->errors).trimmed();
    // A clean output that names the target means the run claims to serve, yet status never listed
    // it.
    if (errors.isEmpty() && output.contains(target))
        return {State::failed(QStringLiteral("tailscale serve status does not list the publication")), std::nullopt};
    const QString detail = errors.isEmpty() ? output : errors;
    const QString unanswered = noAnswerText(args, limit);
    // Worked: "tailscale serve did not answer in 10 s: <detail>". The command stops at "--yes".
    return {State::failed(unanswered + (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail)), unanswered};
}

// Withdraws, then blocks until the run ends; with no held run it returns at once.
void TailscaleServe::endForeground(int httpsPort) const
{
    if (auto run = m_foreground->withdraw(httpsPort)) run->waitForFinished();
}

// Keeps the state and drops the no-answer text.
TailscaleServe::State TailscaleServe::enable(quint16 port, std::optional<quint64> ticket) const
{
    return publish(port, ticket).state;
}

TailscaleServe::Publication TailscaleServe::publish(quint16 port, std::optional<quint64> ticket) const
{
    const auto cli = cliPath();
    if (!cli) return {State::notInstalled(), std::nullopt};
    const Publication served = serveForeground(*cli, 443, loopbackArg(port), port, ticket);
    if (!served.state.isServing()) return served;
    // Published: an address that goes unread is read again while it stands.
    return {fetchTailnetURL(*cli), std::nullopt};
}

// Finds what earlier runs left behind: 443 forwarding to this port, or a preview. Each is turned
// off with `serve --yes --https=N off`, whose result is ignored. A status that got no answer gives
// {false, text}; a non-zero exit code gives the default.
TailscaleServe::StaleCheck TailscaleServe::withdrawStale(quint16 port) const
{
    const auto cli = cliPath();
    if (!cli) return {};
    const Reply reply = ask(*cli, {QStringLiteral("serve"), QStringLiteral("status"), QStringLiteral("--json")});
    if (reply.unanswered) return {false, reply.unanswered};
    if (reply.code != 0) return {};
    const QByteArray& status = reply.output;
    const bool ours = servesPort(status, 443, port);
    const bool preview = leftOverPreview(status);
    const auto off = [&](int httpsPort) {
        (void)run(*cli, {QStringLiteral("serve"), QStringLiteral("--yes"), httpsArg(httpsPort), QStringLiteral("off")});
    };
    if (ours) off(443);
    if (preview) off(previewPort);
    return {ours || preview, std::nullopt};
}

bool TailscaleServe::servesPort(const QByteArray& serveStatusJSON, int httpsPort, quint16 port)
{
    const auto config = statusObject(serveStatusJSON);
    return config && configServes(*config, httpsPort, port);
}

// Counts only when the preview port has no TCP forward and every handler there proxies to a
// loopback port; any other handler returns false, since turning the port off would remove it too.
bool TailscaleServe::leftOverPreview(const QByteArray& serveStatusJSON)
{
    const auto config = statusObject(serveStatusJSON);
    if (!config) return false;
    const QString https = QString::number(previewPort);
    // A TCP forward of the port is not a preview's.
    if (config->value(QLatin1String("TCP")).toObject().value(https).toObject().contains(QLatin1String("TCPForward")))
        return false;
    const QJsonObject web = config->value(QLatin1String("Web")).toObject();
    const QString suffix = u':' + https;
    bool proxies = false;
    for (auto site = web.begin(); site != web.end(); ++site) {
        if (!site.key().endsWith(suffix)) continue;
        const QJsonObject handlers = site.value().toObject().value(QLatin1String("Handlers")).toObject();
        for (auto h = handlers.begin(); h != handlers.end(); ++h) {
            // Withdrawing goes by port: anything else served there would go too.
            if (!loopbackTargetPort(h.value().toObject().value(QLatin1String("Proxy")).toString())) return false;
            proxies = true;
        }
    }
    return proxies;
}

bool TailscaleServe::servesPortInForeground(const QByteArray& serveStatusJSON, int httpsPort, quint16 port)
{
    const auto config = statusObject(serveStatusJSON);
    if (!config) return false;
    // Keyed by the session of each running command.
    const QJsonObject foreground = config->value(QLatin1String("Foreground")).toObject();
    for (auto session = foreground.begin(); session != foreground.end(); ++session) {
        if (configServes(session.value().toObject(), httpsPort, port)) return true;
    }
    return false;
}

// No ticket is passed, so adopt never refuses the preview. After serving, the address is read from
// `status --json`.
TailscaleServe::State TailscaleServe::enablePreview(int devPort) const
{
    const auto cli = cliPath();
    if (!cli) return State::notInstalled();
    // The range check also makes the quint16 cast below exact.
    if (devPort < 1 || devPort > 65535) return State::failed(QStringLiteral("serve did not start"));
    const State served =
        serveForeground(*cli, previewPort, localhostArg(devPort), quint16(devPort), std::nullopt).state;
    if (!served.isServing()) return served;
    // The output is parsed even when the run failed; anything unreadable falls through to the
    // failure below.
    const Reply status = ask(*cli, {QStringLiteral("status"), QStringLiteral("--json")});
    if (const auto url = previewURL(status.output, previewPort)) return State::serving(*url);
    const QString text = QStringLiteral("Couldn't read the tailnet address from Tailscale.");
    return State::failed(status.unanswered ? text + u' ' + *status.unanswered : text);
}

void TailscaleServe::disable() const { endForeground(443); }

void TailscaleServe::disablePreview() const { endForeground(previewPort); }

TailscaleServe::State TailscaleServe::fetchTailnetURL(const QString& cli) const
{
    const Reply reply = ask(cli, {QStringLiteral("status"), QStringLiteral("--json")});
    if (const auto host = parseTailnetHost(reply.output)) return State::serving(QStringLiteral("https://") + *host);
    // A part of an answer is no detail: that it got none is.
    const QString detail = reply.unanswered ? *reply.unanswered : failureText(reply.result());
    return State::failed(
        (QStringLiteral("Serving, but couldn't read the tailnet address from Tailscale. ") + detail).trimmed());
}

// None when no CLI is found, which differs from a failed state.
std::optional<TailscaleServe::State> TailscaleServe::readTailnetURL() const
{
    const auto cli = cliPath();
    if (!cli) return std::nullopt;
    return fetchTailnetURL(*cli);
}

// Requires Self.DNSName to be a string; the trailing root dot is removed.
std::optional<QString> TailscaleServe::parseTailnetHost(const QByteArray& statusJSON)
{
    if (statusJSON.isEmpty()) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(statusJSON);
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

std::optional<QString> TailscaleServe::previewURL(const QByteArray& statusJSON, int port)
{
    const auto host = parseTailnetHost(statusJSON);
    if (!host) return std::nullopt;
    return QStringLiteral("https://") + *host + u':' + QString::number(port) + u'/';
}
