#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <functional>

// Reads the frame headers of what a phone sends on its WebSocket, before the
// WebSocket library decodes any of it: every message and every control frame
// is known (and can be paid for) as soon as its header arrives, without
// unmasking or even receiving its payload. Payloads are skipped, however
// large. Keeps its place across pieces: the stream may be cut anywhere.
class PhoneFrameMeter {
public:
    enum class Unit {
        message, // the header of a text or binary message's last frame
        control, // a ping, pong or close frame
    };
    // Answers false to stop reading (the meter then stays stopped).
    using OnUnit = std::function<bool(Unit)>;

    // Reads the next piece of the stream. False once the meter has stopped:
    // the callback asked it to, or the stream broke the framing rules (a
    // reserved bit or opcode, an unmasked frame, a fragmented or long control
    // frame, a continuation out of place, a length beyond 63 bits).
    bool feed(QByteArrayView bytes, const OnUnit& onUnit);

    bool broken() const { return m_broken; }
    bool stopped() const { return m_stopped; }
    // Bytes read so far; a stop leaves the rest of its piece unread.
    quint64 consumed() const { return m_consumed; }

private:
    bool headerDone(const OnUnit& onUnit);
    void breakOff();

    unsigned char m_head[14] = {};
    int m_headSize = 0;
    quint64 m_payloadLeft = 0;
    quint64 m_consumed = 0;
    bool m_inMessage = false; // a fragmented message waits for its last frame
    bool m_broken = false;
    bool m_stopped = false;
};
