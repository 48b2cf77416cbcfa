#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <utility>

// Splits NUL-ended records (git's "-z" lists) out of a stream as its pieces
// arrive: a record is handed on whole once its NUL is read, however the
// pieces cut it; the bytes of an unterminated one are held until more come.
// One stream at a time.
class NulRecords {
public:
    // Calls onRecord(const QByteArray&) for each record the piece ends, in order.
    template <typename OnRecord>
    void feed(QByteArrayView piece, OnRecord&& onRecord)
    {
        for (qsizetype at = 0; at < piece.size();) {
            const qsizetype nul = piece.indexOf('\0', at);
            if (nul < 0) {
                m_held.append(piece.sliced(at));
                return;
            }
            m_held.append(piece.sliced(at, nul - at));
            onRecord(std::as_const(m_held));
            m_held.clear();
            at = nul + 1;
        }
    }

    // Drops the bytes of an unterminated record.
    void clear() { m_held.clear(); }

private:
    QByteArray m_held;
};
