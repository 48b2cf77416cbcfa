/*
 * Formats and parses three-number versions; their ordering comes from the defaulted comparison.
 */
#include "agents/ClaudeVersion.h"

#include <QList>
#include <QRegularExpression>

QString ClaudeVersion::description() const
{
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
}

std::optional<ClaudeVersion> ClaudeVersion::parse(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("\\d+\\.\\d+\\.\\d+"));
    const auto match = re.match(text);
    if (!match.hasMatch()) return std::nullopt;
    QList<qint64> numbers;
    for (const auto& piece : match.captured(0).split(u'.')) {
        bool ok = false;
        // toLongLong fails for a digit run too long for 64 bits. That piece is dropped, fewer than
        // three numbers remain, and parse returns nothing.
        const qint64 n = piece.toLongLong(&ok);
        if (ok) numbers.append(n);
    }
    if (numbers.size() != 3) return std::nullopt;
    return ClaudeVersion{numbers[0], numbers[1], numbers[2]};
}
