#pragma once

#include "platform/CommandRunner.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// Publishes loopback ports on the user's tailnet over HTTPS through the
// `tailscale` program: the phone server at port 443, a development server at
// 8443. A publication is a `tailscale serve` left running in the foreground:
// Tailscale keeps it only while that run lives, and the run ends with the
// application however the application ends. Every call blocks until the
// program has answered (each wait is bounded), so callers run them on a
// worker; only the quit step waits on the main thread.
class TailscaleServe {
public:
    // The outcome of publishing.
    struct State {
        enum class Kind { serving, failed, notInstalled, off };
        Kind kind = Kind::off;
        QString text; // serving: the URL; failed: what to show

        static State serving(QString url) { return {Kind::serving, std::move(url)}; }
        static State failed(QString text) { return {Kind::failed, std::move(text)}; }
        static State notInstalled() { return {Kind::notInstalled, {}}; }
        static State off() { return {Kind::off, {}}; }
        bool isServing() const { return kind == Kind::serving; }
        bool operator==(const State&) const = default;
    };

    using RunResult = CommandResult;

    // Runs that are still wanted. Once closed, every run in progress is ended
    // and later ones end at once, so a worker holding queued tailscale work
    // can be joined without waiting for a hung daemon.
    class Runs {
    public:
        void close();
        bool isClosed() const;

    private:
        friend class TailscaleServe;
        // The run's number, or none once closed.
        std::optional<quint64> add(const QFuture<CommandResult>& run);
        void remove(quint64 number);

        mutable QMutex m_mutex;
        bool m_closed = false;
        quint64 m_next = 0;
        QList<std::pair<quint64, QFuture<CommandResult>>> m_running;
    };

    // The foreground runs that hold the publications, one per tailnet HTTPS
    // port, shared by every copy of a TailscaleServe. Any thread.
    class Foreground {
    public:
        Foreground() = default;
        ~Foreground();
        Foreground(const Foreground&) = delete;
        Foreground& operator=(const Foreground&) = delete;
        // Taken when a publication is asked for; a withdrawal of that port
        // after it voids it, so a publish still queued then makes nothing.
        quint64 ticket(int httpsPort) const;
        // Ends the port's run without waiting; earlier tickets are void.
        // Returns the run, when there was one.
        std::optional<QFuture<CommandResult>> withdraw(int httpsPort);
        // Ends every run and waits for their ends within the deadline.
        void withdrawAll(const QDeadlineTimer& deadline);
        bool holds(int httpsPort) const;

    private:
        friend class TailscaleServe;
        // The run's number; 0 when the ticket is void and the run not kept.
        quint64 adopt(int httpsPort, std::optional<quint64> ticket, const QFuture<CommandResult>& run);
        // Forgets the run of that number when it is still the port's.
        void forget(int httpsPort, quint64 number);

        struct Slot {
            quint64 epoch = 0;
            quint64 number = 0;
            std::optional<QFuture<CommandResult>> run;
        };
        mutable QMutex m_mutex;
        QHash<int, Slot> m_slots;
        quint64 m_nextNumber = 0;
    };

    struct Options {
        // Looked at in order before asking `which`, then after it.
        QStringList fixedPaths = {QStringLiteral("/usr/local/bin/tailscale"),
                                  QStringLiteral("/opt/homebrew/bin/tailscale")};
        // Run with the single argument "tailscale"; empty: not asked.
        QString whichProgram = QStringLiteral("/usr/bin/which");
        QStringList laterPaths = {QStringLiteral("/Applications/Tailscale.app/Contents/MacOS/Tailscale")};
        // A run still going after this is killed and ends as a failed run.
        int timeoutMs = 30000;
        // Caps every run's time as well (the quit step's one bound).
        QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever);
        std::shared_ptr<Runs> runs;

