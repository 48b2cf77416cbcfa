// The link detector against the linkify-it npm package over agent-like text.

#include "common/TestSupport.h"

#include "composer/LinkDetector.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

class TestLinkDetector : public QObject {
    Q_OBJECT

    static QStringList corpus()
    {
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

    static QString key(qsizetype start, qsizetype length, const QString& url)
    {
        return QStringLiteral("%1+%2 %3").arg(start).arg(length).arg(url);
    }

private slots:
    void matchesLinkifyIt()
    {
        const QString peers = TestSupport::peersDir();
        QVERIFY2(QFile::exists(peers + QStringLiteral("/node_modules/linkify-it")), "run make npm-deps");
        const QString script = QStringLiteral(
            "const L=require('linkify-it');const l=new L();let d='';process.stdin.on('data',c=>d+=c);"
            "process.stdin.on('end',()=>{const out=JSON.parse(d).map(t=>(l.match(t)||[]).map(m=>({i:m.index,e:m.lastIndex,u:m.url})));"
            "process.stdout.write(JSON.stringify(out));});");
        QProcess node;
        node.setWorkingDirectory(peers);
        node.start(QStringLiteral("node"), {QStringLiteral("-e"), script});
        QVERIFY(node.waitForStarted());
        node.write(QJsonDocument(QJsonArray::fromStringList(corpus())).toJson());
        node.closeWriteChannel();
        QVERIFY(node.waitForFinished(30000));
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
            for (const QString& k : ours - other)
                if (!reviewed.contains(QStringLiteral("ours ") + k)) differences << QStringLiteral("ours %1  ⟨%2⟩").arg(k, text);
            for (const QString& k : other - ours)
                if (!reviewed.contains(QStringLiteral("linkify ") + k)) differences << QStringLiteral("linkify %1  ⟨%2⟩").arg(k, text);
        }
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(u'\n')));
    }

    void longLinesStayLinear()
    {
        QString blob;
        for (int i = 0; i < 100000; ++i) blob += QStringLiteral("aB+/.@")[i % 6];
        QElapsedTimer t;
        t.start();
        detectLinks(blob);
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    }
};

QTEST_MAIN(TestLinkDetector)
#include "tst_linkdetector.moc"
