// Building a streamed assistant message again after every 20-byte chunk: the
// message holds headings, inline code every 80 characters, 20 web addresses,
// 3 chips, 2 stacks of cached pictures and one 20 KB base64 line. Prints the
// 95th-percentile build time against one 60 Hz frame, for 10,000 and 50,000
// characters of prose (the base64 line comes on top).
#include "composer/DropImageCache.h"
#include "composer/InlineImageStack.h"
#include "composer/RichMessageText.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>

namespace {

// Seeds its own generator with 42, so the same length and pictures always give the same text;
// `pictures` must hold at least three paths.
QString makeMessage(int proseChars, const QStringList& pictures)
{
    QRandomGenerator rng(42);
    static const QStringList words = {QStringLiteral("the"),    QStringLiteral("parser"), QStringLiteral("module"),
                                      QStringLiteral("returns"), QStringLiteral("a"),      QStringLiteral("value"),
                                      QStringLiteral("when"),    QStringLiteral("*each*"), QStringLiteral("**call**"),
                                      QStringLiteral("changes"), QStringLiteral("state"),  QStringLiteral("and")};
    const QStringList specials = {
        QStringLiteral("https://www.figma.com/file/AbC123/Composer"),
        QStringLiteral("https://github.com/corvanta/app/pull/7"),
        QStringLiteral("https://github.com/corvanta/app/issues/15"),
        pictures[0] + u' ' + pictures[1],
        pictures[2],
    };
    QString base64;
    // 15,360 random bytes make 15,360 / 3 * 4 = 20,480 Base64 characters, which is the 20 KB line.
    QByteArray raw(15360, '\0');
    for (char& c : raw) c = char(rng.bounded(256));
    base64 = QString::fromLatin1(raw.toBase64());

    QString out;
    int sinceCode = 0, links = 0, line = 0;
    int nextSpecial = 0;
    while (out.size() - (line > 20 ? base64.size() + 1 : 0) < proseChars) {
        if (line % 12 == 0) out += QStringLiteral("## Section %1\n").arg(line / 12 + 1);
        QString l;
        while (l.size() < 100) {
            if (sinceCode >= 80) {
                l += QStringLiteral("`value_%1()` ").arg(rng.bounded(100));
                sinceCode = 0;
            }
            const QString w = words[rng.bounded(int(words.size()))] + u' ';
            l += w;
            sinceCode += int(w.size());
        }
        if (links < 20 && line % 3 == 1) l += QStringLiteral("see https://docs.example.com/page/%1 ").arg(links++);
        if (nextSpecial < specials.size() && line % 7 == 3) l += specials[nextSpecial++] + u' ';
        out += l.trimmed() + u'\n';
        if (line == 20) out += base64 + u'\n';
        ++line;
    }
    return out;
}

// Rounds to the nearest index: with 100 values and p = 0.95, 94.05 + 0.5 gives index 94.
double percentile(QList<double> v, double p)
{
    if (v.isEmpty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min<qsizetype>(v.size() - 1, qsizetype(p * (v.size() - 1) + 0.5))];
}

void run(int proseChars, const QStringList& pictures, double goal)
{
    QStringList shown = pictures;
    // The suffix makes the paths name files that do not exist, so the messages carry no stacks of
    // cached pictures.
    if (qEnvironmentVariableIsSet("RICH_BENCH_NO_STACKS"))
        for (QString& p : shown) p += QStringLiteral(".missing.png");
    const QString message = makeMessage(proseChars, shown);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // 11 pixels at 96 dots per inch is 11 * 72 / 96 = 8.25 points.
    font.setPointSizeF(11 * 72.0 / 96.0);
    QList<double> build, buildAndLayout;
    QElapsedTimer t;
    // The prefixes grow by 20 characters each time; `left` clamps, so the last prefix is the whole
    // message. For example, 10,030 characters give prefixes up to 10,040 and 502 builds.
    for (qsizetype end = 20; end < message.size() + 20; end += 20) {
        const QString prefix = message.left(end);
        t.start();
        auto doc = makeAttributedDraft(prefix, font, QColor(0xEE, 0xEE, 0xEE), true);
        // The timer keeps running, so each layout time below also includes its build.
        build << t.nsecsElapsed() / 1e6;
        // What a view adds: laying the whole message out at its width.
        doc->setTextWidth(700);
        doc->documentLayout()->documentSize();
        buildAndLayout << t.nsecsElapsed() / 1e6;
    }
    if (qEnvironmentVariableIsSet("RICH_BENCH_TRACE"))
        for (int i = 0; i < build.size(); i += 25) std::printf("%d %.2f\n", (i + 1) * 20, build[i]);
    const double p95 = percentile(build, 0.95);
    std::printf("message: %lld characters (%d of prose), %lld builds\n", static_cast<long long>(message.size()),
                proseChars, static_cast<long long>(build.size()));
    std::printf("build p95: %.3f ms\n", p95);
    std::printf("build p50: %.3f ms\n", percentile(build, 0.5));
    std::printf("build and layout p95: %.3f ms\n", percentile(buildAndLayout, 0.95));
    // 16.7 ms is one frame at 60 Hz.
    std::printf("ratio: %.3f (ours / 16.7 ms frame), goal %s %.2f\n", p95 / 16.7, goal < 1 ? "at most" : "under", goal);
}

} // namespace

int main(int argc, char** argv)
{
    // Fonts, images and text layout need a GUI application object.
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    QStringList pictures;
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        const QString path = dir.path() + u'/' + QLatin1String(name);
        // Three 1200 by 900 pictures filled with hues 0, 100 and 200, saved so the cache has files
        // to load.
        QImage img(1200, 900, QImage::Format_RGB32);
        img.fill(QColor::fromHsv(int(pictures.size()) * 100, 200, 220));
        img.save(path);
        pictures << path;
    }
    DropImageCache::shared().preloadImages(pictures);  // stacks of cached pictures

    {
        // One stack of three cached pictures, composed again and again.
        const auto preloaded = DropImageCache::shared().preloadImages(pictures);
        QList<double> times;
        QElapsedTimer t;
        // The same three pictures are composed 300 times, and each composition is timed on its
        // own.
        for (int i = 0; i < 300; ++i) {
            t.start();
            composeInlineImageStack(preloaded, {3, -4, 6});
            times << t.nsecsElapsed() / 1e6;
        }
        std::printf("stack of 3 p50: %.3f ms, p95: %.3f ms\n", percentile(times, 0.5), percentile(times, 0.95));
    }
    // An argument runs one size only (for profiling).
    const int only = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 0;
    if (only == 0 || only == 10000) run(10000, pictures, 0.25);
    if (only == 0 || only == 50000) run(50000, pictures, 1.0);
    // Any other size runs alone against the goal of one whole frame.
    if (only != 0 && only != 10000 && only != 50000) run(only, pictures, 1.0);
    return 0;
}
