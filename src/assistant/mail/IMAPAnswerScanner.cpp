/*
 * Reads an IMAP answer chunk by chunk. feed() passes each chunk to one of three readers, chosen by
 * state: feedLine reads lines outside literals, feedLiteral counts literal bytes down by their
 * announced length, and feedSearch reads over-long "* SEARCH" lines and keeps only their last
 * numbers. Each finished line goes through lineEnded. On the tagged status line it completes the
 * answer; otherwise it opens the literal the line announces. A finished literal goes through
 * literalEnded, either to the sink or into the text. All that is kept is charged against maxKept,
 * and fail() ends the scan.
 */
#include "assistant/mail/IMAPAnswerScanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// feedLine and beginsSearch compare line starts with it, and searchEnded writes it back as the
// start of the shortened line.
constexpr QByteArrayView searchPrefix("* SEARCH");
constexpr qint64 maxCount = std::numeric_limits<qint64>::max();

} // namespace

IMAPAnswerScanner::IMAPAnswerScanner(QByteArray tag) : IMAPAnswerScanner(std::move(tag), Limits()) {}

// The tag is stored with its trailing space so lineEnded can match it with one startsWith; a tag
// "A7" then never matches a line that starts "A70 OK".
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

QString IMAPAnswerScanner::searchLineTooLong(qint64 maxSearchLine)
{
    return QStringLiteral("a SEARCH line from the server is longer than %1 MiB").arg(maxSearchLine / (1024 * 1024));
}

// Walks back from the closing brace, over an optional '+' and then the digits, and needs a '{'
// before them. "A1 FETCH {12}" gives 12 and "{3+}" gives 3, while "{}" and "x12}" give nothing.
// The value saturates instead of overflowing.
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

// Marks the answer too large and drops the held line, literal and SEARCH state, so the feed loop
// stops; text() keeps what was already added to it.
void IMAPAnswerScanner::fail(QString why)
{
    m_status = Status::tooLarge;
    m_failure = std::move(why);
    m_line.clear();
    m_literal.clear();
    m_inSearch = false;
    m_numbers.clear();
}

// Adds n to the total before checking it, so after a failure kept() may exceed the bound; callers
// stop when this returns false.
bool IMAPAnswerScanner::keep(qint64 n)
{
    m_kept += n;
    if (m_kept <= m_limits.maxKept) return true;
    fail(answerTooLarge(m_limits.maxKept));
    return false;
}

// Each reader returns how many bytes it took. The loop stops once the answer is complete or has
// failed, so the count it returns leaves the rest of the chunk for the next answer. feedLine may
// take 0 bytes when it switches to SEARCH mode; the next pass then hands the same bytes to
// feedSearch.
qsizetype IMAPAnswerScanner::feed(QByteArrayView bytes)
{
    qsizetype used = 0;
    while (used < bytes.size() && m_status == Status::more) {
        const QByteArrayView rest = bytes.sliced(used);
        used += m_inLiteral ? feedLiteral(rest) : m_inSearch ? feedSearch(rest) : feedLine(rest);
    }
    return used;
}

qsizetype IMAPAnswerScanner::feedLine(QByteArrayView bytes)
{
    // Up to the next LF; a line ends at an LF right after a CR.
    const void* lf = std::memchr(bytes.data(), '\n', size_t(bytes.size()));
    const qsizetype take = lf ? static_cast<const char*>(lf) - bytes.data() + 1 : bytes.size();
    // ended needs a CR right before the LF; when the LF opens a new chunk, that CR is the last
    // held byte. length counts the line without its ending. For example, m_line "A1 OK\r" and a
    // chunk "\n" give take 1, ended true and length 6 + 1 - 2 = 5. A chunk that ends in a lone CR
    // leaves that CR out of the count, since it may yet begin the CR LF.
    const bool ended = lf && (take >= 2 ? bytes[take - 2] == '\r' : m_line.endsWith('\r'));
    const qsizetype length = m_line.size() + take - (ended ? 2 : (bytes[take - 1] == '\r' ? 1 : 0));
    // Never below the prefix: a line over the bound tells whether it is a SEARCH line.
    if (length > std::max(m_limits.maxLine, searchPrefix.size())) {
        // Only a line start can be a SEARCH line; the bytes after a literal continue an earlier
        // line.
        if (m_atLineStart && beginsSearch(bytes)) {
            startSearch();
            return 0; // these bytes go to feedSearch
        }
        m_searched += take;
        fail(lineTooLong(m_limits.maxLine));
        return take;
    }
    m_searched += take;
    m_line.append(bytes.first(take));
    if (ended) lineEnded();
    return take;
}

