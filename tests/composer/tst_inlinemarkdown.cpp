// Inline Markdown on the shapes of text that used to make it read the rest
// of a line again and again: time and memory stay in proportion to the line.

#include "composer/InlineMarkdown.h"

#include <QTest>

#include <atomic>
#include <ctime>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANTA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANTA_ASAN 1
#endif
#endif

#ifdef CORVANTA_ASAN
// From the sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

// Heap bytes in use by this thread's allocations while a measurement runs,
// and the most there were at once. Qt's strings allocate with malloc, so the
// count is taken below operator new.
namespace heap {

thread_local bool measuring = false;
thread_local long long current = 0;
thread_local long long peak = 0;

void added(long long bytes)
{
    if (!measuring) return;
    current += bytes;
    peak = std::max(peak, current);
}

void removed(long long bytes)
{
    if (measuring) current -= bytes;
}

#ifdef CORVANTA_ASAN
void onMalloc(const volatile void*, size_t size) { added((long long)size); }
void onFree(const volatile void* p) { removed((long long)__sanitizer_get_allocated_size(p)); }
// Each call adds a pair of hooks: install them once.
void install() { static const int once = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); (void)once; }
#else
void install() {}
#endif

// The peak of heap in use during `fn`, above what was in use before it.
template <class Fn>
long long peakDuring(Fn fn)
{
    install();
    current = peak = 0;
    measuring = true;
    fn();
    measuring = false;
    return peak;
}

} // namespace heap

#ifndef CORVANTA_ASAN
// glibc's allocator, wrapped so the meter sees every block of this process.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size)
{
    void* p = __libc_malloc(size);
    if (p) heap::added((long long)malloc_usable_size(p));
    return p;
}

void* calloc(size_t count, size_t size)
{
    void* p = __libc_calloc(count, size);
    if (p) heap::added((long long)malloc_usable_size(p));
    return p;
}

void* realloc(void* old, size_t size)
{
    const long long before = old ? (long long)malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, size);
    if (p || size == 0) heap::removed(before);
    if (p) heap::added((long long)malloc_usable_size(p));
    return p;
}

void free(void* p)
{
    if (p) heap::removed((long long)malloc_usable_size(p));
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size)
{
    void* p = __libc_memalign(alignment, size);
    if (p) heap::added((long long)malloc_usable_size(p));
    return p;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size)
{
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace {

// The instrumented, unoptimised build runs several times slower.
#ifdef CORVANTA_ASAN
constexpr long long slowdown = 10;
#else
constexpr long long slowdown = 1;
#endif

long long threadCpuNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (long long)ts.tv_sec * 1'000'000'000 + ts.tv_nsec;
}

QString repeated(const QString& unit, qsizetype size)
{
    QString out;
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    return out;
}

// Runs as flags and text: "se⟨a⟩" is strong emphasised "a", "c⟨x⟩" code.
QString describe(const QList<InlineRun>& runs)
{
    QString out;
    for (const InlineRun& r : runs)
        out += QStringLiteral("%1%2%3⟨%4⟩").arg(r.code ? "c" : "", r.strong ? "s" : "", r.emphasis ? "e" : "", r.text);
    return out;
}

} // namespace

