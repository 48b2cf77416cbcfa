/*
 * Reads WebSocket frame headers (RFC 6455) one byte at a time and skips the payloads. feed gathers
 * header bytes into m_head until headerLength says the header is complete. headerDone then checks
 * the header, sets m_payloadLeft, tracks fragmented messages through m_inMessage and reports the
 * unit to onUnit. A framing error calls breakOff, which sets both broken and stopped; a refusal
 * from the callback sets stopped only. Once stopped, feed reads nothing more.
 */
#include "remote/PhoneFrameMeter.h"

#include <algorithm>

namespace {

// The opcodes RFC 6455 defines; any other value is reserved and breaks the stream.
enum Opcode : int {
    opContinuation = 0x0,
    opText = 0x1,
    opBinary = 0x2,
    opClose = 0x8,
    opPing = 0x9,
    opPong = 0xa,
};

// The header's full length once its first two bytes are known.
int headerLength(const unsigned char* head)
{
    // Example: a second byte of 0xFE gives len7 126, so 2 extended bytes plus a 4-byte mask make
    // 8. The longest header is 2 + 8 + 4 = 14 bytes, which is the size of m_head.
    const int len7 = head[1] & 0x7f;
    const int extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const int mask = (head[1] & 0x80) ? 4 : 0;
    return 2 + extended + mask;
}

} // namespace

void PhoneFrameMeter::breakOff()
{
    m_broken = true;
    m_stopped = true;
}

bool PhoneFrameMeter::headerDone(const OnUnit& onUnit)
{
    const unsigned char b0 = m_head[0];
    const unsigned char b1 = m_head[1];
    // Reset before the checks so the next header fills m_head from the start.
    m_headSize = 0;
    const bool fin = b0 & 0x80;
    const int opcode = b0 & 0x0f;
    // No extension is ever agreed on, so the reserved bits stay clear; a
    // phone masks every frame it sends.
    if ((b0 & 0x70) || !(b1 & 0x80)) {
        breakOff();
        return false;
    }
    quint64 length = b1 & 0x7f;
    // A length of 126 means a 16-bit length follows, so bytes 0x01 0x00 give 256; 127 means a
    // 64-bit length follows.
    if (length == 126) {
        length = quint64(m_head[2]) << 8 | m_head[3];
    } else if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = length << 8 | m_head[2 + i];
        if (length >> 63) {
            breakOff();
            return false;
        }
    }
    m_payloadLeft = length;

    Unit unit;
    switch (opcode) {
    case opClose:
    case opPing:
    case opPong:
        // Control frames may arrive between the fragments of a message, so m_inMessage is left
        // untouched.
        if (!fin || length > 125) {
            breakOff();
            return false;
        }
        unit = Unit::control;
        break;
    case opContinuation:
        if (!m_inMessage) {
            breakOff();
            return false;
        }
        m_inMessage = !fin;
        // A frame that is not the last one reports no unit; only the header of the message's last
        // frame counts.
        if (!fin) return true;
        unit = Unit::message;
        break;
    case opText:
    case opBinary:
        if (m_inMessage) {
            breakOff();
            return false;
        }
        m_inMessage = !fin;
        if (!fin) return true;
        unit = Unit::message;
        break;
    default:
        breakOff();
        return false;
    }
    if (!onUnit(unit)) {
        m_stopped = true;
        return false;
    }
    return true;
}

bool PhoneFrameMeter::feed(QByteArrayView bytes, const OnUnit& onUnit)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n && !m_stopped) {
        if (m_payloadLeft > 0) {
            // Skips whichever is smaller, the rest of the payload or the rest of this piece, so a
            // payload can span any number of pieces.
            const quint64 skip = std::min<quint64>(m_payloadLeft, quint64(n - i));
            m_payloadLeft -= skip;
            i += qsizetype(skip);
            m_consumed += skip;
            continue;
        }
        m_head[m_headSize++] = data[i++];
        ++m_consumed;
        // The header length can be known only once two bytes have arrived.
        if (m_headSize < 2 || m_headSize < headerLength(m_head)) continue;
        // A stop leaves the rest of the piece unread and uncounted in m_consumed.
        if (!headerDone(onUnit)) break;
    }
    return !m_stopped;
}
