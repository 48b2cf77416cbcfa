#pragma once

#include <QByteArrayView>

#include <cstdint>
#include <vector>

// Follows the parser's view of the output (ground, escape, control sequence,
// string) and finds what the parser library cannot take: control sequences
// with more parameters than its fixed array holds, and parameters too long
// for its integer. Those bytes are cut (the sequence keeps its first 16
// parameters, a parameter its first 9 digits). It also follows the scrolling
// margins a program set, so that a resize can drop margins the new size
// no longer holds. Sequences may be split across chunks.
class TerminalInputGuard {
public:
    struct Cut {
        qsizetype from; // offset in the scanned chunk
        qsizetype to;   // one past the last byte dropped
    };

    static constexpr int maxParams = 16;
    static constexpr int maxDigits = 9;

    void scan(QByteArrayView bytes);
    // Byte ranges of the last scanned chunk to leave out, in order.
    const std::vector<Cut>& cuts() const { return m_cuts; }

    bool inGround() const { return m_state == State::ground; }
    // Top margin (0-based) of the last scrolling region set, 0 when none.
    int regionTop() const { return m_regionTop; }
    // Left margin (0-based) of the last left/right margins set, 0 when none
    // (the parser keeps it even while the margin mode is off).
    int regionLeft() const { return m_regionLeft; }
    // The caller wrote its own reset of the margins.
    void marginsReset();

private:
    enum class State : std::uint8_t { ground, escape, csiLeader, csiParams, csiIntermediate, string, stringEscape };
    void drop(qsizetype at);
    void finishCsi(unsigned char final);

    State m_state = State::ground;
    bool m_private = false;
    bool m_intermediate = false;
    int m_separators = 0;
    int m_digits = 0;
    int m_params[2] = {};
    int m_paramIndex = 0;
    int m_regionTop = 0;
    int m_regionLeft = 0;
    std::vector<Cut> m_cuts;
};
