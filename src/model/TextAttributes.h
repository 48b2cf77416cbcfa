#pragma once

#include <QColor>
#include <QFont>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <optional>

// A set of rich-text attributes as the prompt editor and the transcript give
// them to text: font, colour, paragraph line height and, for typed text, a
// baseline offset. Lengths are in device-independent pixels.
struct TextAttributes {
    struct ParagraphStyle {
        qreal minimumLineHeight = 0;
        qreal maximumLineHeight = 0;
        bool operator==(const ParagraphStyle&) const = default;
    };

    QFont font;
    QColor foregroundColor;
    ParagraphStyle paragraphStyle;
    // Upward shift of the baseline; absent for attachment runs.
    std::optional<qreal> baselineOffset;

    bool operator==(const TextAttributes&) const = default;

    // Qt's form of the character attributes. Qt takes the baseline offset as a
    // percentage of the font's height, so this needs a GUI application.
    QTextCharFormat charFormat() const;
    // A fixed line height when minimum and maximum agree, else at least the minimum.
    QTextBlockFormat blockFormat() const;
};
