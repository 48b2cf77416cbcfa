/*
 * Follows, across successive chunks of terminal output, the escape-sequence state a parser would
 * be in, and marks the bytes that would overflow that parser's parameter limits. scan runs the
 * state machine over one chunk and records offsets through drop, which merges neighbouring bytes
 * into ranges. finishCsi inspects each completed control sequence to remember the last top and
 * left margins. State and partial-sequence fields persist between scans, but the cut list is
 * rebuilt each time.
 */
#include "platform/terminal/TerminalInputGuard.h"

#include <cstring>

void TerminalInputGuard::marginsReset()
{
    m_regionTop = 0;
    m_regionLeft = 0;
}

void TerminalInputGuard::drop(qsizetype at)
{
    // Consecutive offsets grow one range: dropping 20, 21 and 22 yields the single cut {20, 23}.
    if (!m_cuts.empty() && m_cuts.back().to == at)
        m_cuts.back().to = at + 1;
    else
        m_cuts.push_back({at, at + 1});
}

void TerminalInputGuard::finishCsi(unsigned char final)
{
    // A sequence with an intermediate byte is a different command, so it never sets margins.
    if (m_intermediate)
        return;
    // A parameter left out counts as the default (0 here, like the parser's 1 - 1).
    const int first = m_params[0] > 0 ? m_params[0] - 1 : 0;
    // Example: CSI 5;20 r stores 5 in m_params[0], giving a top margin of 4; a bare CSI r gives 0.
    if (!m_private && final == 'r') {
        m_regionTop = first;
    } else if (!m_private && final == 's') {
        m_regionLeft = first;
    }
}

// Mirrors the parser: ESC starts an escape from any state; CAN and SUB end
// anything; other C0 controls are executed without leaving a sequence; in
// UTF-8 mode the C1 range is text.
void TerminalInputGuard::scan(QByteArrayView bytes)
{
    // Cuts describe only this chunk; the parser state carries over so a split sequence resumes.
    m_cuts.clear();
    const char* const begin = bytes.data();
    const char* p = begin;
    const char* const end = p + bytes.size();
    while (p < end) {
        if (m_state == State::ground) {
            // Outside sequences only ESC matters, so text is skipped in bulk; a chunk ending in
            // ground returns here.
            const void* esc = std::memchr(p, 0x1b, size_t(end - p));
            if (!esc)
                return;
            p = static_cast<const char*>(esc) + 1;
            m_state = State::escape;
            continue;
        }
        // Taken before p advances, so it is the offset of c itself.
        const qsizetype at = p - begin;
        const unsigned char c = static_cast<unsigned char>(*p++);
        // NUL and DEL are ignored in every state and never end or count toward a sequence.
        if (c == 0x00 || c == 0x7f)
            continue;
        if (c == 0x18 || c == 0x1a) {
            m_state = State::ground;
            continue;
        }
        if (c == 0x1b) {
            m_state = m_state == State::string ? State::stringEscape : State::escape;
            continue;
        }
        // Other C0 controls leave the state untouched; BEL matters only as a string terminator.
        if (c < 0x20 && !(c == 0x07 && m_state == State::string))
            continue;
        switch (m_state) {
        case State::ground:
            break;
        case State::stringEscape:
            if (c == '\\') {
                m_state = State::ground;
                break;
            }
            // Any byte but a backslash ends the string and is read as the byte after a fresh ESC.
            m_state = State::escape;
            [[fallthrough]];
        case State::escape:
            if (c == '[') {
                m_state = State::csiLeader;
                m_private = false;
                m_intermediate = false;
                m_separators = 0;
                m_digits = 0;
                m_paramIndex = 0;
                m_params[0] = m_params[1] = 0;
            } else if (c == ']' || c == 'P') {
                m_state = State::string;
            } else if ((c >= 0x20 && c <= 0x2f) || c >= 0x80) {
                // An intermediate, or a byte the parser skips: the escape goes on.
            } else {
                if (c == 'c')
                    marginsReset(); // RIS
                m_state = State::ground;
            }
            break;
        case State::csiLeader:
            // Leader bytes may repeat; any of them marks the sequence private.
            if (c >= 0x3c && c <= 0x3f) {
                m_private = true;
                break;
            }
            m_state = State::csiParams;
            [[fallthrough]];
        case State::csiParams:
            if (c >= '0' && c <= '9') {
                // Example: in CSI 1234567890 m the tenth digit is cut, keeping 123456789.
                if (m_separators >= maxParams || m_digits >= maxDigits) {
                    drop(at);
                    break;
                }
                ++m_digits;
                // Only the first two values are stored; finishCsi reads just the first.
                if (m_paramIndex < 2)
                    m_params[m_paramIndex] = m_params[m_paramIndex] * 10 + (c - '0');
                break;
            }
            if (c == ';' || c == ':') {
                // The parser stores one value per separator plus one.
                if (m_separators + 1 >= maxParams) {
                    // Setting the count to the limit makes the check above drop every later digit
                    // as well.
                    m_separators = maxParams;
                    drop(at);
                    break;
                }
                ++m_separators;
                ++m_paramIndex;
                m_digits = 0;
                break;
            }
            // Falls through so the same byte is classified as an intermediate or a final.
            m_state = State::csiIntermediate;
            [[fallthrough]];
        case State::csiIntermediate:
            if (c >= 0x20 && c <= 0x2f) {
                m_intermediate = true;
                break;
            }
            // Anything outside the final range aborts the sequence without applying it.
            if (c >= 0x40 && c <= 0x7e)
                finishCsi(c);
            m_state = State::ground;
            break;
        case State::string:
            if (c == 0x07)
                m_state = State::ground;
            break;
        }
    }
}
