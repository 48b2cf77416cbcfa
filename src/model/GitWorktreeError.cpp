/*
 * Renders a worktree error two ways: description() wraps the message as an escaped literal inside
 * "commandFailed(…)", and readableText() gives the trimmed message or a fixed sentence when it is
 * blank.
 */
#include "model/GitWorktreeError.h"

#include <QList>

namespace {

// The message as a double-quoted literal with backslash escapes, the way the
// error has always been shown to the user.
QString quotedLiteral(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    // Works on code points, so a character beyond U+FFFF is one unit and never split into escaped
    // halves.
    for (const uint u : text.toUcs4()) {
        const char32_t c = u;
        switch (c) {
        case U'\0': out += QStringLiteral("\\0"); break;
        case U'\t': out += QStringLiteral("\\t"); break;
        case U'\n': out += QStringLiteral("\\n"); break;
        case U'\r': out += QStringLiteral("\\r"); break;
        case U'"': out += QStringLiteral("\\\""); break;
        case U'\'': out += QStringLiteral("\\'"); break;
        case U'\\': out += QStringLiteral("\\\\"); break;
        default:
            if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))
                out += QStringLiteral("\\u{%1}").arg(uint(c), 0, 16);
            else
                out += QString::fromUcs4(&c, 1);
        }
    }
    out += u'"';
    return out;
}

} // namespace

QString GitWorktreeError::description() const
{
    switch (kind) {
    case Kind::commandFailed: return QStringLiteral("commandFailed(") + quotedLiteral(message) + u')';
    case Kind::cancelled: return QStringLiteral("cancelled");
    }
    return QString();
}

QString GitWorktreeError::readableText() const
{
    const QString text = message.trimmed();
    if (!text.isEmpty()) return text;
    // A commandFailed whose message is only whitespace also lands here.
    return kind == Kind::cancelled ? QStringLiteral("git did not answer.") : QStringLiteral("git failed without a message.");
}
