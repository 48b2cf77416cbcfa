#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <functional>

// The answers of "git cat-file --batch", read as they arrive: for each object
// asked for, "<oid> <type> <size>\n", that many bytes and "\n"; or
// "<name> <word>\n" when git has none ("missing", "ambiguous"). An object's
// bytes are handed on in pieces, never gathered. An answer out of that shape
// stops the reading for good. One at a time; no I/O of its own.
class BlobBatchReader {
public:
    struct Handlers {
        // An object's answer begins.
        std::function<void(QByteArrayView oid, QByteArrayView type, qint64 size)> onObject;
        // A piece of its bytes; the pieces add up to its size.
        std::function<void(QByteArrayView bytes)> onBytes;
        // Its bytes and their closing line end are all there.
        std::function<void()> onEnd;
        // Git has no object for the name asked for, and says why.
        std::function<void(QByteArrayView name, QByteArrayView why)> onNone;
    };

    // Longer than any answer line git gives for an object name of ours.
    static constexpr qsizetype kMaxHeader = 256;

    explicit BlobBatchReader(Handlers handlers)
        : m_handlers(std::move(handlers))
    {
    }

    void feed(QByteArrayView piece);

    // The answers broke their shape; nothing after it was read.
    bool broken() const { return m_state == State::Broken; }
    // Between two answers: nothing half read.
    bool atRest() const { return m_state == State::Header && m_header.isEmpty(); }

private:
    enum class State { Header, Bytes, End, Broken };

    void header(const QByteArray& line);

    Handlers m_handlers;
    State m_state = State::Header;
    QByteArray m_header;
    qint64 m_left = 0;
};
