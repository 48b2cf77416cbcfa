/*
 * Packs a row of terminal cells into a compact byte string and unpacks it again. encode trims
 * trailing cells that show nothing and splits the rest into runs of equal colours and flags. Each
 * run is a varint cell count, fg and bg as little-endian 32-bit words, and two flag bytes,
 * followed by one entry per non-continuation cell. decode reverses this and rebuilds the
 * continuation half of each wide cell. maxPackedSize bounds the output so the pointer-based encode
 * can write into a preallocated buffer.
 */
#include "platform/terminal/TerminalLineCodec.h"

#include <algorithm>
#include <vector>

namespace {

// Neither marker byte can occur in what putUtf8 writes, whose lead bytes stay below 0xF5, so
// decode can tell them apart from text.
constexpr unsigned char wideMark = 0xFE;
constexpr unsigned char joinMark = 0xFF;
constexpr std::uint16_t visibleWhenBlank = TerminalCell::reverse | TerminalCell::underline
    | TerminalCell::doubleUnderline | TerminalCell::curlyUnderline | TerminalCell::strike;

// Reads one UTF-8 character at p (< end); returns 0xFFFD for malformed input.
char32_t getUtf8(const unsigned char*& p, const unsigned char* end)
{
    const unsigned char b = *p++;
    if (b < 0x80)
        return b;
    int extra = 0;
    char32_t c = 0;
    // Example: E2 82 AC gives c = 0x2, then 0x82, then 0x20AC.
    if ((b & 0xE0) == 0xC0) {
        extra = 1;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        c = b & 0x07;
    } else {
        return U'\uFFFD';
    }
    while (extra-- > 0) {
        // On a bad or missing continuation byte, p stays on that byte so the next read starts
        // there.
        if (p >= end || (*p & 0xC0) != 0x80)
            return U'\uFFFD';
        c = (c << 6) | (*p++ & 0x3F);
    }
    return c;
}

// Writes c as UTF-8 at o and returns the end; beyond Unicode, U+FFFD.
inline unsigned char* putUtf8(unsigned char* o, char32_t c)
{
    if (c < 0x80) {
        *o++ = (unsigned char)c;
    } else if (c < 0x800) {
        *o++ = (unsigned char)(0xC0 | (c >> 6));
        *o++ = (unsigned char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = (unsigned char)(0xE0 | (c >> 12));
        *o++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        *o++ = (unsigned char)(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        *o++ = (unsigned char)(0xF0 | (c >> 18));
        *o++ = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
        *o++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        *o++ = (unsigned char)(0x80 | (c & 0x3F));
    } else {
        *o++ = 0xEF;
        *o++ = 0xBF;
        *o++ = 0xBD;
    }
    return o;
}

bool getVarint(const unsigned char*& p, const unsigned char* end, unsigned& v)
{
    v = 0;
    // At most five bytes are read; a stream that ends or still has the high bit set after five
    // fails.
    for (int shift = 0; p < end && shift < 35; shift += 7) {
        const unsigned char b = *p++;
        v |= unsigned(b & 0x7F) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

std::uint32_t getU32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bool blankAtEnd(const TerminalCell& c)
{
    // Continuation cells are never trimmed, so a trailing wide cell keeps both halves.
    return (c.flags & TerminalCell::continuation) == 0 && c.isBlank() && c.bg == TerminalCell::defaultColor
        && (c.flags & visibleWhenBlank) == 0;
}

} // namespace

qsizetype TerminalLineCodec::maxPackedSize(int count)
{
    // A run header per cell, every character 4 bytes.
    constexpr qsizetype maxHeader = 5 + 10;
    // One wideMark byte, four bytes for the first character, and a joinMark plus four bytes for
    // each further character.
    constexpr qsizetype maxCell = 1 + 4 + (TerminalCell::maxChars - 1) * 5;
    return qsizetype(std::max(count, 0)) * (maxHeader + maxCell);
}

qsizetype TerminalLineCodec::encode(const TerminalCell* cells, int count, unsigned char* out)
{
    // Trimmed cells are not written, so decode returns fewer columns than count in that case.
    while (count > 0 && blankAtEnd(cells[count - 1]))
        --count;
    // Written through a pointer: lines are packed for every scrolled row, so
    // appending byte by byte shows.
    unsigned char* o = out;
    const auto putU32 = [&o](std::uint32_t v) {
        *o++ = (unsigned char)v;
        *o++ = (unsigned char)(v >> 8);
        *o++ = (unsigned char)(v >> 16);
        *o++ = (unsigned char)(v >> 24);
    };
    int i = 0;
    while (i < count) {
        const TerminalCell& head = cells[i];
        // The continuation bit is stripped so a run's flags describe its lead cells, not wide-cell
        // halves.
        const std::uint16_t flags = head.flags & ~TerminalCell::continuation;
        // Count the cells of this run first, then write its header and text.
        // Runs of one-byte cells (ASCII, or empty) are copied in a tight loop.
        int runCells = 0;
        bool plain = true;
        int j = i;
        while (j < count) {
            const TerminalCell& c = cells[j];
            // Continuation cells never break a run and are not counted; decode recreates them
            // after each wideMark.
            if (c.flags & TerminalCell::continuation) {
                plain = false;
                ++j;
                continue;
            }
            if (c.fg != head.fg || c.bg != head.bg || c.flags != flags)
                break;
            // A plain run stores exactly one byte per cell, with 0 for an empty cell, so it needs
            // no markers.
            plain = plain && c.width != 2 && c.charCount <= 1 && (c.charCount == 0 || c.chars[0] < 0x80);
            ++runCells;
            ++j;
        }
        // Example: runCells 200 is written as C8 01, the low seven bits first.
        for (unsigned v = unsigned(runCells);; v >>= 7) {
            if (v < 0x80) {
                *o++ = (unsigned char)v;
                break;
            }
            *o++ = (unsigned char)(0x80 | (v & 0x7F));
        }
        putU32(head.fg);
        putU32(head.bg);
        *o++ = (unsigned char)(flags & 0xFF);
        *o++ = (unsigned char)(flags >> 8);
        if (plain) {
            for (int k = i; k < j; ++k)
                *o++ = cells[k].charCount ? (unsigned char)cells[k].chars[0] : 0;
            i = j;
            continue;
        }
        for (int k = i; k < j; ++k) {
            const TerminalCell& c = cells[k];
            if (c.flags & TerminalCell::continuation)
                continue;
            if (c.width == 2)
                *o++ = wideMark;
            if (c.charCount == 0) {
                *o++ = 0;
                continue;
            }
            o = putUtf8(o, c.chars[0]);
            // Characters past maxChars are not written, so the size bound above holds.
            for (int m = 1; m < c.charCount && m < TerminalCell::maxChars; ++m) {
                *o++ = joinMark;
                o = putUtf8(o, c.chars[m]);
            }
        }
        i = j;
    }
    return qsizetype(o - out);
}

QByteArray TerminalLineCodec::encode(const TerminalCell* cells, int count)
{
    QByteArray packed(maxPackedSize(count), Qt::Uninitialized);
    packed.truncate(encode(cells, count, reinterpret_cast<unsigned char*>(packed.data())));
    return packed;
}

int TerminalLineCodec::decode(QByteArrayView packed, std::vector<TerminalCell>& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(packed.constData());
    const auto* const end = p + packed.size();
    int columns = 0;
    while (p < end) {
        unsigned runCells = 0;
        // A truncated count or fewer than ten header bytes ends decoding; earlier cells are kept.
        if (!getVarint(p, end, runCells) || end - p < 10)
            break;
        TerminalCell look;
        look.fg = getU32(p);
        look.bg = getU32(p + 4);
        look.flags = std::uint16_t(p[8] | p[9] << 8);
        p += 10;
        for (unsigned n = 0; n < runCells && p < end; ++n) {
            TerminalCell cell = look;
            if (*p == wideMark) {
                cell.width = 2;
                ++p;
                // A wideMark as the last byte ends the run without adding a cell.
                if (p >= end)
                    break;
            }
            if (*p == 0) {
                ++p;
            } else {
                cell.chars[cell.charCount++] = getUtf8(p, end);
                while (p < end && *p == joinMark) {
                    ++p;
                    if (p >= end)
                        break;
                    const char32_t extra = getUtf8(p, end);
                    // Extra joined characters beyond maxChars are read and discarded so p stays in
                    // step.
                    if (cell.charCount < TerminalCell::maxChars)
                        cell.chars[cell.charCount++] = extra;
                }
            }
            out.push_back(cell);
            ++columns;
            // The continuation copy takes the run's colours and flags but no characters.
            if (cell.width == 2) {
                TerminalCell rest = look;
                rest.flags |= TerminalCell::continuation;
                out.push_back(rest);
                ++columns;
            }
        }
    }
    return columns;
}