class TestInlineMarkdown : public QObject {
    Q_OBJECT
private slots:
    // Link tails, code span closers and autolinks are found without reading
    // the line again; these lines ask the same question twice or from
    // inside an earlier answer.
    void runs_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("runs");
        const QString broken(QChar(0xD800));
        QTest::newRow("closed and unclosed tails in one stretch") << QStringLiteral("[a](b(c)d) [e](f") << QStringLiteral("⟨a [e](f⟩");
        QTest::newRow("tail inside an unclosed tail") << QStringLiteral("[a]([b](c) [d](e)") << QStringLiteral("⟨[a](b d⟩");
        QTest::newRow("titles in parentheses") << QStringLiteral("[a](b (c(d)) [e](f (g) )") << QStringLiteral("⟨a e⟩");
        QTest::newRow("title closing a later one") << QStringLiteral("[a](b (c [d](e (f) )") << QStringLiteral("⟨a⟩");
        QTest::newRow("unclosed quoted title") << QStringLiteral("[a](b \"c) [d](e \"f\")") << QStringLiteral("⟨[a](b \"c) d⟩");
        QTest::newRow("destination in angle brackets") << QStringLiteral("[a](<b c>) [d](<e") << QStringLiteral("⟨a [d](<e⟩");
        QTest::newRow("destination after white space") << QStringLiteral("[a]( b ) [c](  d(e) f)")
                                                        << QStringLiteral("⟨a [c](  d(e) f)⟩");
        QTest::newRow("escaped parentheses") << QStringLiteral("[a](b\\)c) [d](\\(e)") << QStringLiteral("⟨a d⟩");
        QTest::newRow("brackets before a link stay") << QStringLiteral("[a [b](c) d](e)") << QStringLiteral("⟨[a b d](e)⟩");
        QTest::newRow("emphasis around a link") << QStringLiteral("*a [b *c*](d) e*") << QStringLiteral("e⟨a b c e⟩");
        QTest::newRow("closer inside a label") << QStringLiteral("[x *y](z) w*") << QStringLiteral("⟨x *y w*⟩");
        QTest::newRow("emphasis across a bracket") << QStringLiteral("*a [b* c]") << QStringLiteral("e⟨a [b⟩⟨ c]⟩");
        QTest::newRow("code span over a link") << QStringLiteral("`[a](`b)") << QStringLiteral("c⟨[a](⟩⟨b)⟩");
        QTest::newRow("escaped backquote") << QStringLiteral("\\``a``") << QStringLiteral("⟨``a``⟩");
        QTest::newRow("escaped backquote, then spans") << QStringLiteral("\\```a`` ``a") << QStringLiteral("⟨`⟩c⟨a⟩⟨ ``a⟩");
        QTest::newRow("strong inside emphasis") << QStringLiteral("***a** b*") << QStringLiteral("se⟨a⟩e⟨ b⟩");
        QTest::newRow("underscores inside words") << QStringLiteral("_a_b_ __c__d") << QStringLiteral("e⟨a_b⟩⟨ __c__d⟩");
        QTest::newRow("tildes") << QStringLiteral("~~a~ b~~ ~c~") << QStringLiteral("⟨a~ b c⟩");
        // A broken surrogate after "<" has always kept autolinks as typed.
        QTest::newRow("broken surrogate after autolinks") << QStringLiteral("<http://a> <b@c.d> ") + broken
                                                          << QStringLiteral("⟨<http://a> <b@c.d> ") + broken + QStringLiteral("⟩");
        QTest::newRow("broken surrogate before an autolink") << broken + QStringLiteral(" <http://a>")
                                                             << QStringLiteral("⟨") + broken + QStringLiteral(" http://a⟩");
    }
    void runs()
    {
        QFETCH(QString, line);
        QFETCH(QString, runs);
        QCOMPARE(describe(parseInlineMarkdown(line)), runs);
    }

    void linearOnHostileShapes_data()
    {
        QTest::addColumn<QString>("line");
        constexpr qsizetype size = 160'000;
        // Each "]" read the rest of the line for a link tail.
        QTest::newRow("unclosed link tails") << repeated(QStringLiteral("[a]("), size);
        QTest::newRow("unclosed titles in parentheses") << repeated(QStringLiteral("[a](b ("), size);
        QTest::newRow("link tails after open brackets")
            << repeated(QStringLiteral("["), size / 2) + repeated(QStringLiteral("[a](b)"), size / 2);
        // Each "<" ran two regular expressions that checked the rest of the line.
        QTest::newRow("unclosed autolinks") << repeated(QStringLiteral("<a:"), size);
        QTest::newRow("unclosed e-mail autolinks") << repeated(QStringLiteral("<a@b"), size);
        // Each closer walked back over every closer already used up.
        QTest::newRow("closers of one long opener")
            << repeated(QStringLiteral("*"), size / 2) + repeated(QStringLiteral("a* "), size / 2);
        // Each match marked every piece of text between its two delimiters.
        QTest::newRow("emphasis around many pieces")
            << repeated(QStringLiteral("*"), 50'000) + QStringLiteral("b") + repeated(QStringLiteral(" _"), 60'000) +
                   QStringLiteral("a") + repeated(QStringLiteral("*"), 50'000);
        QTest::newRow("openers that never close") << repeated(QStringLiteral("*a_"), size);
        // Each backquote after an escaped one read to the end for a run of its length.
        QTest::newRow("escaped backquotes before runs") << repeated(QStringLiteral("\\``"), size);
        // Each "[" took two pieces of text and a bracket record.
        QTest::newRow("image openers") << repeated(QStringLiteral("!["), size);
        QTest::newRow("open brackets") << repeated(QStringLiteral("["), size);
    }
    void linearOnHostileShapes()
    {
        QFETCH(QString, line);
        QList<InlineRun> runs;
        long long best = LLONG_MAX;
        for (int i = 0; i < 2; ++i) {
            const long long t0 = threadCpuNanos();
            runs = parseInlineMarkdown(line);
            best = std::min(best, threadCpuNanos() - t0);
        }
        QVERIFY(!runs.isEmpty());
        runs.clear();
        const long long peak = heap::peakDuring([&] { runs = parseInlineMarkdown(line); });
        const long long input = line.size() * qsizetype(sizeof(QChar));
        qInfo("%lld ms CPU, peak heap %.2f x the line", best / 1'000'000, double(peak) / double(input));
        QVERIFY2(best < slowdown * 100'000'000, qPrintable(QStringLiteral("%1 ms").arg(best / 1'000'000)));
        QVERIFY2(peak < 4 * input, qPrintable(QStringLiteral("%1 bytes for a line of %2").arg(peak).arg(input)));
    }
};

QTEST_GUILESS_MAIN(TestInlineMarkdown)
#include "tst_inlinemarkdown.moc"
