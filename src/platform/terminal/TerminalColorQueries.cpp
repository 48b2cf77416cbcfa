/*
 * Builds xterm-style answers to OSC 4, 10 and 11 colour queries. The body is split on ';' and its
 * first field is read as the code. Each "?" standing in place of a colour adds one OSC reply
 * carrying that colour in rgbSpec's form, ended with BEL or ST as the question was.
 */
#include "platform/terminal/TerminalColorQueries.h"

#include <QList>

#include <cstdio>

namespace TerminalColorQueries {

QByteArray rgbSpec(std::uint32_t color)
{
    char out[24];
    // Multiplying by 0x101 repeats the byte, so 0xAB becomes 0xABAB and 0xFF becomes 0xFFFF.
    const auto channel = [&](int shift) { return unsigned((color >> shift) & 0xFF) * 0x101u; };
    std::snprintf(out, sizeof out, "rgb:%04x/%04x/%04x", channel(16), channel(8), channel(0));
    return QByteArray(out);
}

QByteArray reply(QByteArrayView body, const TerminalColorScheme& colors, bool belTerminated)
{
    const QByteArray end = belTerminated ? QByteArray("\x07") : QByteArray("\x1b\\");
    const QList<QByteArray> parts = body.toByteArray().split(';');
    // A body with only a code, such as "11", asks nothing.
    if (parts.size() < 2)
        return {};
    bool ok = false;
    const int code = parts[0].toInt(&ok);
    if (!ok)
        return {};
    QByteArray out;
    if (code == 4) {
        // Pairs of index and colour.
        for (qsizetype i = 1; i + 1 < parts.size(); i += 2) {
            const int index = parts[i].toInt(&ok);
            // An index outside 0..255, or a pair that sets a colour, gets no answer, but later
            // pairs are still read.
            if (!ok || index < 0 || index > 255 || parts[i + 1] != "?")
                continue;
            out += "\x1b]4;" + QByteArray::number(index) + ';' + rgbSpec(colors.indexed(index)) + end;
        }
    } else if (code == 10 || code == 11) {
        // Further parameters go on to the next dynamic colours: "10;?;?"
        // asks for the foreground and then the background.
        for (qsizetype i = 1; i < parts.size(); ++i) {
            // With "10;?;?", i=1 gives 10 and i=2 gives 11. A code of 11 with a second field
            // reaches 12 and stops.
            const int which = code + int(i) - 1;
            if (which > 11)
                break;
            if (parts[i] != "?")
                continue;
            out += "\x1b]" + QByteArray::number(which) + ';'
                + rgbSpec(which == 10 ? colors.foreground : colors.background) + end;
        }
    }
    return out;
}

} // namespace TerminalColorQueries
