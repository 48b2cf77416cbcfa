/*
 * Turns the stream-json lines of one answer, fed one at a time to consume, into text to show,
 * citations, a reaction and a success flag. consume picks a path by each line's type: whole
 * assistant messages, stream_event deltas, or the closing result. Answer text goes first through
 * processText, which holds each message's first line in pending until a newline or a length limit
 * shows whether it is a reaction marker. It then goes through shown, which puts a blank line
 * between messages. beginMessage closes one message and opens the next, and the result line lets
 * go of what is still held.
 */
#include "assistant/jobs/IvraStreamParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QLatin1String kMarkerOpen("[[react:");
const QLatin1String kMarkerClose("]]");

// isSpace is true for each of these, so trimSpaces must test for them separately to keep them.
bool isLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar(0x0B) || c == QChar(0x0C) || c == QChar(0x85) || c == QChar(0x2028)
        || c == QChar(0x2029);
}

// White space trimmed, line breaks kept.
QString trimSpaces(const QString& s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && s.at(b).isSpace() && !isLineBreak(s.at(b))) ++b;
    while (e > b && s.at(e - 1).isSpace() && !isLineBreak(s.at(e - 1))) --e;
    return s.mid(b, e - b);
}

std::optional<QJsonObject> parseObject(const QString& line)
{
    const QString t = line.trimmed();
    if (t.isEmpty()) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(t.toUtf8());
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

} // namespace

IvraStreamParser::IvraStreamParser(QString vault)
    : vaultPath(std::move(vault))
{
}

// Example: vault "/v" and "/v/notes/a.md" give "notes/a.md"; an absolute path outside it, such as
// "/x/wiki/b.md", gives what follows its first "/wiki/", here "b.md"; anything else comes back
// whole.
QString IvraStreamParser::citationFor(const QString& filePath, const QString& vaultPath)
{
    const QString root = vaultPath.endsWith(u'/') ? vaultPath : vaultPath + u'/';
    if (filePath.startsWith(root)) return filePath.mid(root.size());
    const QLatin1String wiki("/wiki/");
    if (filePath.startsWith(u'/')) {
        const qsizetype at = filePath.indexOf(wiki);
        if (at >= 0) return filePath.mid(at + wiki.size());
    }
    return filePath;
}

QString IvraStreamParser::assistantText(const QString& line)
{
    const auto obj = parseObject(line);
    if (!obj || obj->value(QLatin1String("type")).toString() != QLatin1String("assistant")) return QString();
    QString text;
    const QJsonArray content = obj->value(QLatin1String("message")).toObject().value(QLatin1String("content")).toArray();
    for (const QJsonValue& v : content) {
        const QJsonObject block = v.toObject();
        if (block.value(QLatin1String("type")).toString() != QLatin1String("text")) continue;
        const QJsonValue t = block.value(QLatin1String("text"));
        if (t.isString()) text += t.toString();
    }
    return text;
}

IvraStreamParser::Output IvraStreamParser::consume(const QString& line)
{
    Output out;
    const auto obj = parseObject(line);
    if (!obj) return out;
    const QJsonValue typeValue = obj->value(QLatin1String("type"));
    if (!typeValue.isString()) return out;
    const QString type = typeValue.toString();

    if (type == QLatin1String("assistant")) {
        const QJsonObject message = obj->value(QLatin1String("message")).toObject();
        std::optional<QString> before;
        // Without partial messages a message shows itself only here: each
        // of its blocks comes as a line of its own, under the message's id.
        if (!streamedText) {
            const QJsonValue id = message.value(QLatin1String("id"));
            const std::optional<QString> thisId = id.isString() ? std::optional<QString>(id.toString()) : std::nullopt;
            // A missing id, or one unlike the last, starts a new message. Blocks that repeat the
            // current id stay in it, so a first line still held is not let go between them.
            if (!thisId || thisId != messageId) before = beginMessage();
            messageId = thisId;
        }
        QString text;
        const QJsonArray content = message.value(QLatin1String("content")).toArray();
        for (const QJsonValue& v : content) {
            const QJsonObject block = v.toObject();
            const QString blockType = block.value(QLatin1String("type")).toString();
            if (blockType == QLatin1String("text")) {
                // Once a text delta has arrived, the text came through stream_event lines, and
                // adding it again here would show it twice.
                if (streamedText) continue;
                const QJsonValue t = block.value(QLatin1String("text"));
                if (t.isString()) text += t.toString();
            } else if (blockType == QLatin1String("tool_use")) {
                if (block.value(QLatin1String("name")).toString() != QLatin1String("Read")) continue;
                const QJsonValue input = block.value(QLatin1String("input"));
                if (!input.isObject()) continue;
                const QJsonValue path = input.toObject().value(QLatin1String("file_path"));
                if (!path.isString()) continue;
                const QString citation = citationFor(path.toString(), vaultPath);
                // citationSet keeps out repeats while the list keeps their order; out.citations
                // carries only the ones new with this line.
                if (citationSet.contains(citation)) continue;
                citationSet.insert(citation);
                citations.append(citation);
                out.citations.append(citation);
            }
        }
        std::optional<QString> after = text.isEmpty() ? std::nullopt : shown(processText(text));
        if (before && after) out.text = *before + *after;
        else out.text = before ? before : after;
    } else if (type == QLatin1String("stream_event")) {
        const QJsonObject event = obj->value(QLatin1String("event")).toObject();
        const QString eventType = event.value(QLatin1String("type")).toString();
        if (eventType == QLatin1String("message_start")) {
            const QJsonValue id = event.value(QLatin1String("message")).toObject().value(QLatin1String("id"));
            messageId = id.isString() ? std::optional<QString>(id.toString()) : std::nullopt;
            out.text = beginMessage();
            return out;
        }
        if (eventType != QLatin1String("content_block_delta")) return out;
        const QJsonObject delta = event.value(QLatin1String("delta")).toObject();
        if (delta.value(QLatin1String("type")).toString() != QLatin1String("text_delta")) return out;
        const QJsonValue t = delta.value(QLatin1String("text"));
        if (!t.isString() || t.toString().isEmpty()) return out;
        streamedText = true;
        out.text = shown(processText(t.toString()));
    } else if (type == QLatin1String("result")) {
        const QJsonValue isError = obj->value(QLatin1String("is_error"));
        succeeded = isError.isBool() ? !isError.toBool() : true;
        // The last message's held first line is let go here; without this, an answer shorter than
        // one line would never show.
        out.text = shown(flushPending());
    }
    return out;
}

