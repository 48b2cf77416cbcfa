// Reading a big mailbox: Dovecot on 127.0.0.1 with a maildir of N messages
// from the last 80 days (most short text, one in a hundred a 200 KB HTML
// page, three of the last 200 with a 5 MB attachment), indexed once before
// anything is timed. fetchRecent() lists the last 200 against a plain TLS
// client (Python's ssl module) sending the same login, EXAMINE, SEARCH and
// one FETCH BODY.PEEK[] for the same 200 messages, in the same run. (curl's
// custom IMAP commands refuse an answer over 300 KB as "too large response
// headers", so curl cannot fetch these 200 in one request.) Our peak
// resident memory growth during the listing is set against the byte size
// of the FETCH answer. Writing the 200 records into the email cache is
// timed as well.
//
//   bench_email_fetch [messages=50000] [rounds=5]

#include "BenchSupport.h"
#include "assistant/mail/EmailCache.h"
#include "assistant/mail/EmailParsing.h"
#include "assistant/mail/EmailReader.h"
#include "assistant/mail/LiveIMAPTransport.h"

#include "../tests/fakes/imap/MailServers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

using namespace MailServers;

namespace {

using BenchSupport::median;

const QString user = QStringLiteral("bench@test.example");
const QString password = QStringLiteral("bench-password");

// Resident set and its peak, in bytes.
qint64 statusValue(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(qsizetype(strlen(key))).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

QByteArray words(QRandomGenerator& rng, int count)
{
    static const char* vocabulary[] = {"project", "meeting", "review",  "build", "release", "the",    "a",     "and",
                                       "we",      "should",  "tomorrow", "notes", "draft",   "please", "thanks", "update"};
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out += vocabulary[rng.bounded(16)];
        out += (i % 12 == 11) ? "\r\n" : " ";
    }
    return out;
}

QByteArray headers(int i, const char* contentType)
{
    return QStringLiteral("From: Sender %1 <s%1@example.com>\r\nTo: bench@test.example\r\nSubject: Message %1\r\n"
                          "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <m%1@example.com>\r\n")
               .arg(i)
               .toUtf8()
        + "Content-Type: " + contentType + "\r\n\r\n";
}

QByteArray makeMessage(int i, int total, QRandomGenerator& rng)
{
    const bool attachment = i == total - 150 || i == total - 100 || i == total - 50;
    if (attachment) {
        QByteArray payload(5 * 1024 * 1024, Qt::Uninitialized);
        for (char& c : payload) c = char(rng.bounded(256));
        const QByteArray b64 = payload.toBase64();
        QByteArray body = "--B\r\nContent-Type: text/plain\r\n\r\nThe file is attached.\r\n--B\r\n"
                          "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        for (qsizetype at = 0; at < b64.size(); at += 76) body += b64.mid(at, 76) + "\r\n";
        return headers(i, "multipart/mixed; boundary=\"B\"") + body + "--B--\r\n";
    }
    if (i % 100 == 50) {
        QByteArray html = "<html><head><style>p { margin: 0 }</style></head><body>";
        while (html.size() < 200 * 1024) html += "<p>" + words(rng, 30) + "&nbsp;&amp; <b>more</b></p>\r\n";
        return headers(i, "text/html; charset=utf-8") + html + "</body></html>\r\n";
    }
    return headers(i, "text/plain; charset=utf-8") + words(rng, 40 + int(rng.bounded(120)));
}

// The transport, counting the bytes of each answer.
class CountingTransport : public IMAPTransport {
public:
    explicit CountingTransport(IMAPTransport& inner) : m_inner(inner) {}
    qint64 lastAnswer = 0;
    Result<void> connect() override { return m_inner.connect(); }
    Result<void> send(const QByteArray& line) override { return m_inner.send(line); }
    using IMAPTransport::readResponse;
    Result<QByteArray> readResponse(const QByteArray& tag, const IMAPAnswerScanner::LiteralSink& sink) override
    {
        auto r = m_inner.readResponse(tag, sink);
        if (r) lastAnswer = r->size();
        return r;
    }
    void close() override { m_inner.close(); }

private:
    IMAPTransport& m_inner;
};

// The same dialogue from a plain TLS client in Python (the standard ssl
// module over OpenSSL): each command sent once the answer before it has
// ended, as the reader does, the answers counted and dropped unparsed. The
// bytes received, or -1.
qint64 baseline(const Authority& authority, quint16 port, const QByteArray& commands)
{
    static const char* script = R"(import socket, ssl, sys
commands = sys.stdin.buffer.read().split(b"\r\n")[:-1]
ctx = ssl.create_default_context(cafile=sys.argv[1])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[2]))), server_hostname="127.0.0.1")
buf = bytearray(1 << 16)
view = memoryview(buf)
total, tail = 0, b""
while b"\r\n" not in tail:
    n = s.recv_into(buf)
    tail += bytes(view[:n])
for line in commands:
    s.sendall(line + b"\r\n")
    end, tail = b"\r\n" + line.split(b" ")[0] + b" ", b"\r\n"
    while end not in tail:
        n = s.recv_into(buf)
        if not n:
            print(-1)
            sys.exit()
        total += n
        tail = (tail + bytes(view[max(0, n - 4096):n]))[-4096:]
    while not tail.endswith(b"\r\n"):
        n = s.recv_into(buf)
        total += n
        tail = (tail + bytes(view[max(0, n - 4096):n]))[-4096:]
