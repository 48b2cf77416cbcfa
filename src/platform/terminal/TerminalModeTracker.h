#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <vector>

// Follows the private modes a program sets (DECSET/DECRST) that the parser
// library keeps to itself: bracketed paste, the mouse protocol and its
// encoding, application cursor keys. Sequences may be split across chunks
// and may combine several modes ("ESC[?1049;2004h").
class TerminalModeTracker {
public:
    enum class Mouse : std::uint8_t { off, x10, normal, buttonEvent, anyEvent };
    enum class Encoding : std::uint8_t { x10, utf8, sgr, urxvt };

    // An OSC 4, 10 or 11 string; the parser library drops the terminator,
    // and the answer ends the way the question did.
    struct ColorQuery {
        qsizetype end = 0; // just past the terminator, in the last scanned chunk
        QByteArray body;   // "11;?"
        bool belTerminated = false;
    };

    void scan(QByteArrayView bytes);
    // Offsets just past each "erase saved lines" (CSI 3 J) in the last scanned chunk.
    const std::vector<qsizetype>& scrollbackClears() const { return m_clears; }
    // Colour strings that ended in the last scanned chunk, in order.
    const std::vector<ColorQuery>& colorQueries() const { return m_colorQueries; }
    void reset();

    bool bracketedPaste() const { return m_bracketedPaste; }
    Mouse mouse() const { return m_mouse; }
    Encoding encoding() const { return m_encoding; }
    bool applicationCursorKeys() const { return m_appCursor; }

private:
    enum class State : std::uint8_t { ground, escape, csi, csiIgnore, string, stringEscape };
    void setMode(int mode, bool on);
    void finishCsi(char final, qsizetype end);
    void finishOsc(bool bel, qsizetype end);

    State m_state = State::ground;
    bool m_private = false;
    bool m_intermediate = false;
    bool m_bracketedPaste = false;
    bool m_appCursor = false;
    Mouse m_mouse = Mouse::off;
    Encoding m_encoding = Encoding::x10;
    int m_paramCount = 0;
    static constexpr int maxParams = 16;
    int m_params[maxParams] = {};
    std::vector<qsizetype> m_clears;
    // The OSC string being read, kept only while short (colour strings are).
    bool m_osc = false;
    QByteArray m_oscBody;
    static constexpr qsizetype maxOscBody = 512;
    std::vector<ColorQuery> m_colorQueries;
};
