// An assistant message of 10,000 characters streamed in 20-byte chunks into
// one message text view: every chunk rebuilds the content, lays it out at the
// view's width and paints it. Prints the 95th-percentile time per chunk
// against one 60 Hz frame. Run under a display (Xvfb is fine).
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "transcript/MessageTextView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {

// Prose with headings, emphasis, an inline-code pill about every 80
// characters and a web address every few lines.
QString makeMessage(int chars)
{
    QRandomGenerator rng(7);
    static const QStringList words = {QStringLiteral("the"),     QStringLiteral("parser"), QStringLiteral("module"),
                                      QStringLiteral("returns"), QStringLiteral("a"),      QStringLiteral("value"),
                                      QStringLiteral("when"),    QStringLiteral("*each*"), QStringLiteral("**call**"),
                                      QStringLiteral("changes"), QStringLiteral("state"),  QStringLiteral("and")};
    QString out;
    int line = 0, sinceCode = 0;
    while (out.size() < chars) {
        if (line % 10 == 0) out += QStringLiteral("## Step %1\n").arg(line / 10 + 1);
        QString l;
        while (l.size() < 90) {
            if (sinceCode >= 80) {
                l += QStringLiteral("`make check-%1` ").arg(rng.bounded(100));
                sinceCode = 0;
            }
            const QString w = words[rng.bounded(int(words.size()))] + u' ';
            l += w;
            sinceCode += int(w.size());
        }
        if (line % 4 == 2) l += QStringLiteral("see https://docs.example.com/page/%1 ").arg(line);
        out += l.trimmed() + u'\n';
        ++line;
    }
    return out.left(chars);
}

double percentile(QList<double> v, double p)
{
    if (v.isEmpty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min<qsizetype>(v.size() - 1, qsizetype(p * (v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    UserDefaults defaults(dir.path() + QStringLiteral("/defaults.ini"));
    AppearanceManager appearance(defaults);
    AppearanceManager::setShared(&appearance);

    const QString message = makeMessage(10000);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(11 * 72.0 / 96.0);

    QWidget window;
    window.resize(760, 900);
    window.show();
    app.processEvents();

    // The stream is played a few times into fresh views: the per-chunk best
    // of the passes takes out what other programs on a busy machine add.
    const int passes = qEnvironmentVariableIntValue("MTV_PASSES") > 0 ? qEnvironmentVariableIntValue("MTV_PASSES") : 3;
    const int width = 700;
    const QByteArray utf8 = message.toUtf8();
    QList<double> best, firstPass, rebuildFirst;
    int builds = 0;
    for (int pass = 0; pass < passes; ++pass) {
        auto* view = new MessageTextView(QString(), font, appearance.darkText, 0, true, &window);
        view->setGeometry(20, 20, width, view->heightForWidth(width));
        view->show();
        app.processEvents();
        QElapsedTimer t;
        int i = 0;
        for (qsizetype end = 20; end < utf8.size() + 20; end += 20, ++i) {
            const QString prefix = QString::fromUtf8(utf8.left(end));
            t.start();
            view->updateContent(prefix, font, appearance.darkText, 0, true);
            const double rebuilt = t.nsecsElapsed() / 1e6;
            view->resize(width, view->heightForWidth(width));
            view->viewport()->repaint();
            const double chunk = t.nsecsElapsed() / 1e6;
            if (pass == 0) {
                firstPass << chunk;
                rebuildFirst << rebuilt;
                best << chunk;
            } else {
                best[i] = std::min(best[i], chunk);
            }
            app.processEvents();
        }
        builds = view->buildCount();
        delete view;
    }
    AppearanceManager::setShared(nullptr);
    const double p95 = percentile(best, 0.95);
    std::printf("message: %lld characters, %lld chunks of 20 bytes, %d builds per pass, %d passes\n",
                static_cast<long long>(message.size()), static_cast<long long>(best.size()), builds, passes);
    std::printf("first pass: rebuild p95 %.3f ms; chunk (rebuild, layout, paint) p50 %.3f ms, p95 %.3f ms\n",
                percentile(rebuildFirst, 0.95), percentile(firstPass, 0.5), percentile(firstPass, 0.95));
    std::printf("best of passes: chunk (rebuild, layout, paint) p50 %.3f ms, p95 %.3f ms\n", percentile(best, 0.5), p95);
    std::printf("ratio: %.3f (ours / 16.7 ms frame, p95 of the best of passes), goal at most 0.5\n", p95 / 16.7);
    std::printf("ratio first pass: %.3f (ours / 16.7 ms frame)\n", percentile(firstPass, 0.95) / 16.7);
    return 0;
}
