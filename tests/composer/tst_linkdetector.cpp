// The link detector against the linkify-it npm package over agent-like text,
// against the plain quadratic detector it replaced, and on long inputs that
// made that one quadratic.

#include "common/LinkDetectorReference.h"
#include "common/TestSupport.h"

#include "composer/LinkDetector.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <ctime>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer (GCC defines __SANITIZE_ADDRESS__) the CPU budget in longRunsStayLinear
// is multiplied by this factor, so 100 ms becomes 500 ms; otherwise the budget is unchanged.
constexpr int slowdown = 5;
#else
constexpr int slowdown = 1;
#endif

// Processor time of this thread, so that the other suites running at the
// same time do not count.
qint64 threadCpuUs()
{
    // Zero-initialised, so if clock_gettime fails the result is 0 rather than an unset value.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Converts to microseconds and drops the nanoseconds below one microsecond: 2 s and 1,500,999
    // ns give 2,001,500 µs.
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Reads one "Name:  value kB" line of /proc/self/status and returns its number in KiB. It returns
// -1 if the file cannot be opened or no line starts with the field. Callers pass the field with
// its colon, such as "VmRSS:".
qint64 statusKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    // For "VmHWM:\t   2048 kB", the text after the field trims to "2048 kB" and its first
    // space-separated token "2048" gives 2048; a token that is not a number gives 0.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Sets the resident high-water mark back to what is resident now.
bool resetPeakResident()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    // Writing "5" to clear_refs makes the kernel reset VmHWM. The result is true only if both the
    // open and the one-byte write succeed; false makes the memory check skip rather than compare
    // against an older peak.
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// Renders links as "start+length url", comma separated, the same form as key(), for failure
// messages.
QString describe(const QList<DetectedLink>& links)
{
    QStringList parts;
    for (const DetectedLink& l : links) parts << QStringLiteral("%1+%2 %3").arg(l.start).arg(l.length).arg(l.url);
    return parts.join(QStringLiteral(", "));
}

} // namespace

// Checks detectLinks three ways: against the linkify-it package run in node, against
// LinkDetectorReference over random and edge-case texts, and for CPU time and memory on
// 160,000-character texts.
class TestLinkDetector : public QObject {
    Q_OBJECT

    static QStringList corpus()
    {
        // The texts go to node in this order and linkify-it's answers come back as an array in the
        // same order, so theirs[i] belongs to texts[i]; the same list also seeds
        // agreesWithQuadraticDetector.
        return {
            QStringLiteral("I updated the docs at https://docs.example.com/guide/setup#install and pushed."),
            QStringLiteral("See http://localhost:8080/api/v1/items?limit=10&offset=20 for the endpoint."),
            QStringLiteral("The failing job is here (https://ci.example.org/jobs/1234)."),
            QStringLiteral("Open www.example.com/path/to/page, then log in."),
            QStringLiteral("Contact maintainer@example.com or ops-team+alerts@corp.example.net for access."),
            QStringLiteral("Fixed the bug in src/app/main.py and README.md; tests in tests/test_main.py pass."),
            QStringLiteral("Run `npm install` then visit https://github.com/org/repo/pull/42/files."),
            QStringLiteral("The regex ^https?://[^\\s]+$ matches URLs like https://a.io."),
            QStringLiteral("Version 1.2.3 of the package was released on 2024-01-05."),
            QStringLiteral("Check example.com and api.example.io/status for uptime."),
            QStringLiteral("Link in brackets [https://example.com/a_(b)] and quotes \"https://example.com/q\"."),
            QStringLiteral("ftp://files.example.com/pub/file.tar.gz is mirrored."),
            QStringLiteral("Edited config.yaml, package.json and index.ts."),
            QStringLiteral("The URL https://example.com/search?q=a+b&lang=en, then more text."),
            QStringLiteral("Wikipedia: https://en.wikipedia.org/wiki/Rust_(programming_language) explains it."),
            QStringLiteral("Use user.name and user.email in git config; see git-scm.com/docs."),
            QStringLiteral("Ping me at bob@localhost if it breaks."),
            QStringLiteral("An ellipsis... and a www. alone, or http:// alone."),
        };
    }

