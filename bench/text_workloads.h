#pragma once
// Generated message text shared by the benchmarks of the text parsers.

#include <QString>
#include <QStringList>

#include <random>

namespace bench {

// What an agent writes in a turn: headings, bullet lists and paragraphs of
// prose with inline code, emphasis, file paths, numbers, and now and then a
// web address, a "www." or bare host name or an e-mail address. Lines of
// about 60 to 140 characters; `chars` characters in all.
inline QString makeAgentText(qsizetype chars)
{
    static const char* words[] = {
        "the", "parser", "returns", "a", "value", "when", "each", "call", "changes", "state", "and", "then",
        "we", "update", "tests", "for", "this", "module", "so", "that", "it", "handles", "errors", "in",
        "build.", "fixed,", "config", "(see", "below)", "it's", "i.e.", "e.g.", "v1.2.3", "42", "3.14",
        "don't", "retry;", "output:", "done!", "why?", "--flag", "x=1", "50%",
    };
    static const char* code[] = {
        "`npm test`", "`fetchUser()`", "`std::expected`", "`QString`", "`#3f8`", "`\"ok\"`", "`-1`",
        "`git status --porcelain`", "`a.b.c`", "`https://inline.example.com`",
    };
    static const char* emphasis[] = {"*only*", "**must**", "_optional_", "***never***", "__strong__", "~~old~~"};
    static const char* paths[] = {
        "src/composer/LinkDetector.cpp", "tests/test_main.py", "README.md", "package.json", "./scripts/run.sh",
        "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6", "~/.config/app/settings.ini", "index.ts:42",
    };
    static const char* links[] = {
        "https://github.com/org/repo/pull/42", "https://docs.example.com/guide/setup#install",
        "(https://en.wikipedia.org/wiki/Rust_(programming_language))", "http://localhost:8080/api/v1/items?limit=10",
        "www.example.org/path", "docs.rs/serde", "maintainer@example.com", "[the guide](https://example.com/guide)",
        "<https://example.net/auto>",
    };
    std::mt19937 rng(31);
    const auto pick = [&](const auto& table) { return QString::fromUtf8(table[rng() % std::size(table)]); };
    QString out;
    out.reserve(chars + 256);
    int line = 0;
    while (out.size() < chars) {
        QString l;
        if (line % 15 == 0) l = QStringLiteral("## Step %1: %2 %3").arg(line / 15 + 1).arg(pick(words), pick(words));
        else {
            if (line % 5 == 1) l = QStringLiteral("- ");
            else if (line % 5 == 2) l = QStringLiteral("%1. ").arg(line % 9 + 1);
            const int width = 60 + int(rng() % 80);
            while (l.size() < width) {
                const unsigned r = rng() % 100;
                if (r < 8) l += pick(code);
                else if (r < 12) l += pick(emphasis);
                else if (r < 16) l += pick(paths);
                else if (r < 18) l += pick(links);
                else l += pick(words);
                l += u' ';
            }
            l.chop(1);
            if (line % 5 >= 3) l += u'.';
        }
        out += l;
        out += line % 5 == 4 ? QStringLiteral("\n\n") : QStringLiteral("\n");
        ++line;
    }
    out.truncate(chars);
    return out;
}

} // namespace bench
