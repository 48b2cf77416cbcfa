/*
 * Scans one IMAP answer incrementally. feed alternates between feedLine, which gathers a line up
 * to its CR LF, and feedLiteral, which counts down the bytes a line announced, until the status
 * leaves more. lineEnded either completes the answer on a tagged status line or enters a literal;
 * literalEnded hands what was kept of it to the sink or to the text. keep and fail guard the
 * shared total: a failure clears the buffers and stops feed from taking more bytes.
 */
#include "assistant/IMAPAnswerScanner.h"

#include <algorithm>
#include <cstring>
#include <limits>

IMAPAnswerScanner::IMAPAnswerScanner(QByteArray tag) : IMAPAnswerScanner(std::move(tag), Limits()) {}

// The tag is stored with its space, so tag "A1" is not ended by a line "A10 OK".
IMAPAnswerScanner::IMAPAnswerScanner(QByteArray tag, Limits limits, LiteralSink sink)
    : m_tagSpace(std::move(tag) + ' '), m_limits(limits), m_sink(std::move(sink))
{
}

QString IMAPAnswerScanner::lineTooLong(qsizetype maxLine)
{
    return QStringLiteral("a line from the server is longer than %1 KiB").arg(maxLine / 1024);
}

QString IMAPAnswerScanner::answerTooLarge(qint64 maxKept)
{
    return QStringLiteral("the server's answer is larger than %1 MiB").arg(maxKept / (1024 * 1024));
}

std::optional<qint64> IMAPAnswerScanner::literalAtEnd(QByteArrayView line)
{
    if (!line.endsWith('}')) return std::nullopt;
    qsizetype i = line.size() - 1; // at '}'
    if (i > 0 && line[i - 1] == '+') --i;
    const qsizetype digitsEnd = i;
    while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') --i;
    // Digits must sit right after a '{': "{342}" gives 342, while "{}", "{+}" and "342}" give
    // nothing.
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

void IMAPAnswerScanner::fail(QString why)
{
    m_status = Status::tooLarge;
    m_failure = std::move(why);
    m_line.clear();
    m_literal.clear();
}

bool IMAPAnswerScanner::keep(qint64 n)
{
    // The total is raised before the test, so after a failure it includes the amount that broke
    // the bound.
    m_kept += n;
    if (m_kept <= m_limits.maxKept) return true;
    fail(answerTooLarge(m_limits.maxKept));
    return false;
}

qsizetype IMAPAnswerScanner::feed(QByteArrayView bytes)
{
    qsizetype used = 0;
    while (used < bytes.size() && m_status == Status::more) {
        const QByteArrayView rest = bytes.sliced(used);
        used += m_inLiteral ? feedLiteral(rest) : feedLine(rest);
    }
    return used;
}

qsizetype IMAPAnswerScanner::feedLine(QByteArrayView bytes)
{
    // Up to the next LF; a line ends at an LF right after a CR.
    const void* lf = std::memchr(bytes.data(), '\n', size_t(bytes.size()));
    const qsizetype take = lf ? static_cast<const char*>(lf) - bytes.data() + 1 : bytes.size();
    m_searched += take;
    // A CR LF split across two feeds still ends the line: when the LF comes first, the CR is
    // looked for at the end of m_line. A bare LF does not end a line.
    const bool ended = lf && (take >= 2 ? bytes[take - 2] == '\r' : m_line.endsWith('\r'));
    // A trailing CR is not counted yet, since it may start the CR LF. Example: with maxLine 5,
    // "hello\r" and then "\n" both count as 5.
    const qsizetype length = m_line.size() + take - (ended ? 2 : (bytes[take - 1] == '\r' ? 1 : 0));
    if (length > m_limits.maxLine) {
        fail(lineTooLong(m_limits.maxLine));
        return take;
    }
    m_line.append(bytes.first(take));
    if (ended) lineEnded();
    return take;
}

void IMAPAnswerScanner::lineEnded()
{
    const QByteArrayView segment = QByteArrayView(m_line).chopped(2);
    bool tagged = false;
    // Only a line that starts afresh can end the answer; text that continues after a literal never
    // does.
    if (m_atLineStart && segment.startsWith(m_tagSpace)) {
        const QByteArrayView status = segment.sliced(m_tagSpace.size());
        tagged = status.startsWith("OK") || status.startsWith("NO") || status.startsWith("BAD");
    }
    const std::optional<qint64> literal = tagged ? std::nullopt : literalAtEnd(segment);
    if (!keep(m_line.size())) return;
    m_text += m_line;
    m_line.clear();
    if (tagged) {
        m_status = Status::complete;
        return;
    }
    m_atLineStart = !literal;
    if (!literal) return;
    m_inLiteral = true;
    m_literalLeft = *literal;
    m_literal.clear();
    m_inHeaders = true;
    m_breaks = 0;
    m_textKept = 0;
    m_cut = false;
    // An empty literal ends at once, so the next bytes are read as line text.
    if (m_literalLeft == 0) literalEnded();
}

qsizetype IMAPAnswerScanner::feedLiteral(QByteArrayView bytes)
{
    // Never reads past the literal's end; bytes after it are left for feedLine.
    const qsizetype available = qsizetype(std::min<qint64>(bytes.size(), m_literalLeft));
    qsizetype i = 0;
    // The headers, kept whole (they count against the answer's bound as
    // they grow), up to the blank line that ends them.
    while (m_inHeaders && i < available) {
        const char c = bytes[i++];
        if (c == '\n') {
            if (m_breaks > 0) m_inHeaders = false;
            else m_breaks = 1;
        } else if (c == '\r') {
            m_breaks = m_breaks == 1 ? 2 : 0;
        } else {
            m_breaks = 0;
        }
    }
    m_searched += i;
    if (i > 0) {
        // m_literal joins the total only when the literal ends, so its size is added here by hand.
        if (m_kept + m_literal.size() + i > m_limits.maxKept) {
            fail(answerTooLarge(m_limits.maxKept));
            return available;
        }
        m_literal.append(bytes.first(i));
    }
    // Then the start of the text; the rest is read through and dropped.
    const qsizetype body = available - i;
    // Example: with maxMessageText 1 MiB and 3 MiB of text, the first MiB is kept and m_cut is
    // set; the rest only counts down m_literalLeft and is not searched.
    const qsizetype room = qsizetype(std::clamp<qint64>(m_limits.maxMessageText - m_textKept, 0, body));
    if (room > 0) {
        if (m_kept + m_literal.size() + room > m_limits.maxKept) {
            fail(answerTooLarge(m_limits.maxKept));
            return available;
        }
        m_literal.append(bytes.sliced(i, room));
        m_textKept += room;
    }
    if (body > room) m_cut = true;
    m_literalLeft -= available;
    if (m_literalLeft == 0) literalEnded();
    return available;
}

void IMAPAnswerScanner::literalEnded()
{
    m_inLiteral = false;
    QByteArray literal = std::move(m_literal);
    m_literal = QByteArray();
    if (m_sink) {
        keep(m_sink(std::move(literal), m_cut));
    } else if (keep(literal.size())) {
        m_text += literal;
    }
}
