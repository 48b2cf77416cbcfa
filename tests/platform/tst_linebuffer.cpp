#include "platform/StreamingProcess.h"

#include <QtTest>

#include <ctime>
#include <limits>
#include <malloc.h>

namespace {

qint64 threadCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The lines a feed gives, the rest flushed at the end.
QStringList linesOf(const QList<QByteArray>& chunks)
{
    QStringList lines;
    LineBuffer buffer([&](const QString& line) { lines << line; });
    for (const QByteArray& c : chunks) buffer.append(c);
    buffer.flush();
    return lines;
}

} // namespace

class TestLineBuffer : public QObject {
    Q_OBJECT

private slots:
    // Whatever the reads are, the same lines come out.
    void lines_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("a, newline, b") << QByteArray("a\nb") << QStringList{"a", "b"};
        QTest::newRow("carriage return kept") << QByteArray("one\r\ntwo\r\n") << QStringList{"one\r", "two\r"};
        QTest::newRow("empty lines") << QByteArray("\n\nx\n") << QStringList{"", "", "x"};
        QTest::newRow("multi-byte characters") << QByteArray("caf\xc3\xa9 \xf0\x9f\x91\x8d\n\xe2\x9c\x89")
                                               << QStringList{"caf\u00e9 \U0001F44D", "\u2709"};
        QTest::newRow("invalid line dropped, next kept")
            << QByteArray("ok\n\xff\xfe bad\nnext\n") << QStringList{"ok", "next"};
        QTest::newRow("invalid rest dropped at flush") << QByteArray("ok\n\xc3") << QStringList{"ok"};
        QTest::newRow("nothing") << QByteArray() << QStringList{};
    }
    void lines()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QStringList, expected);
        QCOMPARE(linesOf({stream}), expected);
        for (const qsizetype size : {1, 2, 3, 7}) {
            QList<QByteArray> reads;
            for (qsizetype at = 0; at < stream.size(); at += size) reads << stream.mid(at, size);
            QCOMPARE(linesOf(reads), expected);
        }
    }

    // With a bound, a longer line is never handed on nor held: the bound is
    // told once, and nothing after it counts, whatever the reads are.
    void bound_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("tooLong");
        QTest::newRow("lines at the bound") << QByteArray("abcd\nef\ngh") << QStringList{"abcd", "ef", "gh"} << false;
        QTest::newRow("one byte past it") << QByteArray("abcde\nf\n") << QStringList{} << true;
        QTest::newRow("lines before it kept, none after")
            << QByteArray("ab\ncd\nefghi\nj\n") << QStringList{"ab", "cd"} << true;
        QTest::newRow("a rest without line feed past it") << QByteArray("ab\ncdefg") << QStringList{"ab"} << true;
        QTest::newRow("carriage return counts") << QByteArray("abcd\r\n") << QStringList{} << true;
    }
    void bound()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QStringList, expected);
        QFETCH(bool, tooLong);
        for (const qsizetype size : {qsizetype(1), qsizetype(2), qsizetype(3), stream.size()}) {
            QStringList lines;
            int told = 0;
            LineBuffer buffer([&](const QString& line) { lines << line; }, 4, [&] { ++told; });
            for (qsizetype at = 0; at < stream.size(); at += size) buffer.append(stream.mid(at, size));
            buffer.flush();
            buffer.append("ok\n");
            QCOMPARE(lines, tooLong ? expected : expected + QStringList{"ok"});
            QCOMPARE(told, tooLong ? 1 : 0);
        }
    }

    // One 64 MiB line in 64 KiB reads costs about what appending the reads
    // to a plain buffer and decoding it once does; searching the whole held
    // line on every read would scan 32 GiB. CPU time of this thread, the
    // best of two after a first run, so that a loaded machine does not count.
    void longLineInLargeReadsIsLinear()
    {
        constexpr qsizetype size = qsizetype(64) << 20;
        const QByteArray read(64 << 10, 'x');
        const auto viaLineBuffer = [&] {
            qsizetype delivered = 0;
            int count = 0;
            LineBuffer buffer([&](const QString& line) {
                delivered = line.size();
                ++count;
            });
            const qint64 start = threadCpuNs();
            for (qsizetype i = 0; i < size; i += read.size()) buffer.append(read);
            buffer.append("\n");
            const qint64 ns = threadCpuNs() - start;
            return count == 1 && delivered == size ? ns : qint64(-1);
        };
        const auto plain = [&] {
            QByteArray all;
            const qint64 start = threadCpuNs();
            for (qsizetype i = 0; i < size; i += read.size()) all.append(read);
            all.append('\n');
            QString line;
            const bool ok = LineBuffer::decodeStrict(all.first(size), &line);
            const qint64 ns = threadCpuNs() - start;
            return ok && line.size() == size ? ns : qint64(-1);
        };
#if !defined(__SANITIZE_ADDRESS__)
        // Fresh pages cost much on some virtual machines and would drown
        // what is measured: freed memory stays in the heap, so that the runs
        // after a first one reuse pages already touched.
        ::mallopt(M_MMAP_MAX, 0);
        ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
        QVERIFY(viaLineBuffer() >= 0 && plain() >= 0);
        qint64 withBuffer = std::numeric_limits<qint64>::max();
        qint64 alone = withBuffer;
        for (int i = 0; i < 2; ++i) {
            const qint64 b = viaLineBuffer();
            const qint64 p = plain();
            QVERIFY(b >= 0 && p >= 0);
            withBuffer = std::min(withBuffer, b);
            alone = std::min(alone, p);
        }
        qInfo("line buffer %.1f ms, plain appends %.1f ms", withBuffer / 1e6, alone / 1e6);
        QVERIFY2(withBuffer < alone * 3 / 2 + 100'000'000,
                 qPrintable(QStringLiteral("line buffer %1 ms, plain appends %2 ms").arg(withBuffer / 1e6).arg(alone / 1e6)));
    }
};

QTEST_GUILESS_MAIN(TestLineBuffer)
#include "tst_linebuffer.moc"
