/*
 * Parses a stream of records. Each record is a header line of space-separated fields, followed,
 * for three-field headers, by that many content bytes and a newline; each part is reported through
 * the handlers. Pieces may be split anywhere, since m_header and m_left carry partial state
 * between feed calls. Malformed input sets State::Broken, after which feed returns at once.
 */
#include "assistant/ivra/BlobBatchReader.h"

#include <QList>

#include <algorithm>

namespace {

bool allDigits(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

void BlobBatchReader::feed(QByteArrayView piece)
{
    qsizetype at = 0;
    while (at < piece.size() && m_state != State::Broken) {
        switch (m_state) {
        case State::Header: {
            const qsizetype end = piece.indexOf('\n', at);
            const qsizetype taken = (end < 0 ? piece.size() : end) - at;
            // The limit is checked before appending, so it holds even when one header line arrives
            // over several pieces.
            if (m_header.size() + taken > kMaxHeader) {
                m_state = State::Broken;
                return;
            }
            m_header.append(piece.sliced(at, taken));
            if (end < 0) return;
            at = end + 1;
            header(std::exchange(m_header, {}));
            break;
        }
        case State::Bytes: {
            // Content may span pieces, so onBytes can fire several times for one record: for "a b
            // 5\nhel" then "lo\n", it gets "hel" and then "lo".
            const qsizetype n = qsizetype(std::min<qint64>(m_left, piece.size() - at));
            if (m_handlers.onBytes) m_handlers.onBytes(piece.sliced(at, n));
            at += n;
            m_left -= n;
            if (m_left == 0) m_state = State::End;
            break;
        }
        case State::End:
            if (piece[at] != '\n') {
                m_state = State::Broken;
                return;
            }
            ++at;
            m_state = State::Header;
            if (m_handlers.onEnd) m_handlers.onEnd();
            break;
        case State::Broken:
            return;
        }
    }
}

void BlobBatchReader::header(const QByteArray& line)
{
    const QList<QByteArray> fields = line.split(' ');
    if (std::any_of(fields.begin(), fields.end(), [](const QByteArray& f) { return f.isEmpty(); })) {
        m_state = State::Broken;
        return;
    }
    // A two-field line carries no content: onNone fires, the reader stays in Header, and no onEnd
    // follows.
    if (fields.size() == 2) {
        if (m_handlers.onNone) m_handlers.onNone(fields[0], fields[1]);
        return;
    }
    // As git writes a size: no leading zero, and eighteen digits at most (far
    // beyond any object, far below an overflow).
    if (fields.size() != 3 || !allDigits(fields[2]) || fields[2].size() > 18
        || (fields[2].size() > 1 && fields[2][0] == '0')) {
        m_state = State::Broken;
        return;
    }
    const qint64 size = fields[2].toLongLong();
    if (m_handlers.onObject) m_handlers.onObject(fields[0], fields[1], size);
    m_left = size;
    // A size of 0 skips Bytes, so "a b 0\n\n" gives onObject and then onEnd.
    m_state = size > 0 ? State::Bytes : State::End;
}
