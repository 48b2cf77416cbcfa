#include "agents/CodexTodo.h"

#include <QStringList>

namespace CodexTodo {

namespace {

bool isHorizontalSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QString trimmedHorizontally(const QString& line)
{
    qsizetype b = 0;
    qsizetype e = line.size();
    while (b < e && isHorizontalSpace(line[b])) ++b;
    while (e > b && isHorizontalSpace(line[e - 1])) --e;
    return line.mid(b, e - b);
}

} // namespace

std::optional<OpenTask> firstOpenTask(const QString& text)
{
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString t = trimmedHorizontally(lines[i]);
        // The index counts every line from 0, blank ones too, so "a\n  - [ ] x" gives {1, "- [ ]
        // x"}.
        if (t.startsWith(QStringLiteral("- [ ]"))) return OpenTask{i, t};
    }
    return std::nullopt;
}

std::optional<QString> firstUncheckedTask(const QString& text)
{
    const auto task = firstOpenTask(text);
    if (!task) return std::nullopt;
    return task->text;
}

bool hasUncheckedTask(const QString& text) { return firstUncheckedTask(text).has_value(); }

} // namespace CodexTodo
