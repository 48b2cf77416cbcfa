#include "assistant/IMAPAnswerScanner.h"

#include <algorithm>
#include <limits>

IMAPAnswerScanner::IMAPAnswerScanner(QByteArray tag) : m_tagSpace(std::move(tag) + ' ') {}

std::optional<qint64> IMAPAnswerScanner::literalAtEnd(QByteArrayView line)
{
    if (!line.endsWith('}')) return std::nullopt;
    qsizetype i = line.size() - 1; // at '}'
    if (i > 0 && line[i - 1] == '+') --i;
    const qsizetype digitsEnd = i;
    while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') --i;
    if (i == digitsEnd || i == 0 || line[i - 1] != '{') return std::nullopt;
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    qint64 n = 0;
    for (qsizetype k = i; k < digitsEnd; ++k) {
        const int d = line[k] - '0';
        if (n > (max - d) / 10) return max;
        n = n * 10 + d;
    }
    return n;
}

std::optional<qsizetype> IMAPAnswerScanner::scan(QByteArrayView received)
{
    for (;;) {
        if (m_literalLeft > 0) {
            const qint64 available = received.size() - m_lineStart;
            const qint64 skip = std::min(available, m_literalLeft);
            m_lineStart += qsizetype(skip);
            m_literalLeft -= skip;
            m_searchFrom = m_lineStart;
            if (m_literalLeft > 0) return std::nullopt;
        }
        const qsizetype crlf = received.indexOf(QByteArrayView("\r\n"), m_searchFrom);
        if (crlf < 0) {
            // A CR at the very end may yet be followed by its LF.
            m_searchFrom = std::max(m_lineStart, received.size() - 1);
            return std::nullopt;
        }
        const QByteArrayView segment = received.sliced(m_lineStart, crlf - m_lineStart);
        if (m_atLineStart && segment.startsWith(m_tagSpace)) {
            const QByteArrayView status = segment.sliced(m_tagSpace.size());
            if (status.startsWith("OK") || status.startsWith("NO") || status.startsWith("BAD")) return crlf + 2;
        }
        const std::optional<qint64> literal = literalAtEnd(segment);
        m_lineStart = crlf + 2;
        m_searchFrom = m_lineStart;
        m_atLineStart = !literal;
        m_literalLeft = literal.value_or(0);
    }
}