std::optional<QString> IvraStreamParser::beginMessage()
{
    std::optional<QString> held = shown(flushPending());
    buffering = true;
    // A join is owed only when something was shown before, so the first message starts with no
    // blank line.
    m_joinOwed = m_anyShown;
    return held;
}

std::optional<QString> IvraStreamParser::shown(std::optional<QString> text)
{
    if (!text || text->isEmpty()) return std::nullopt;
    if (m_joinOwed) {
        m_joinOwed = false;
        // Tops up what was shown to two newlines: after "a\n" one newline is prepended, after
        // "a\n\n" none, and after "a" two.
        text->prepend(QString(2 - m_trailingNewlines, u'\n'));
    }
    m_anyShown = true;
    int trailing = 0;
    for (qsizetype i = text->size() - 1; i >= 0 && trailing < 2 && text->at(i) == u'\n'; --i) ++trailing;
    // Text made only of newlines adds to the count before it, so "\n" after "a\n" makes two;
    // otherwise only this text's own end counts, capped at two.
    m_trailingNewlines = trailing == text->size() ? std::min(2, m_trailingNewlines + trailing) : trailing;
    return text;
}

bool IvraStreamParser::takeMarker(const QString& firstLine)
{
    // The size test keeps the two ends from overlapping; "[[react:]]", ten characters, matches and
    // gives an empty reaction.
    if (!firstLine.startsWith(kMarkerOpen) || !firstLine.endsWith(kMarkerClose)
        || firstLine.size() < kMarkerOpen.size() + kMarkerClose.size())
        return false;
    // Every marker leaves the text; the first one found is the reaction.
    if (!ivraReaction)
        ivraReaction
            = trimSpaces(firstLine.mid(kMarkerOpen.size(), firstLine.size() - kMarkerOpen.size() - kMarkerClose.size()));
    return true;
}

std::optional<QString> IvraStreamParser::processText(const QString& text)
{
    if (!buffering) return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    // What is held has no newline yet, so only the new text is searched.
    const qsizetype nlInText = text.indexOf(u'\n');
    pending += text;
    if (nlInText < 0) {
        // With still no newline, holding goes on while pending stays under both limits; past
        // either, all of pending goes out unchecked for a marker.
        if (pending.size() <= kHeldCodeUnitLimit && m_heldClusters.update(pending) < kHeldClusterLimit)
            return std::nullopt;
        buffering = false;
        m_heldClusters.reset();
        return std::exchange(pending, QString());
    }
    buffering = false;
    m_heldClusters.reset();
    // This finds the newline's place in pending: with "ab" held and "c\nd" arriving, pending is
    // "abc\nd", so 5 - 3 + 1 = 3.
    const qsizetype nl = pending.size() - text.size() + nlInText;
    const QString all = std::exchange(pending, QString());
    const QString first = trimSpaces(all.left(nl));
    const QString rest = all.mid(nl + 1);
    // A marker line leaves together with its newline; when nothing followed it, nothing is shown.
    if (takeMarker(first)) return rest.isEmpty() ? std::nullopt : std::optional<QString>(rest);
    return first + u'\n' + rest;
}

std::optional<QString> IvraStreamParser::flushPending()
{
    if (!buffering) return std::nullopt;
    buffering = false;
    m_heldClusters.reset();
    const QString held = std::exchange(pending, QString());
    if (held.isEmpty()) return std::nullopt;
    // Held text that is a marker once trimmed is dropped; any other held text comes out untrimmed.
    if (takeMarker(trimSpaces(held))) return std::nullopt;
    return held;
}