        // Only these paths, in order: no `which`, no other place.
        static Options onlyAt(const QStringList& paths);
    };

    static constexpr int previewPort = 8443;

    TailscaleServe() = default;
    explicit TailscaleServe(Options options) : m_options(std::move(options)) {}

    const Options& options() const { return m_options; }
    Foreground& foreground() const { return *m_foreground; }

    // The program, or none.
    std::optional<QString> cliPath() const;
    RunResult run(const QString& path, const QStringList& args) const;

    // The loopback port at the tailnet's HTTPS port 443, named 127.0.0.1,
    // unless the ticket was voided meanwhile (then off, nothing published).
    // A run that publishes an HTTPS port replaces the earlier one of it.
    State enable(quint16 port, std::optional<quint64> ticket = std::nullopt) const;
    struct Publication {
        State state;
        // Nothing was published because `serve`, or the `serve status` that
        // confirms it, got no answer in its time ("tailscale serve did not
        // answer in 30 s"): the daemon may answer a later try.
        std::optional<QString> unanswered;
    };
    // enable(), saying whether a command went unanswered.
    Publication publish(quint16 port, std::optional<quint64> ticket = std::nullopt) const;
    struct StaleCheck {
        bool withdrew = false;
        // `serve status` got no answer in its time: nothing could be checked.
        std::optional<QString> unanswered;
    };
    // Withdraws what `tailscale serve status` still shows from a crash, a
    // reboot or an older build: a 443 publication of that loopback port
    // (until we listen, whoever holds the port would get the phones), and a
    // preview left published with --bg (leftOverPreview), which forwards the
    // tailnet to whoever holds its port now.
    StaleCheck withdrawStale(quint16 port) const;
    // The loopback port at HTTPS port 8443.
    State enablePreview(int devPort) const;
    // End the run of that publication and wait for its end.
    void disable() const;
    void disablePreview() const;
    State fetchTailnetURL(const QString& cli) const;
    // The tailnet address read again, for a publication made without it;
    // none when the program is gone.
    std::optional<State> readTailnetURL() const;

    // Self.DNSName of `tailscale status --json`, without its trailing dot.
    // The statuses are taken as the bytes read, which the JSON reader needs
    // whole: a status can be megabytes, and is not copied for it.
    static std::optional<QString> parseTailnetHost(const QByteArray& statusJSON);
    static std::optional<QString> previewURL(const QByteArray& statusJSON, int port);
    // Whether `tailscale serve status --json` shows that HTTPS port handed to
    // the loopback port (as 127.0.0.1 or localhost).
    static bool servesPort(const QByteArray& serveStatusJSON, int httpsPort, quint16 port);
    // The same for the foreground part, the publications of running
    // `tailscale serve` commands.
    static bool servesPortInForeground(const QByteArray& serveStatusJSON, int httpsPort, quint16 port);
    // Whether the background part of `tailscale serve status --json` serves
    // HTTPS port 8443 only by proxies to loopback ports ("localhost:N",
    // "127.0.0.1:N"), as a preview published with --bg did.
    static bool leftOverPreview(const QByteArray& serveStatusJSON);
    // A failed serve command's text: standard error, else standard output, trimmed.
    static QString failureText(const RunResult& result);
    // What a status line shows of Tailscale's text: its first shownLength
    // characters, then "…" where it is cut. Laying out more on the main
    // thread would cost seconds, and no one reads it there; the text itself
    // is kept whole.
    static constexpr qsizetype shownLength = 4000;
    static QString shownText(const QString& said);
    // What a run that got no answer in its time says: "tailscale serve status
    // did not answer in 30 s" (the command's words before its first option).
    static QString noAnswerText(const QStringList& args, int timeoutMs);

private:
    struct Reply {
        int code = -1;
        // Standard output as read, undecoded: the statuses are parsed from
        // their bytes.
        QByteArray output;
        QString errors;
        // The run got no answer in its time and was ended: this says so.
        std::optional<QString> unanswered;
        RunResult result() const;
    };
    RunOptions runOptions() const;
    Reply ask(const QString& path, const QStringList& args) const;
    // Starts the foreground run and waits until `serve status` shows the
    // publication or the run ended; the run is kept only when it published.
    Publication serveForeground(const QString& cli, int httpsPort, const QString& target, quint16 targetPort,
                                std::optional<quint64> ticket) const;
    void endForeground(int httpsPort) const;

    Options m_options;
    std::shared_ptr<Foreground> m_foreground = std::make_shared<Foreground>();
};

Q_DECLARE_METATYPE(TailscaleServe::State)
