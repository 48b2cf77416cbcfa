#pragma once

#include <QString>

#include <compare>
#include <optional>

// The installed version of the claude program: three numbers, ordered.
struct ClaudeVersion {
    qint64 major = 0;
    qint64 minor = 0;
    qint64 patch = 0;

    auto operator<=>(const ClaudeVersion&) const = default;

    // "1.2.3"
    QString description() const;

    // The first "a.b.c" anywhere in the text; absent when there is none or a
    // number does not fit in 64 bits.
    static std::optional<ClaudeVersion> parse(const QString& text);
};
