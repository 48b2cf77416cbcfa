/*
 * Scans raw terminal output with a small escape-sequence state machine whose state, CSI parameters
 * and OSC body persist between scan() calls, so a sequence split across chunks is still
 * recognised. A CSI with a '?' marker and final h or l passes each parameter to setMode(), which
 * updates the paste, cursor-key, mouse and encoding state. A plain CSI 3 J records its end offset.
 * OSC strings starting with 4;, 10; or 11; are recorded with their end offset and terminator.
 * scan() empties both result lists first, so they must be read before the next chunk is scanned.
 */
#include "platform/terminal/TerminalModeTracker.h"

#include <cstring>

// Restores only the reported modes; the scanning state, parameters and any pending OSC body are
// left as they are.
void TerminalModeTracker::reset()
{
    m_bracketedPaste = false;
    m_appCursor = false;
    m_mouse = Mouse::off;
    m_encoding = Encoding::x10;
}

void TerminalModeTracker::setMode(int mode, bool on)
{
    switch (mode) {
    case 1:
        m_appCursor = on;
        break;
    // Each mouse mode replaces the previous one, and turning any of them off sets Mouse::off
    // whichever mode is in force: ?1000h then ?1002l leaves the mouse off.
    case 9:
        m_mouse = on ? Mouse::x10 : Mouse::off;
        break;
    case 1000:
        m_mouse = on ? Mouse::normal : Mouse::off;
        break;
    case 1002:
        m_mouse = on ? Mouse::buttonEvent : Mouse::off;
        break;
    case 1003:
        m_mouse = on ? Mouse::anyEvent : Mouse::off;
        break;
    // Encodings fall back to x10 only when the one turned off is the one in force: ?1006h then
    // ?1005l keeps sgr.
    case 1005:
        if (on)
            m_encoding = Encoding::utf8;
        else if (m_encoding == Encoding::utf8)
            m_encoding = Encoding::x10;
        break;
    case 1006:
        if (on)
            m_encoding = Encoding::sgr;
        else if (m_encoding == Encoding::sgr)
            m_encoding = Encoding::x10;
        break;
    case 1015:
        if (on)
            m_encoding = Encoding::urxvt;
        else if (m_encoding == Encoding::urxvt)
            m_encoding = Encoding::x10;
        break;
    case 2004:
        m_bracketedPaste = on;
        break;
    default:
        break;
    }
}

void TerminalModeTracker::finishCsi(char final, qsizetype end)
{
    // ESC[?1049;2004h calls setMode(1049, true) and then setMode(2004, true); the unknown 1049
    // falls to the default case. ESC[?h has no parameters and changes nothing.
    if (m_private && !m_intermediate && (final == 'h' || final == 'l')) {
        for (int i = 0; i < m_paramCount; ++i)
            setMode(m_params[i], final == 'h');
    } else if (!m_private && !m_intermediate && final == 'J' && m_paramCount == 1 && m_params[0] == 3) {
        // Only a lone parameter 3 counts: ESC[J, ESC[2J and ESC[3;1J are not recorded.
        m_clears.push_back(end);
    }
}

void TerminalModeTracker::finishOsc(bool bel, qsizetype end)
{
    // DCS, APC, PM and SOS strings also end here and report nothing.
    if (!m_osc)
        return;
    m_osc = false;
    // The body stops growing at 513 bytes, so a longer string fails this size test and is dropped
    // rather than reported cut short.
    if (m_oscBody.size() <= maxOscBody
        && (m_oscBody.startsWith("4;") || m_oscBody.startsWith("10;") || m_oscBody.startsWith("11;")))
        m_colorQueries.push_back({end, m_oscBody, bel});
    m_oscBody.clear();
}

