#pragma once
// Generated terminal workloads and process measurements shared by the terminal benchmarks.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <random>

namespace bench {

// Lines of minWidth .. minWidth + widthSpread columns mixing SGR colours (16, 256 and true colour),
// attributes, ASCII and multi-byte UTF-8 (accents, box drawing, CJK, emoji).
inline QByteArray makeChunk(qsizetype size, int minWidth = 30, int widthSpread = 50)
{
    static const char* words[] = {
        "build", "commit", "session", "render", "terminal", "output", "node_modules/", "index.ts",
        "caf\xc3\xa9", "na\xc3\xafve", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90", "\xce\xbb\xce\xb1",
        "\xe4\xb8\xad\xe6\x96\x87", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x9a\x80", "\xe2\x9c\xb3",
        "[42%]", "error:", "--flag", "$HOME",
    };
    std::mt19937 rng(42);
    QByteArray out;
    out.reserve(size + 256);
    while (out.size() < size) {
        int width = 0;
        const int target = minWidth + int(rng() % unsigned(widthSpread));
        while (width < target) {
            switch (rng() % 6) {
            case 0:
                out += "\x1b[3" + QByteArray::number(rng() % 8) + 'm';
                break;
            case 1:
                out += "\x1b[38;5;" + QByteArray::number(rng() % 256) + 'm';
                break;
            case 2:
                out += "\x1b[38;2;" + QByteArray::number(rng() % 256) + ';' + QByteArray::number(rng() % 256) + ';'
                    + QByteArray::number(rng() % 256) + 'm';
                break;
            case 3:
                out += "\x1b[1m";
                break;
            default:
                break;
            }
            const char* w = words[rng() % (sizeof words / sizeof *words)];
            out += w;
            out += ' ';
            width += int(qstrlen(w)) + 1;
            if (rng() % 3 == 0)
                out += "\x1b[0m";
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

// Text as agents print it: words, CJK and emoji of several Unicode versions.
inline QByteArray makeEmojiText(qsizetype size)
{
    static const char* words[] = {
        "\xf0\x9f\x98\x80", "\xf0\x9f\xa7\xa0", "\xf0\x9f\xa5\xb3", "\xf0\x9f\xab\xa1", "\xf0\x9f\x9f\xa2",
        "\xf0\x9f\xaa\x84", "\xf0\x9f\xa7\xaa", "\xe2\x9c\x85", "\xf0\x9f\x9a\x80", "\xf0\x9f\x94\xa5",
        "\xe4\xb8\xad\xe6\x96\x87", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",
        "\xe6\xb5\x8b\xe8\xaf\x95\xe9\x80\x9a\xe8\xbf\x87", "done", "tests", "build", "ok",
    };
    std::mt19937 rng(7);
    QByteArray out;
    out.reserve(size + 256);
    while (out.size() < size) {
        int width = 0;
        const int target = 40 + int(rng() % 130);
        while (width < target) {
            const char* w = words[rng() % (sizeof words / sizeof *words)];
            out += w;
            out += ' ';
            width += (uchar(w[0]) >= 0x80 ? 2 * int(QString::fromUtf8(w).toUcs4().size()) : int(qstrlen(w))) + 1;
        }
        out += "\r\n";
    }
    return out;
}

// Numbered records of one length, as a program printing a log writes them;
// lineEnd "\n" for a file, "\r\n" for what a pty hands on.
inline QByteArray makeRecordLines(qsizetype size, const char* lineEnd)
{
    QByteArray out;
    out.reserve(size + 64);
    for (int i = 0; out.size() < size; ++i)
        out += "line " + QByteArray::number(i).rightJustified(9, '0') + " of the phone flood benchmark" + lineEnd;
    return out;
}

// Short lines as `seq` prints them (with the pty's CR LF).
inline QByteArray makeShortLines(int count)
{
    QByteArray out;
    out.reserve(qsizetype(count) * 9);
    for (int i = 1; i <= count; ++i) {
        out += QByteArray::number(i);
        out += "\r\n";
    }
    return out;
}

// field: "VmRSS:" for all resident memory, "RssAnon:" for the private part
// (without the pages of mapped files such as fonts and libraries).
inline qint64 residentKb(qint64 pid = 0, const char* field = "VmRSS:")
{
    QFile f(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace bench
