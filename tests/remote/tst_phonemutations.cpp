#include "remote/ClientFrame.h"
#include "remote/ServerFrame.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <random>

#include "remote/PhoneFrameSamples.h"

// Mutated messages from the golden set must each decode or be refused, with
// no crash (the sanitizer build watches), and what decodes must write back
// to a text that decodes to the same value.
class TestPhoneMutations : public QObject {
    Q_OBJECT

    std::mt19937_64 m_rng{0xC0FFEE};
    QList<QByteArray> m_golden;
    int m_decoded = 0;
    int m_refused = 0;

    // Mostly shallow; some around the JSON reader's nesting limit (1024) and
    // far beyond it, which cost the most to refuse.
    static constexpr int depths[] = {1, 2, 16, 64, 200, 1, 2, 16, 64, 200, 1000, 1100, 5000};

    quint64 below(quint64 n) { return n ? m_rng() % n : 0; }

    QList<QByteArray> m_bigStrings; // JSON strings of 16 KiB and more, made once

    QByteArray bigString() { return m_bigStrings[qsizetype(below(m_bigStrings.size()))]; }

    void makeBigStrings()
    {
        static const char* pieces[] = {"a", "é", "🎉", "\\n", "\\\"", "\\u0000", "\\ud800", "/", " "};
        for (int n = 0; n < 8; ++n) {
            QByteArray s;
            while (s.size() < 16384) s += pieces[below(std::size(pieces))];
            m_bigStrings << '"' + s + '"';
        }
    }

    QByteArray replacementValue()
    {
        static const char* values[] = {"null", "true", "false", "0", "-1", "1.5", "\"\"", "\"x\"", "[]", "{}",
                                       "[null]", "[1,\"a\"]", "{\"t\":\"pair\"}", "1e400", "-1e400",
                                       "123456789012345678901234567890", "9223372036854775808",
                                       "-9223372036854775809", "1e-400", "-0", "1e2", "80.0",
                                       "\"6F1C2A3B-4D5E-4F60-8A7B-000000000001\"", "\"{6f1c2a3b-4d5e-4f60-8a7b-000000000001}\""};
        const quint64 pick = below(std::size(values) + 2);
        if (pick == std::size(values)) return bigString();
        if (pick == std::size(values) + 1) {
            const int depth = depths[below(std::size(depths))];
            return QByteArray(depth, '[') + QByteArray(depth, ']');
        }
        return values[pick];
    }

    // Replaces the value of one key of the (flat) object by text.
    QByteArray swapValue(const QByteArray& golden)
    {
        const QJsonObject o = QJsonDocument::fromJson(golden).object();
        const QStringList keys = o.keys();
        QByteArray out = "{";
        const qsizetype target = qsizetype(below(keys.size()));
        for (qsizetype i = 0; i < keys.size(); ++i) {
            if (i) out += ',';
            out += '"' + keys[i].toUtf8() + "\":";
            if (i == target) out += replacementValue();
            else out += QJsonDocument(QJsonArray{o.value(keys[i])}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
        }
        return out + '}';
    }

    QByteArray mutate(const QByteArray& golden)
    {
        QByteArray m = golden;
        switch (below(9)) {
        case 0: // truncation
            m.truncate(qsizetype(below(m.size())));
            break;
        case 1: // one byte changed
            m[qsizetype(below(m.size()))] = char(below(256));
            break;
        case 2: // invalid UTF-8 inside
        {
            static const char* bad[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf8\x88\x80\x80\x80", "\x80"};
            m.insert(qsizetype(below(m.size())), bad[below(std::size(bad))]);
            break;
        }
        case 3: // deep nesting around the message
        {
            const int depth = depths[below(std::size(depths))];
            m = QByteArray(depth, '[') + m + QByteArray(depth, ']');
            break;
        }
        case 4: // a key's value of another JSON type, a huge number, a 16 KiB string
        case 5:
        case 6:
            m = swapValue(golden);
            break;
        case 7: // a key dropped
        {
            QJsonObject o = QJsonDocument::fromJson(golden).object();
            const QStringList keys = o.keys();
            o.remove(keys[qsizetype(below(keys.size()))]);
            m = QJsonDocument(o).toJson(QJsonDocument::Compact);
            break;
        }
        case 8: // a repeated key, the later one winning
            m.chop(1);
            m += ",\"" + QJsonDocument::fromJson(golden).object().keys().value(qsizetype(below(8))).toUtf8() +
                 "\":" + replacementValue() + '}';
            break;
        }
        return m;
    }

    template <class Frame>
    bool check(const QByteArray& text)
    {
        const auto frame = Frame::decode(text);
        if (!frame) {
            ++m_refused;
            return !frame.error().description.isEmpty();
        }
        ++m_decoded;
        QByteArray again;
        if constexpr (std::is_same_v<Frame, ServerFrame>) {
            const auto t = frame->encode();
            if (!t) return false;
            again = *t;
        } else {
            again = frame->encode();
        }
        const auto back = Frame::decode(again);
        return back && *back == *frame;
    }

private slots:
    void initTestCase()
    {
        makeBigStrings();
        for (const auto& f : PhoneFrameSamples::clientFrames()) m_golden << f.encode();
        for (const auto& f : PhoneFrameSamples::serverFrames()) m_golden << *f.encode();
    }

    void mutatedMessages()
    {
        const int count = 200000;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < count; ++i) {
            const QByteArray& golden = m_golden[qsizetype(below(m_golden.size()))];
            const QByteArray text = mutate(golden);
            const bool ok = check<ClientFrame>(text) && check<ServerFrame>(text);
            if (!ok) QFAIL(qPrintable(QStringLiteral("message %1 broke an invariant: ").arg(i) + QString::fromUtf8(text.left(300))));
        }
        qInfo("%d messages in %lld ms: %d decodes, %d refusals", count, qint64(timer.elapsed()), m_decoded, m_refused);
        // Both outcomes must be common, or the mutations test nothing.
        QVERIFY(m_decoded > count / 20);
        QVERIFY(m_refused > count / 2);
    }
};

QTEST_GUILESS_MAIN(TestPhoneMutations)
#include "tst_phonemutations.moc"