print(total)
)";
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QString::fromLatin1(script), authority.caCert, QString::number(port)});
    if (!p.waitForStarted()) return -1;
    p.write(commands);
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) return -1;
    return p.readAllStandardOutput().trimmed().toLongLong();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::max(250, std::atoi(argv[1])) : 50000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!Dovecot::available()) {
        std::fprintf(stderr, "dovecot-imapd is not installed\n");
        return 1;
    }
    QTemporaryDir work;
    const auto authority = makeAuthority(work.path(), QStringLiteral("bench"));
    if (!authority) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }

    Dovecot dovecot(user, password);
    QElapsedTimer clock;
    clock.start();
    QRandomGenerator rng(20260601);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 mailboxBytes = 0;
    for (int i = 0; i < total; ++i) {
        const QByteArray m = makeMessage(i, total, rng);
        mailboxBytes += m.size();
        // Spread over the last 80 days, oldest first.
        if (!dovecot.addMessage(i, m, now - qint64(total - i) * 80 * 86400 / total - 60)) return 1;
    }
    std::printf("mailbox: %d messages, %.1f MB, made in %.1f s\n", total, double(mailboxBytes) / 1e6,
                double(clock.elapsed()) / 1000);
    if (!dovecot.start(*authority)) {
        std::fprintf(stderr, "dovecot did not start:\n%s\n", qPrintable(dovecot.logText()));
        return 1;
    }
    clock.restart();
    if (!dovecot.index()) return 1;
    std::printf("doveadm index: %.1f s\n", double(clock.elapsed()) / 1000);

    LiveIMAPTransport::Options options;
    options.extraAuthorities = authority->certificates();

    // The same commands the reader sends.
    QList<qint64> all;
    for (int i = 1; i <= total; ++i) all << i;
    const QByteArray commands = *EmailReader::loginCommand(user, password) + "a2 EXAMINE INBOX\r\na3 SEARCH SINCE "
        + EmailParsing::imapSinceDate(EmailReader::window, QDateTime::currentDateTime()).toLatin1() + "\r\na4 FETCH "
        + EmailReader::fetchList(all) + " BODY.PEEK[]\r\n";

    std::vector<double> ours, theirs;
    qint64 answerBytes = 0;
    qint64 growth = 0;
    QList<EmailRecord> kept;
    for (int round = 0; round <= rounds; ++round) {
        LiveIMAPTransport live(QStringLiteral("127.0.0.1"), dovecot.port(), options);
        CountingTransport counting(live);
        EmailReader reader(counting, user, password);
        // Freed memory goes back first, so what the fetch needs shows as growth.
        ::malloc_trim(0);
        const qint64 before = statusValue("VmRSS:");
        resetPeak();
        clock.restart();
        auto records = reader.fetchRecent();
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        const qint64 peak = statusValue("VmHWM:");
        if (!records || records->size() != 200) {
            std::fprintf(stderr, "fetch failed: %s\n",
                         records ? qPrintable(QString::number(records->size()) + QStringLiteral(" records"))
                                 : qPrintable(records.error().description()));
            return 1;
        }
        clock.restart();
        const qint64 received = baseline(*authority, dovecot.port(), commands);
        const double baselineMs = double(clock.nsecsElapsed()) / 1e6;
        // Our answer text no longer holds the messages (they become records
        // as they arrive), so the bytes are the baseline's, which reads them all.
        if (received < counting.lastAnswer || received <= 0) {
            std::fprintf(stderr, "the baseline client failed\n");
            return 1;
        }
        if (round == 0) continue; // warm-up: both sides read the mail into the page cache
        ours.push_back(ms);
        theirs.push_back(baselineMs);
        answerBytes = received;
        growth = std::max(growth, peak - before);
        kept = *records;
    }

    const double oursMs = median(ours);
    const double baselineMs = median(theirs);
    std::printf("dialogue bytes (FETCH answer and the rest): %.1f MB\n", double(answerBytes) / 1e6);
    std::printf("fetchRecent (200 of %d): %.0f ms (median of %d)\n", total, oursMs, rounds);
    std::printf("plain TLS client (Python ssl), same commands: %.0f ms\n", baselineMs);
    std::printf("ratio: %.2f (ours / baseline) listing time, goal at most 2\n", oursMs / baselineMs);
    std::printf("peak resident growth: %.1f MB\n", double(growth) / 1e6);
    std::printf("ratio: %.2f (ours / baseline) peak resident growth against the FETCH answer's bytes, goal at most 4\n",
                double(growth) / double(std::max<qint64>(answerBytes, 1)));

    // The records into a cache folder, as a refresh writes them.
    QTemporaryDir cacheRoot;
    EmailCache cache(cacheRoot.path() + QStringLiteral("/email-cache"), EmailCache::defaultTTL, {},
                     [&] { return std::expected<QList<EmailRecord>, EmailReaderError>(kept); });
    clock.restart();
    if (!cache.refresh()) return 1;
    std::printf("cache write of 200 records: %.0f ms\n", double(clock.nsecsElapsed()) / 1e6);
    return 0;
}