void IMAPAnswerScanner::lineEnded()
{
    // m_line always ends in CR LF here, so chopping two bytes leaves the bare line.
    const QByteArrayView segment = QByteArrayView(m_line).chopped(2);
    bool tagged = false;
    // The text after a literal continues its line and is never taken as the tagged line.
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
    // After a line that announces a literal, the literal's bytes and the text after them form one
    // logical line, so the next line read is not at a line start.
    m_atLineStart = !literal;
    if (!literal) return;
    m_inLiteral = true;
    m_literalLeft = *literal;
    m_literal.clear();
    m_inHeaders = true;
    m_breaks = 0;
    m_textKept = 0;
    m_cut = false;
    // A "{0}" literal has no bytes to wait for and ends at once.
    if (m_literalLeft == 0) literalEnded();
}

qsizetype IMAPAnswerScanner::feedLiteral(QByteArrayView bytes)
{
    // Never takes bytes past the literal's end; those are left for feedLine.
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
    // Only header bytes are scanned here. Text bytes are copied or dropped without being looked
    // at, so they do not add to m_searched.
    m_searched += i;
    if (i > 0) {
        // m_literal is charged only in literalEnded, so this check adds it to what is already
        // kept.
        if (m_kept + m_literal.size() + i > m_limits.maxKept) {
            fail(answerTooLarge(m_limits.maxKept));
            return available;
        }
        m_literal.append(bytes.first(i));
    }
    // Then the start of the text; the rest is read through and dropped.
    const qsizetype body = available - i;
    // With 100 bytes of room left under maxMessageText and 500 text bytes in this chunk, 100 are
    // kept and m_cut is set; the other 400 still count down m_literalLeft.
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
    // The move followed by the reset leaves m_literal empty for the next literal.
    QByteArray literal = std::move(m_literal);
    m_literal = QByteArray();
    if (m_sink) {
        // With a sink, only the count the sink reports is charged, and the literal stays out of
        // text().
        keep(m_sink(std::move(literal), m_cut));
    } else if (keep(literal.size())) {
        m_text += literal;
    }
}

// Compares the held start of the line, then the first bytes of the new chunk, against "* SEARCH".
// m_line "* SE" with a chunk "ARCH 1 2" matches. A chunk too short to finish the prefix reads as
// no SEARCH line.
bool IMAPAnswerScanner::beginsSearch(QByteArrayView more) const
{
    const qsizetype held = std::min(m_line.size(), searchPrefix.size());
    if (QByteArrayView(m_line).first(held) != searchPrefix.first(held)) return false;
    const qsizetype rest = searchPrefix.size() - held;
    return more.size() >= rest && more.first(rest) == searchPrefix.sliced(held);
}

void IMAPAnswerScanner::startSearch()
{
    m_inSearch = true;
    m_searchLength = 0;
    m_searchCR = false;
    m_numbers.clear();
    m_numbersNext = 0;
    m_pieceLength = 0;
    m_pieceNumber = true;
    m_pieceNegative = false;
    m_pieceDigits = false;
    m_pieceValue = 0;
    m_literalState = 0;
    m_literalCount = 0;
    // What is held of the line is read again once, now as numbers; it holds
    // no line end.
    const QByteArray held = std::exchange(m_line, QByteArray());
    const qsizetype prefix = std::min(held.size(), searchPrefix.size());
    // m_searchSkip counts the prefix bytes still in the chunk, which feedSearch will skip. m_line
    // "* SE" gives a skip of 4. m_line "* SEARCH 1 2" gives 0, and its " 1 2" is parsed now. These
    // held bytes are not added to m_searched again.
    m_searchSkip = searchPrefix.size() - prefix;
    m_searchLength = prefix;
    searchBytes(QByteArrayView(held).sliced(prefix));
}

qsizetype IMAPAnswerScanner::feedSearch(QByteArrayView bytes)
{
    const qsizetype skip = std::min(m_searchSkip, bytes.size());
    m_searchSkip -= skip;
    m_searchLength += skip;
    const qsizetype end = searchBytes(bytes.sliced(skip));
    const qsizetype used = end < 0 ? bytes.size() : skip + end;
    m_searched += used;
    // The length is checked after every chunk, including the one that ends the line, so a line
    // over maxSearchLine fails even when its end has arrived.
    if (m_searchLength > m_limits.maxSearchLine) {
        fail(searchLineTooLong(m_limits.maxSearchLine));
        return used;
    }
    if (end >= 0) searchEnded();
    return used;
}

