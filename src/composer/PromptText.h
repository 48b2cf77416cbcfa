#pragma once

#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

class QTextDocument;

// The prompt text convention: a prompt and every message are one plain
// string in which Figma and GitHub links and absolute media paths travel as
// text. The reader cuts such a string into chunks; chips and stacks are only a
// view of it, and the writer gives the same string back.

// Lower-case extensions of image files (a PDF counts as one) and of videos.
const QSet<QString>& attachmentImageExtensions();
const QSet<QString>& attachmentVideoExtensions();
// The path's extension, lower-cased, is in one of the two sets / the video set.
bool isMediaFile(const QString& path);
bool isVideoFile(const QString& path);

// "/[^\n]+?\.(?i:png|…|webm)(?=\s|$)": an absolute media path candidate.
const QString& imagePathPattern();
// The compiled patterns; each is invalid (and finds nothing) if it failed to compile.
const QRegularExpression& imagePathRegex();
const QRegularExpression& figmaURLRegex();
const QRegularExpression& githubURLRegex();
// The same two link patterns, held again for the editor's link absorption.
const QRegularExpression& figmaInlineRegex();
const QRegularExpression& githubInlineRegex();

// One piece of a prompt or message string. A link keeps its characters
// exactly as matched (a parsed URL would rewrite case and escapes); a media
// stack keeps its paths exactly as written.
struct MessageChunk {
    enum class Kind { text, figma, github, image };
    Kind kind = Kind::text;
    QString text;       // text, or the link as written
    QStringList paths;  // image: one path per file, in text order

    static MessageChunk makeText(const QString& s) { return {Kind::text, s, {}}; }
    static MessageChunk figma(const QString& url) { return {Kind::figma, url, {}}; }
    static MessageChunk github(const QString& url) { return {Kind::github, url, {}}; }
    static MessageChunk image(const QStringList& paths) { return {Kind::image, {}, paths}; }
    bool operator==(const MessageChunk&) const = default;
};
// The links-only form: text, figma and github chunks.
using FigmaTextChunk = MessageChunk;

// Links only: earlier start wins, overlapping later links stay inside it.
QList<FigmaTextChunk> splitFigmaChunks(const QString& text);
// Links, then media paths that exist on disk (any kind of entry), with runs
// of files separated only by white space merged into one stack.
QList<MessageChunk> splitMessageChunks(const QString& text);

// The spans [start, end) that imagePathRegex matches, left to right, found
// in time linear in the text's length.
QList<std::pair<qsizetype, qsizetype>> findImagePathCandidates(const QString& text);

// The write-back rule: a chip gives its link, a stack its paths joined by one
// space, any other character (another object's U+FFFC included) itself. One
// space is put between an attachment and its neighbour, attachment or text,
// where no white space separates them.
QString plainTextWithFigmaURLs(const QTextDocument& document);
