/*
 * Splits text into prose and fenced code in one pass over its lines. Lines gather in pendingText
 * or pendingCode by whether a fence is open; a fence line flushes the prose and opens a block, or
 * closes the current block into a code segment.
 */
#include "transcript/MessageSegment.h"

#include <QStringList>

namespace {

bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

QString trimmedBlanks(const QString& s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isBlank(s.at(begin))) ++begin;
    while (end > begin && isBlank(s.at(end - 1))) --end;
    return s.mid(begin, end - begin);
}

} // namespace

QList<MessageSegment> splitFencedCode(const QString& text)
{
    static const QString fence = QStringLiteral("```");
    QList<MessageSegment> segments;
    QStringList pendingText;
    QStringList pendingCode;
    bool inCode = false;
    std::optional<QString> language;
    // The prose cut off by the fence that opened the current block.
    std::optional<QString> proseBeforeBlock;

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QString t = trimmedBlanks(line);
        // Only a line whose trimmed form starts with the fence counts; inside a block any such
        // line closes it, whatever follows the backticks.
        if (!t.startsWith(fence)) {
            (inCode ? pendingCode : pendingText).append(line);
            continue;
        }
        if (!inCode) {
            proseBeforeBlock.reset();
            if (!pendingText.isEmpty()) {
                proseBeforeBlock = pendingText.join(QLatin1Char('\n'));
                segments.append(MessageSegment::prose(*proseBeforeBlock));
                pendingText.clear();
            }
            // What follows the backticks, trimmed, names the language: "```py " gives "py", and
            // "```" gives none.
            const QString name = trimmedBlanks(t.mid(3));
            language = name.isEmpty() ? std::nullopt : std::optional<QString>(name);
            inCode = true;
        } else {
            segments.append(MessageSegment::code(language, pendingCode.join(QLatin1Char('\n'))));
            pendingCode.clear();
            language.reset();
            inCode = false;
        }
    }
    // "a\n```py\nx" gives prose "a" and then a block left open; here that prose segment is taken
    // back, and one prose "a\n```py\nx" results.
    if (inCode) {
        // A block never closed is prose again, one piece with the prose
        // before its fence.
        if (proseBeforeBlock) {
            segments.removeLast();
            pendingText.append(*proseBeforeBlock);
        }
        pendingText.append(fence + language.value_or(QString()));
        pendingText.append(pendingCode);
    }
    if (!pendingText.isEmpty())
        segments.append(MessageSegment::prose(pendingText.join(QLatin1Char('\n'))));
    // At least one segment stays: the text as it is.
    if (segments.isEmpty())
        segments.append(MessageSegment::prose(text));
    return segments;
}
