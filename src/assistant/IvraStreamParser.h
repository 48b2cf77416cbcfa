#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Reads one question's stream-json output: answer text (the first line held
// back until it is known whether it is a reaction marker), the vault files the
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

    // A path the program read, relative to the vault when it lies in it.
    static QString citationFor(const QString& filePath, const QString& vaultPath);
    // The text of the "text" blocks of an "assistant" line, joined; empty otherwise.
    static QString assistantText(const QString& line);

private:
    std::optional<QString> processText(const QString& text);
    std::optional<QString> flushPending();
    bool takeMarker(const QString& firstLine);
};
