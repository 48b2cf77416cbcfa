#pragma once

#include <QList>
#include <QString>
#include <optional>

// A piece of an assistant's text after fenced code is cut out of it: prose,
// or one fenced block with its language.
struct MessageSegment {
    enum class Kind { text, code };

    Kind kind = Kind::text;
    QString text;                    // prose
    std::optional<QString> language; // code; none when the fence named none
    QString source;                  // code

    static MessageSegment prose(const QString& text) { return {Kind::text, text, std::nullopt, {}}; }
    static MessageSegment code(const std::optional<QString>& language, const QString& source)
    {
        return {Kind::code, {}, language, source};
    }
    bool operator==(const MessageSegment&) const = default;
};

// Cuts a text at its fence lines (three backticks after optional spaces or
// tabs). A fence never closed turns back into prose.
QList<MessageSegment> splitFencedCode(const QString& text);
