/*
 * Finds the model and context-token count of an agent session's latest assistant reply. live()
 * maps a working folder to a transcript folder under home, picks that folder's newest ".jsonl"
 * file and reads it backwards in blocks, stopping at the first line from the end that
 * parseTerminalUsageLine accepts. fromTranscript() instead hands a whole supplied text to
 * parseTerminalUsage, which walks its lines from the end the same way. Both return readers whose
 * closure captures all they need, so a reader holds no state between calls.
 */
#include "model/TerminalUsageReader.h"

#include "platform/JsonNumbers.h"
#include "platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

qint64 integerOrZero(const QJsonValue& v)
{
    return JsonNumbers::integer(v).value_or(0);
}

// Bytes read per step from the file's end; a line longer than this spans several blocks and is
// gathered piece by piece in carry.
constexpr qint64 kBlock = 64 * 1024;

} // namespace

std::optional<TerminalUsage> parseTerminalUsageLine(const QByteArray& line)
{
    if (line.isEmpty()) return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    // A line that is not a JSON object, such as a half-written last line, is passed over rather
    // than ending the search.
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonValue message = doc.object().value(QStringLiteral("message"));
    if (!message.isObject()) return std::nullopt;
    const QJsonObject m = message.toObject();
    const QJsonValue role = m.value(QStringLiteral("role"));
    // Only replies with role "assistant" count; any other line gives none, and the search moves on
    // to earlier lines.
    if (!role.isString() || role.toString() != u"assistant") return std::nullopt;
    const QJsonValue model = m.value(QStringLiteral("model"));
    const QJsonValue usage = m.value(QStringLiteral("usage"));
    if (!model.isString() || !usage.isObject()) return std::nullopt;
    const QJsonObject u = usage.toObject();
    qint64 used = 0;
    // Example: input 10, cache-read 2000, cache-creation 5 gives 2015; any other usage keys are
    // not added, and a key for which JsonNumbers::integer gives no value adds 0.
    for (const auto key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
        used = JsonNumbers::saturatingAdd(used, integerOrZero(u.value(QLatin1String(key))));
    return TerminalUsage{model.toString(), used};
}

std::optional<TerminalUsage> parseTerminalUsage(const QString& transcript)
{
    // The last qualifying line wins, so walk from the end and stop there.
    const QList<QStringView> lines = QStringView(transcript).split(u'\n', Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        // Each line is converted to UTF-8 only when it is reached, so the lines before the last
        // qualifying one are never converted.
        if (auto u = parseTerminalUsageLine(it->toUtf8())) return u;
    }
    return std::nullopt;
}

// Only '/' and '.' become '-'; every other character is kept as it is.
QString TerminalUsageReader::projectFolderName(const QString& workingDirectory)
{
    QString name = workingDirectory;
    name.replace(u'/', u'-');
    name.replace(u'.', u'-');
    return name;
}

QString TerminalUsageReader::transcriptFolder(const QString& home, const QString& workingDirectory)
{
    return home + QStringLiteral("/.claude/projects/") + projectFolderName(workingDirectory);
}

std::optional<QString> TerminalUsageReader::newestTranscriptPath(const QString& folder)
{
    QDir dir(folder);
    if (!dir.exists()) return std::nullopt;
    // Hidden and System entries are listed so that dot-named files are seen too; the order is the
    // file system's, which decides ties.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::NoSort);
    std::optional<QString> best;
    QDateTime bestDate;
    for (const QString& name : names) {
        if (!name.endsWith(QStringLiteral(".jsonl"))) continue;
        const QString path = folder + u'/' + name;
        QDateTime date = QFileInfo(path).lastModified();
        // A file whose time cannot be read gets year 1, so it loses to any file with a readable
        // time and wins only while it is the first one seen.
        if (!date.isValid()) date = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
        // The strict comparison keeps the earlier of two equal times, so the first file listed
        // wins a tie.
        if (!best || date > bestDate) {
            best = path;
            bestDate = date;
        }
    }
    return best;
}

std::optional<TerminalUsage> TerminalUsageReader::lastUsageInFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // pos marks the end of the part of the file not yet read.
    qint64 pos = file.size();
    // Pieces of the line that continues past the block being read, in file
    // order; joined only once the line is complete, so a very long line costs
    // no more than its length.
    QByteArrayList carry;
    while (pos > 0) {
        // Example: a 150000-byte file is read as 84464..150000, then 18928..84464, then 0..18928.
        const qint64 start = std::max<qint64>(0, pos - kBlock);
        if (!file.seek(start)) return std::nullopt;
        const QByteArray chunk = file.read(pos - start);
        // A short read gives none rather than parsing a partial block.
        if (chunk.size() != pos - start) return std::nullopt;
        pos = start;
        qsizetype end = chunk.size();
        while (end > 0) {
            // The bytes after this newline, up to end, make a whole line: end is either the
            // block's end, where carry holds the line's later pieces, or an earlier newline.
            const qsizetype nl = chunk.lastIndexOf('\n', end - 1);
            if (nl < 0) break;
            QByteArray line = chunk.mid(nl + 1, end - nl - 1);
            // The carried pieces complete a line that began in this block and ran on into later
            // blocks.
            if (!carry.isEmpty()) {
                line += carry.join();
                carry.clear();
            }
            // The first qualifying line from the end returns at once; earlier blocks are never
            // read.
            if (auto u = parseTerminalUsageLine(line)) return u;
            end = nl;
        }
        // The text before the block's first newline is the tail of a line that starts in an
        // earlier block; prepending keeps carry in file order, and a block with no newline is
        // carried whole.
        carry.prepend(chunk.left(end));
    }
    // Once offset 0 is reached, carry holds the file's first line; an empty file gives an empty
    // line and so none.
    return parseTerminalUsageLine(carry.join());
}

TerminalUsageReader TerminalUsageReader::live(const QString& home)
{
    // An empty home means the user's home folder from Paths::home().
    const QString base = home.isEmpty() ? Paths::home() : home;
    // The folder is listed afresh on every read, so a transcript created after the reader was made
    // is picked up by the next call.
    return TerminalUsageReader{[base](const QString& workingDirectory) -> std::optional<TerminalUsage> {
        const auto newest = newestTranscriptPath(transcriptFolder(base, workingDirectory));
        if (!newest) return std::nullopt;
        return lastUsageInFile(*newest);
    }};
}

TerminalUsageReader TerminalUsageReader::fromTranscript(std::function<std::optional<QString>(const QString&)> loadTranscript)
{
    return TerminalUsageReader{[load = std::move(loadTranscript)](const QString& workingDirectory) -> std::optional<TerminalUsage> {
        // An empty loader gives none instead of throwing std::bad_function_call.
        if (!load) return std::nullopt;
        const auto text = load(workingDirectory);
        if (!text) return std::nullopt;
        return parseTerminalUsage(*text);
    }};
}
