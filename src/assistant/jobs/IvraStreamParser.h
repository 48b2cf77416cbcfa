#pragma once

#include "platform/GraphemeCounter.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Reads one question's stream-json output: answer text (the first line of
// each assistant message held back until it is known whether it is a
// reaction marker; messages joined by a blank line), the vault files the
// program read, and the final result.
class IvraStreamParser {
public:
    struct Output {
        std::optional<QString> text;
        QStringList citations;
    };

    explicit IvraStreamParser(QString vaultPath);

    Output consume(const QString& line);

    QString vaultPath;
    QStringList citations;
    QSet<QString> citationSet;
    bool streamedText = false;
    std::optional<bool> succeeded;
    std::optional<QString> ivraReaction;
    bool buffering = true;
    QString pending;
    // The message whose text is read now: its id, or none before the first
    // and for a message that came without one.
    std::optional<QString> messageId;

    // The first line is held until it is known whether it is a reaction
    // marker: until a newline, or this many characters.
    static constexpr qsizetype kHeldClusterLimit = 41;
    // A held line this long in UTF-16 code units is let go as at 41
    // characters, however few characters it makes (one letter with endless
    // combining marks): no 40 ordinary characters come near it, the longest
    // emoji sequences being 15 code units each.
    static constexpr qsizetype kHeldCodeUnitLimit = kHeldClusterLimit * 16;

    // A path the program read, relative to the vault when it lies in it.
    static QString citationFor(const QString& filePath, const QString& vaultPath);
    // The text of the "text" blocks of an "assistant" line, joined; empty otherwise.
    static QString assistantText(const QString& line);

private:
    std::optional<QString> processText(const QString& text);
    std::optional<QString> flushPending();
    bool takeMarker(const QString& firstLine);
    // A new assistant message: what the last one held is let go, and the
    // new one's first line is held in turn.
    std::optional<QString> beginMessage();
    // Text on its way out: after an earlier message's text, a blank line first.
    std::optional<QString> shown(std::optional<QString> text);

    // Text has been shown and the current message has shown none yet.
    bool m_joinOwed = false;
    bool m_anyShown = false;
    // Line feeds at the end of what was shown, up to two.
    int m_trailingNewlines = 0;

    // Clusters of pending, counted as it grows.
    GraphemeCounter m_heldClusters;
};