    // Gives one string per link so the results of both detectors can be compared as sets. Start
    // and length are UTF-16 offsets, which is how both QString and JavaScript strings count.
    static QString key(qsizetype start, qsizetype length, const QString& url)
    {
        return QStringLiteral("%1+%2 %3").arg(start).arg(length).arg(url);
    }

private slots:
    void matchesLinkifyIt()
    {
        const QString peers = TestSupport::peersDir();
        // The package is looked up under the peers directory, which becomes node's working
        // directory below so that require() resolves from its node_modules.
        QVERIFY2(QFile::exists(peers + QStringLiteral("/node_modules/linkify-it")), "run make npm-deps");
        // The script reads all of stdin as a JSON array of strings and prints, for each text, an
        // array of {i: start, e: end, u: url}. A text with no match gives an empty array, since
        // l.match returns null then.
        const QString script = QStringLiteral(
            "const L=require('linkify-it');const l=new L();let d='';process.stdin.on('data',c=>d+=c);"
            "process.stdin.on('end',()=>{const out=JSON.parse(d).map(t=>(l.match(t)||[]).map(m=>({i:m.index,e:m.lastIndex,u:m.url})));"
            "process.stdout.write(JSON.stringify(out));});");
        QProcess node;
        node.setWorkingDirectory(peers);
        node.start(QStringLiteral("node"), {QStringLiteral("-e"), script});
        QVERIFY(node.waitForStarted());
        node.write(QJsonDocument(QJsonArray::fromStringList(corpus())).toJson());
        // Closing stdin delivers the end event that makes the script print; without it node would
        // keep waiting for input until the 30-second timeout.
        node.closeWriteChannel();
        QVERIFY(node.waitForFinished(30000));
        // Output that is not a JSON array yields an empty array here, and the size check then
        // fails before theirs[i] is indexed.
        const QJsonArray theirs = QJsonDocument::fromJson(node.readAllStandardOutput()).array();
        QCOMPARE(theirs.size(), corpus().size());

        // Reviewed differences: words that only look like host names under a
        // country or less common domain (README.md, user.name) are file and
        // field names in agent text, so only common generic domains make a
        // bare host name a link here.
        const QSet<QString> reviewed = {
            QStringLiteral("linkify 37+9 http://README.md"),
            QStringLiteral("linkify 4+9 http://user.name"),
        };
        QStringList differences;
        const QStringList texts = corpus();
        for (int i = 0; i < texts.size(); ++i) {
            const QString& text = texts[i];
            QSet<QString> ours, other;
            for (const DetectedLink& l : detectLinks(text)) ours << key(l.start, l.length, l.url);
            for (const QJsonValue& v : theirs[i].toArray()) {
                const QJsonObject m = v.toObject();
                other << key(m[QStringLiteral("i")].toInt(), m[QStringLiteral("e")].toInt() - m[QStringLiteral("i")].toInt(),
                             m[QStringLiteral("u")].toString());
            }
            // Links that only this detector finds are labelled "ours", and links that only
            // linkify-it finds are labelled "linkify". A difference passes only if its labelled
            // key is in the reviewed set; all other differences are gathered, so one run reports
            // every mismatch together with its text.
            for (const QString& k : ours - other)
                if (!reviewed.contains(QStringLiteral("ours ") + k)) differences << QStringLiteral("ours %1  ⟨%2⟩").arg(k, text);
            for (const QString& k : other - ours)
                if (!reviewed.contains(QStringLiteral("linkify ") + k)) differences << QStringLiteral("linkify %1  ⟨%2⟩").arg(k, text);
        }
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(u'\n')));
    }

    // Texts built from pieces that meet at the detector's edges: schemes,
    // "www.", "@", generic domains, brackets, trailing punctuation, the
    // characters that end a host or an address, and non-ASCII letters.
    void agreesWithQuadraticDetector()
    {
        const QStringList pieces = {
            QStringLiteral("://"), QStringLiteral("http"), QStringLiteral("https://"), QStringLiteral("a+b.c-d"),
            QStringLiteral("1"), QStringLiteral("www."), QStringLiteral("WwW."), QStringLiteral("@"),
            QStringLiteral("."), QStringLiteral(".com"), QStringLiteral(".io"), QStringLiteral(".Info"),
            QStringLiteral(".comx"), QStringLiteral("a"), QStringLiteral("ex-ample"), QStringLiteral("/"),
            QStringLiteral("/p"), QStringLiteral("("), QStringLiteral(")"), QStringLiteral("["), QStringLiteral("]"),
            QStringLiteral("{"), QStringLiteral("}"), QStringLiteral(","), QStringLiteral(";"), QStringLiteral(":"),
            QStringLiteral("!"), QStringLiteral("?"), QStringLiteral("'"), QStringLiteral("*"), QStringLiteral("#"),
            QStringLiteral(" "), QStringLiteral("\n"), QStringLiteral("\u00a0"), QStringLiteral("\u2003"),
            QStringLiteral("<"), QStringLiteral("\""), QStringLiteral("`"), QStringLiteral("_"), QStringLiteral("%"),
            QStringLiteral("~"), QStringLiteral("$"), QStringLiteral("\\"), QStringLiteral("-"), QStringLiteral("+"),
            QStringLiteral("é"), QStringLiteral("ü.de"), QStringLiteral("٣"), QStringLiteral("x@y.org"),
            QStringLiteral("\U0001F600"), QStringLiteral("\x7f"), QStringLiteral("\t"), QStringLiteral("?q=1&r"),
        };
        QStringList texts = corpus();
        // A fixed seed makes the 40,000 texts the same on every run, so a failure reproduces.
        QRandomGenerator rng(31);
        for (int round = 0; round < 40000; ++round) {
            QString text;
            // Every tenth round (0, 10, 20, …) builds 1 to 59 pieces and the others 1 to 15, since
            // bounded's upper limit is exclusive.
            const int count = int(rng.bounded(1, round % 10 == 0 ? 60 : 16));
            for (int i = 0; i < count; ++i) text += pieces[rng.bounded(int(pieces.size()))];
            texts << text;
        }
        // Long runs: the 32-character scheme bound, the 64-character local
        // part, the 253-character walk over host labels.
        texts << QString(40, u'a') + QStringLiteral("://b") << QStringLiteral("x") + QString(31, u'a') + QStringLiteral("://b")
              << QString(70, u'a') + QStringLiteral("@b.org") << QString(300, u'a') + QStringLiteral(".com/x")
              << QStringLiteral("a.").repeated(140) + QStringLiteral("com/x") << QStringLiteral("(a.com.org:8/x))")
              << QStringLiteral("a.com://x") << QStringLiteral("www.a.b://c") << QStringLiteral("www.a@b.com");
        // std::as_const keeps the range-for from detaching the non-const list.
        for (const QString& text : std::as_const(texts)) {
            const QList<DetectedLink> ours = detectLinks(text);
            const QList<DetectedLink> reference = LinkDetectorReference::detectLinks(text);
            // The lists compare element by element using DetectedLink's equality, so order counts
            // too; the first text that differs fails the test with both results.
            if (ours != reference)
                QFAIL(qPrintable(QStringLiteral("⟨%1⟩\n  now:    %2\n  before: %3")
                                     .arg(text, describe(ours), describe(reference))));
        }
    }

    // Inputs on which every candidate used to scan to the end of its run, be
    // copied, or recount the brackets of the whole address.
    void longRunsStayLinear_data()
    {
        // Each row gives a unit, an optional tail, and the number of links the 160,000-character
        // text must yield.
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<int>("links");
        QTest::newRow("a://b repeated") << QStringLiteral("a://b") << QString() << 1;
        QTest::newRow("(www.ab repeated") << QStringLiteral("(www.ab") << QString() << 1;
        QTest::newRow("www. hosts without a second dot") << QStringLiteral("www.a/(") << QString() << 0;
        QTest::newRow("bare host and slash") << QStringLiteral("(a.com/") << QString() << 1;
        QTest::newRow("bare host after punctuation") << QStringLiteral("!a.io/") << QString() << 1;
        // With a tail, the unit appears once and the tail fills the rest: one link followed by
        // about 159,979 closing brackets.
        QTest::newRow("trailing brackets") << QStringLiteral("https://example.com/x") << QStringLiteral(")") << 1;
        QTest::newRow("trailing brackets and dots") << QStringLiteral("see a://b(c") << QStringLiteral(").") << 1;
    }
    void longRunsStayLinear()
    {
        QFETCH(QString, unit);
        QFETCH(QString, tail);
        QFETCH(int, links);
        constexpr qsizetype size = 160000;
        QString text;
        text.reserve(size);
        // Without a tail the unit is repeated; with one, the unit is written once and the tail is
        // repeated after it.
        if (tail.isEmpty()) {
            while (text.size() < size) text += unit;
        } else {
            text = unit;
            while (text.size() < size) text += tail;
        }
        text.truncate(size);
        detectLinks(QStringLiteral("https://warm.up www.warm.up a@b.io x.com/"));

        // The peak is reset first, so the VmHWM read after the call is the peak since just before
        // it.
        const bool peakKnown = resetPeakResident();
        const qint64 residentBefore = statusKb("VmRSS:");
        const qint64 t0 = threadCpuUs();
        const QList<DetectedLink> found = detectLinks(text);
        const qint64 spentUs = threadCpuUs() - t0;
        // Growth is that peak minus the resident size just before the call, both in KiB.
        const qint64 growthKb = statusKb("VmHWM:") - residentBefore;
        qInfo("%.1f ms, resident growth %lld KiB", spentUs / 1000.0, (long long)growthKb);
        QCOMPARE(found.size(), links);
        // 100,000 µs is 100 ms of this thread's CPU time, multiplied by slowdown.
        QVERIFY2(spentUs < 100000 * slowdown, qPrintable(QString::number(spentUs / 1000.0) + QStringLiteral(" ms")));
        // The text takes two bytes a character.
        const qint64 inputKb = size * qsizetype(sizeof(QChar)) / 1024;
        // The count and time checks have already run, so only the memory check is skipped when the
        // peak cannot be reset.
        if (!peakKnown) QSKIP("the resident high-water mark cannot be reset here");
        QVERIFY2(growthKb < 4 * inputKb, qPrintable(QStringLiteral("%1 KiB for %2 KiB of text").arg(growthKb).arg(inputKb)));
    }

    // Whether the cost stays linear is the link fuzzer's cost check, which
    // replays this run among its seeds; here the long line is only read whole.
    void longLinesAreReadWhole()
    {
        QString blob;
        // Cycles through six characters for 100,000 characters, "aB+/.@aB+/.@…", with no space
        // anywhere; no link may be found.
        for (int i = 0; i < 100000; ++i) blob += QStringLiteral("aB+/.@")[i % 6];
        QVERIFY(detectLinks(blob).isEmpty());
    }
};

// QTEST_MAIN supplies main(); the moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(TestLinkDetector)
#include "tst_linkdetector.moc"