// Up to and including the LF that ends the line: the count of bytes taken,
// or -1 when all were taken and the line goes on.
qsizetype IMAPAnswerScanner::searchBytes(QByteArrayView bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // A CR is held back, across chunks if need be, until the next byte shows whether it ends
        // the line; a CR not followed by LF is parsed as a line byte.
        if (m_searchCR) {
            m_searchCR = false;
            if (c == '\n') return i + 1;
            searchByte('\r');
        }
        if (c == '\r') m_searchCR = true;
        else searchByte(c);
    }
    return -1;
}

// One byte of the line after "* SEARCH": pieces end at spaces, and the
// line's end is followed for the literal it may announce.
void IMAPAnswerScanner::searchByte(char c)
{
    ++m_searchLength;
    const bool digit = c >= '0' && c <= '9';
    // The state is 1 after '{', 2 after digits, 3 after '+' and 4 after '}'. Any other byte resets
    // it, so only a "{n}" or "{n+}" at the very end of the line is still 4 when the line ends.
    if (c == '{') {
        m_literalState = 1;
        m_literalCount = 0;
    } else if (digit && (m_literalState == 1 || m_literalState == 2)) {
        const int d = c - '0';
        m_literalCount = m_literalCount > (maxCount - d) / 10 ? maxCount : m_literalCount * 10 + d;
        m_literalState = 2;
    } else if (c == '+' && m_literalState == 2) {
        m_literalState = 3;
    } else if (c == '}' && (m_literalState == 2 || m_literalState == 3)) {
        m_literalState = 4;
    } else {
        m_literalState = 0;
    }

    // A space ends the piece whether or not it read as a number.
    if (c == ' ') {
        searchPieceEnded();
        return;
    }
    const bool first = m_pieceLength++ == 0;
    if (!m_pieceNumber) return;
    if (first && (c == '+' || c == '-')) {
        m_pieceNegative = c == '-';
        return;
    }
    // A decimal integer with an optional sign that fits in 64 bits.
    const quint64 limit = quint64(maxCount) + (m_pieceNegative ? 1 : 0);
    const unsigned d = unsigned(c - '0');
    // The overflow test comes before the multiply. A non-digit or an overflow marks the piece as
    // no number for the rest of it.
    if (!digit || m_pieceValue > (limit - d) / 10) {
        m_pieceNumber = false;
        return;
    }
    m_pieceValue = m_pieceValue * 10 + d;
    m_pieceDigits = true;
}

void IMAPAnswerScanner::searchPieceEnded()
{
    // Once full, the list acts as a ring. With searchNumbers 3 and pieces 1 to 5, it becomes
    // [1,2,3], then [4,2,3] with next 1, then [4,5,3] with next 2; searchEnded reads from next and
    // writes 3 4 5. A piece made of only a sign is dropped.
    if (m_pieceLength > 0 && m_pieceNumber && m_pieceDigits && m_limits.searchNumbers > 0) {
        // The negation is done in unsigned arithmetic, so the lowest value does not overflow.
        const qint64 n = m_pieceNegative ? qint64(0 - m_pieceValue) : qint64(m_pieceValue);
        if (m_numbers.size() < m_limits.searchNumbers) {
            m_numbers << n;
        } else {
            m_numbers[m_numbersNext] = n;
            m_numbersNext = (m_numbersNext + 1) % m_numbers.size();
        }
    }
    m_pieceLength = 0;
    m_pieceNumber = true;
    m_pieceNegative = false;
    m_pieceDigits = false;
    m_pieceValue = 0;
}

void IMAPAnswerScanner::searchEnded()
{
    // The last piece has no space after it, so it is ended here.
    searchPieceEnded();
    m_inSearch = false;
    QByteArray line = searchPrefix.toByteArray();
    for (qsizetype i = 0; i < m_numbers.size(); ++i)
        line += ' ' + QByteArray::number(m_numbers[(m_numbersNext + i) % m_numbers.size()]);
    if (m_literalState == 4) line += " {" + QByteArray::number(m_literalCount) + '}';
    line += "\r\n";
    m_numbers.clear();
    // The long line is replaced by a short one, which goes through lineEnded like any other line.
    // Only that short line counts against maxKept, and a literal it announces is opened as usual.
    m_line = std::move(line);
    lineEnded();
}