void TerminalModeTracker::scan(QByteArrayView bytes)
{
    m_clears.clear();
    m_colorQueries.clear();
    const char* const begin = bytes.data();
    const char* p = begin;
    const char* const end = p + bytes.size();
    while (p < end) {
        if (m_state == State::ground) {
            // Most output is text: skip to the next ESC quickly.
            const void* esc = std::memchr(p, 0x1b, size_t(end - p));
            // With no ESC left, the rest of the chunk is text, and the state stays ground for the
            // next chunk.
            if (!esc)
                return;
            p = static_cast<const char*>(esc) + 1;
            m_state = State::escape;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(*p++);
        switch (m_state) {
        // Not reached: ground is handled before the switch.
        case State::ground:
            break;
        case State::escape:
            // A new CSI clears every parameter slot so that digits accumulate from zero.
            if (c == '[') {
                m_state = State::csi;
                m_private = false;
                m_intermediate = false;
                m_paramCount = 0;
                for (int& v : m_params)
                    v = 0;
            } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
                // Every string type enters the same state; only an OSC body is collected.
                m_state = State::string;
                m_osc = c == ']';
                m_oscBody.clear();
            } else if (c == 'c') {
                reset(); // RIS
                m_state = State::ground;
            } else if (c == 0x1b) {
                m_state = State::escape;
            } else if (c >= 0x20 && c <= 0x2f) {
                // Intermediate of a longer escape (charset designation and
                // the like): its final byte is ordinary text to us.
                m_state = State::escape;
            } else if (c < 0x20 && c != 0x18 && c != 0x1a) {
                // Controls inside an escape are executed and the escape goes on.
            } else {
                // Any other final byte, or CAN or SUB, ends the escape with nothing recorded.
                m_state = State::ground;
            }
            break;
        case State::csi:
        case State::csiIgnore:
            if (c >= '0' && c <= '9') {
                if (m_state == State::csi) {
                    // A digit before any separator opens the first parameter. Accumulation stops
                    // once a value reaches 100000, which keeps it below 1000000.
                    if (m_paramCount == 0)
                        m_paramCount = 1;
                    int& v = m_params[m_paramCount - 1];
                    if (v < 100000)
                        v = v * 10 + (c - '0');
                }
            } else if (c == ';' || c == ':') {
                if (m_state == State::csi) {
                    // A leading ';' counts as an empty first parameter: ESC[;5H gives {0, 5}. A
                    // seventeenth parameter exceeds maxParams, and the whole sequence is then
                    // ignored.
                    if (m_paramCount == 0)
                        m_paramCount = 1;
                    if (m_paramCount < maxParams)
                        m_params[m_paramCount++] = 0;
                    else
                        m_state = State::csiIgnore;
                }
            } else if (c >= 0x3c && c <= 0x3f) {
                // A '?' anywhere marks the sequence as private; '<', '=' or '>' send it to
                // csiIgnore, so it is never acted on.
                m_private = m_private || c == '?';
                if (c != '?')
                    m_state = State::csiIgnore;
            } else if (c >= 0x20 && c <= 0x2f) {
                // An intermediate byte lets parsing continue but stops finishCsi from acting on
                // the sequence.
                m_intermediate = true;
            } else if (c >= 0x40 && c <= 0x7e) {
                // An ignored sequence still consumes its final byte; p - begin is just past it.
                if (m_state == State::csi)
                    finishCsi(char(c), p - begin);
                m_state = State::ground;
            } else if (c == 0x1b) {
                // ESC aborts the CSI and starts a new escape.
                m_state = State::escape;
            } else if (c == 0x18 || c == 0x1a) {
                m_state = State::ground;
            }
            // Other controls are executed without ending the sequence.
            break;
        case State::string:
            if (c == 0x07) {
                finishOsc(true, p - begin);
                m_state = State::ground;
            } else if (c == 0x18 || c == 0x1a) {
                // CAN or SUB abandons the string without reporting it.
                m_osc = false;
                m_state = State::ground;
            } else if (c == 0x1b) {
                m_state = State::stringEscape;
            } else if (m_osc && m_oscBody.size() <= maxOscBody) {
                m_oscBody.append(char(c));
            }
            break;
        case State::stringEscape:
            // ESC \ ends the string; any other escape starts anew.
            if (c == '\\') {
                finishOsc(false, p - begin);
                m_state = State::ground;
            } else {
                m_osc = false;
                m_state = State::escape;
                // Stepping back makes the escape state read this byte again, so ESC ] inside an
                // OSC starts a new OSC.
                --p;
            }
            break;
        }
    }
}
