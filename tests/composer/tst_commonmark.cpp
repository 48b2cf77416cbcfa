// The inline Markdown subset against the one-line examples the CommonMark
// project publishes (npm "commonmark-spec") for emphasis, code spans,
// backslash escapes and links.

#include "common/TestSupport.h"

#include "composer/InlineMarkdown.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace {

// One spec example: its running number in file order across all sections, the "## " heading it
// sits under, and the Markdown input and expected HTML, each line ending in a newline.
struct Example {
    int number = 0;
    QString section;
    QString markdown;
    QString html;
};

// Returns an empty list when the file cannot be opened, which examples() reports as a failure
// naming the path.
QList<Example> loadExamples(const QString& path)
{
    QList<Example> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    // An example opens with a line of 32 backquotes followed by " example" and ends at the next
    // line starting with 32 backquotes.
    const QString fence = QString(32, u'`');
    QString section;
    int number = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Heading lines are checked before the fence test, so each example takes the most recent
        // "## " heading as its section.
        if (lines[i].startsWith(QStringLiteral("## "))) section = lines[i].mid(3).trimmed();
        if (!lines[i].startsWith(fence + QStringLiteral(" example"))) continue;
        // Every example is counted, including ones filtered out later, so numbers stay positional
        // and the reviewed set can refer to them.
        ++number;
        QString md, html;
        bool inHtml = false;
        // This loop advances the shared index; it stops on the closing fence, and the outer ++i
        // then steps past it.
        for (++i; i < lines.size() && !lines[i].startsWith(fence); ++i) {
            // Only the first line that is exactly "." separates Markdown from HTML; later "."
            // lines are kept as HTML.
            if (!inHtml && lines[i] == u'.') {
                inHtml = true;
                continue;
            }
            (inHtml ? html : md) += lines[i] + u'\n';
        }
        // The spec text marks tabs with arrows, so both sides get real tab characters back.
        md.replace(QStringLiteral("→"), QStringLiteral("\t"));
        html.replace(QStringLiteral("→"), QStringLiteral("\t"));
        out.append({number, section, md, html});
    }
    return out;
}

// Expected runs as one string of characters and one of flags per character.
bool htmlToFlags(QString html, QString* text, QString* flags)
{
    // Only a single paragraph is accepted; when the HTML is anything else this returns false and
    // the caller skips the example without counting it.
    html = html.trimmed();
    if (!html.startsWith(QStringLiteral("<p>")) || !html.endsWith(QStringLiteral("</p>"))) return false;
    // Strips three characters for "<p>" and four for "</p>"; for example, "<p>a</p>" (size 8)
    // gives mid(3, 1) = "a".
    html = html.mid(3, html.size() - 7);
    // These are nesting depths, not booleans: an opening tag adds 1 and a closing one subtracts 1,
    // so a character is flagged while its depth is above zero.
    int em = 0, strong = 0, code = 0;
    // \G together with AnchorAtOffsetMatchOption forces the tag to start exactly at i instead of
    // anywhere later.
    static const QRegularExpression tag(QStringLiteral("\\G<(/?)([a-z]+)[^>]*>"));
    for (qsizetype i = 0; i < html.size();) {
        if (html[i] == u'<') {
            const auto m = tag.match(html, i, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
            // A "<" that does not begin a well-formed tag makes the whole example unusable.
            if (!m.hasMatch()) return false;
            const int d = m.captured(1).isEmpty() ? 1 : -1;
            const QString name = m.captured(2);
            if (name == u"em") em += d;
            else if (name == u"strong") strong += d;
            else if (name == u"code") code += d;
            else if (name != u"a" && name != u"del") return false;
            i = m.capturedEnd();
            continue;
        }
        QChar c = html[i];
        qsizetype len = 1;
        if (c == u'&') {
            // Only these four entities are decoded; any other "&" stays a literal character of
            // length 1.
            for (const auto& [ent, ch] : {std::pair{"&lt;", u'<'}, {"&gt;", u'>'}, {"&amp;", u'&'}, {"&quot;", u'"'}}) {
                if (QStringView(html).mid(i).startsWith(QLatin1String(ent))) {
                    c = QChar(ch);
                    len = qsizetype(strlen(ent));
                }
            }
        }
        *text += c;
        *flags += QString(code ? u'c' : u'.') + (strong ? u's' : u'.') + (em ? u'e' : u'.');
        // An entity consumes its full length, for example 4 for "&lt;", while adding one character
        // and one triple of flags.
        i += len;
    }
    return true;
}

} // namespace

// Checks parseInlineMarkdown against spec examples by comparing flattened characters and
// per-character code/strong/emphasis flags.
class TestCommonMark : public QObject {
    Q_OBJECT
private slots:
    void examples()
    {
        const QString path = TestSupport::peersDir() + QStringLiteral("/node_modules/commonmark-spec/spec.txt");
        const QList<Example> all = loadExamples(path);
        // An empty list means the spec file is missing or unreadable; the message names the path
        // and the command that installs it.
        QVERIFY2(!all.isEmpty(), qPrintable(path + QStringLiteral(" (run make npm-deps)")));
        const QSet<QString> sections = {QStringLiteral("Backslash escapes"), QStringLiteral("Code spans"),
                                        QStringLiteral("Emphasis and strong emphasis"), QStringLiteral("Links")};
        // Reviewed differences: raw inline HTML stays literal text here (a
        // message shows exactly what the agent wrote), so a tag that swallows
        // a delimiter or a backquote in CommonMark does not here.
        // (Examples with entity references are left out above: they are not
        // decoded.)
        const QSet<int> reviewed = {344, 476, 477};
        // Matches named and numeric entity references such as "&amp;" or "&#35;", whose examples
        // are skipped.
        static const QRegularExpression entity(QStringLiteral("&[#A-Za-z0-9]+;"));
        int checked = 0;
        QStringList failures;
        for (const Example& ex : all) {
            if (!sections.contains(ex.section)) continue;
            QString md = ex.markdown;
            // The trailing newline added by the loader is dropped first, so only genuinely
            // multi-line inputs are skipped as such.
            if (md.endsWith(u'\n')) md.chop(1);
            if (md.contains(u'\n') || md.contains(entity) || md.contains(QStringLiteral("!["))) continue;
            QString text, flags;
            if (!htmlToFlags(ex.html, &text, &flags)) continue;
            ++checked;
            QString gotText, gotFlags;
            // The parser sees trimmed input, and its runs are flattened into the same text and
            // three-flag encoding that htmlToFlags produces.
            for (const InlineRun& r : parseInlineMarkdown(md.trimmed())) {
                gotText += r.text;
                for (qsizetype k = 0; k < r.text.size(); ++k)
                    gotFlags += QString(r.code ? u'c' : u'.') + (r.strong ? u's' : u'.') + (r.emphasis ? u'e' : u'.');
            }
            // Mismatches are collected instead of failing at once, so a single run reports every
            // differing example.
            if ((gotText != text || gotFlags != flags) && !reviewed.contains(ex.number))
                failures << QStringLiteral("%1: ⟨%2⟩ want ⟨%3⟩ %4 got ⟨%5⟩ %6")
                                .arg(ex.number).arg(md, text, flags, gotText, gotFlags);
        }
        qInfo("checked %d one-line examples", checked);
        // Guards against the filters silently discarding most examples and leaving the comparison
        // almost empty.
        QVERIFY(checked > 150);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }
};

QTEST_MAIN(TestCommonMark)
#include "tst_commonmark.moc"
