#pragma once

#include <QList>
#include <QString>

// One line of inline Markdown (a CommonMark subset: emphasis, strong
// emphasis, code spans, backslash escapes, inline links shown as their label,
// autolinks shown as their address, strikethrough shown as its text). Block
// syntax is not looked at: the line's text stays as written, white space too.
// Time and memory grow in proportion to the line, whatever it holds.
struct InlineRun {
    QString text;
    bool emphasis = false;
    bool strong = false;
    bool code = false;
    bool operator==(const InlineRun&) const = default;
};

QList<InlineRun> parseInlineMarkdown(const QString& line);
