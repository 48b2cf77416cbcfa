/*
 * Manages the vault files around captures and reactions. It names an uploaded file and moves it
 * into the vault's raw folder without overwriting anything, and detects HEIC images by their
 * header, converting them to JPEG with an external tool. It also formats reaction lines and
 * appends them to _system/feedback.md, and lists the raw folder newest first. The
 * anonymous-namespace helpers hold no state: ivraCaptureFilename sanitises the name before
 * ivraMoveToVaultRaw looks for a free one.
 */
#include "assistant/IvraVault.h"

#include "assistant/Graphemes.h"
#include "platform/CommandRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

const QString kFeedbackHeader
    = QStringLiteral("# Ivra feedback\n\nUser reactions to answers (emoji + the question it was on).\n\n");

QString lastPathComponent(const QString& name)
{
    QString s = name;
    while (s.size() > 1 && s.endsWith(u'/')) s.chop(1);
    // Trailing slashes are chopped down to one character, so a name of slashes alone returns "/",
    // and "a/b/" gives "b".
    if (s == QLatin1String("/")) return s;
    const qsizetype slash = s.lastIndexOf(u'/');
    return slash < 0 ? s : s.mid(slash + 1);
}

bool isLineBreak(char32_t c)
{
    // Covers LF, CR, vertical tab, form feed, NEL and the Unicode line and paragraph separators.
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isControl(char32_t c)
{
    // These are the C0 range, DEL and the C1 range, which include tab and the ASCII line breaks.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Splits at the scalars matching pred and joins the pieces with a space.
QString replaceRuns(const QString& text, const std::function<bool(char32_t)>& pred, bool dropEmpty)
{
    QStringList pieces;
    QString current;
    for (char32_t c : text.toUcs4()) {
        if (pred(c)) {
            pieces << current;
            current.clear();
        } else {
            current += QString::fromUcs4(&c, 1);
        }
    }
    pieces << current;
    // Each match ends a piece, so adjacent matches leave empty pieces. "a\n\nb" gives "a  b", or
    // "a b" when dropEmpty removes the empty ones.
    if (dropEmpty) pieces.removeAll(QString());
    return pieces.join(u' ');
}

// Stem and extension at the last dot; a name starting with its only dot has none.
std::pair<QString, QString> splitExtension(const QString& name)
{
    // "a.tar.gz" gives ("a.tar", "gz"), while ".hidden" and "noext" keep the whole name as stem.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

bool exists(const QString& path)
{
    // A dangling link still takes the name.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

enum class Placed { Done, Taken, Failed };

// Puts the file at target without ever replacing what is there: a hard link
// and unlink, or copy-then-remove across file systems.
Placed placeAt(const QString& from, const QString& target)
{
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(target);
    // link fails with EEXIST when the target exists, so nothing is replaced. On success the source
    // name is unlinked, leaving only the new one.
    if (::link(src.constData(), dst.constData()) == 0) {
        ::unlink(src.constData());
        return Placed::Done;
    }
    if (errno == EEXIST) return Placed::Taken;
    // Only errors meaning a hard link cannot be made here fall through to copying; any other error
    // fails.
    if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return Placed::Failed;
    if (exists(target)) return Placed::Taken;
    // QFile::copy does not overwrite, so a name taken after the check above makes the copy fail,
    // and that then counts as Taken.
    if (!QFile::copy(from, target)) return exists(target) ? Placed::Taken : Placed::Failed;
    // The source is removed only after a complete copy.
    QFile::remove(from);
    return Placed::Done;
}

} // namespace

const QStringList& ivraReactionEmojis()
{
    static const QStringList set{QStringLiteral("\U0001F44D"), QStringLiteral("\u2764\uFE0F"),
                                 QStringLiteral("\U0001F3AF"), QStringLiteral("\U0001F604"),
                                 QStringLiteral("\U0001F44E")};
    return set;
}

QString ivraCaptureFilename(const QString& original)
{
    // Keeps the last path component, trimmed. Control characters, spaces and both kinds of slash
    // become underscores.
    const QString trimmed = lastPathComponent(original).trimmed();
    QString safe;
    for (char32_t c : trimmed.toUcs4()) {
        if (isControl(c) || c == U' ' || c == U'/' || c == U'\\')
            safe += u'_';
        else
            safe += QString::fromUcs4(&c, 1);
    }
    QString core = safe;
    while (!core.isEmpty() && (core.front() == u'.' || core.front() == u'_')) core.remove(0, 1);
    while (!core.isEmpty() && (core.back() == u'.' || core.back() == u'_')) core.chop(1);
    // A name made only of dots and underscores becomes "attachment". Otherwise the name keeps its
    // leading and trailing dots and underscores, since only core was stripped.
    if (core.isEmpty()) safe = QStringLiteral("attachment");
    // The byte cut keeps the name, with "-n" and "-converted.jpg" added, under
    // the file system's 255-byte limit.
    return Graphemes::leftUtf8Bytes(Graphemes::left(safe, 128), 200);
}

std::optional<QString> ivraMoveToVaultRaw(const QString& assembledPath, const QString& originalFilename,
                                          const QString& vaultPath)
{
    const QString inbox = QDir(vaultPath).filePath(QStringLiteral("raw"));
    // mkpath's result is not checked; a missing folder surfaces as a Failed placement.
    QDir().mkpath(inbox);
    const QString name = ivraCaptureFilename(originalFilename);
    const auto [stem, ext] = splitExtension(name);
    for (qint64 n = 0;; ++n) {
        QString candidate = name;
        // n counts up until a free name is found, as in photo.jpg, photo-1.jpg, photo-2.jpg; a
        // name without an extension just gets -n appended.
        if (n > 0) candidate = ext.isEmpty() ? stem + u'-' + QString::number(n) : stem + u'-' + QString::number(n) + u'.' + ext;
        const QString target = inbox + u'/' + candidate;
        // This check is only a shortcut: a name taken between it and placeAt comes back as Taken,
        // and the loop tries the next n.
        if (exists(target)) continue;
        switch (placeAt(assembledPath, target)) {
        case Placed::Done: return target;
        case Placed::Failed: return std::nullopt;
        case Placed::Taken: continue;
        }
    }
}

bool isHEIC(const QByteArray& head)
{
    // Bytes 4–7 must be ftyp and bytes 8–11 a listed brand. Non-ASCII brand bytes are rejected
    // before lower-casing.
    if (head.size() < 12) return false;
    if (head.mid(4, 4) != QByteArrayLiteral("ftyp")) return false;
    const QByteArray brand = head.mid(8, 4);
    for (char c : brand)
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    static const QList<QByteArray> brands{"heic", "heix", "hevc", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "heif"};
    return brands.contains(brand.toLower());
}

bool ivraHeifConvertToJPEG(const QString& input, const QString& output)
{
    // Blocks until the tool exits; only exit code 0 counts as success.
    const CommandResult r = CommandRunner::runToolBlocking({QStringLiteral("heif-convert"), input, output});
    return r.code == 0;
}

std::optional<QString> ivraConvertHEICToJPEG(const QString& path, const IvraJpegConverter& runConverter)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray head = f.read(16);
    f.close();
    if (!isHEIC(head)) return std::nullopt;
    const qsizetype slash = path.lastIndexOf(u'/');
    const qsizetype dot = path.lastIndexOf(u'.');
    // The extension is dropped only when the dot lies in the last component after its first
    // character. /a/b.heic gives /a/b-converted.jpg, while /a.d/x gives /a.d/x-converted.jpg.
    const QString base = dot > slash + 1 ? path.left(dot) : path;
    const QString output = base + QStringLiteral("-converted.jpg");
    // A null converter gives nullopt. Success needs both the converter's result and the output
    // file; the input file is left in place.
    if (runConverter && runConverter(path, output) && QFileInfo::exists(output)) return output;
    return std::nullopt;
}

std::optional<QString> ivraFeedbackLine(const QString& emoji, const QString& question, const QString& timestampISO)
{
    if (!ivraReactionEmojis().contains(emoji)) return std::nullopt;
    // Line breaks and then other controls become spaces. The whitespace pass drops empty pieces,
    // so runs collapse and ends are trimmed: "a\n\tb " becomes "a  b " and then "a b".
    QString q = replaceRuns(question, isLineBreak, false);
    q = replaceRuns(q, isControl, false);
    q = replaceRuns(q, [](char32_t c) { return QChar::isSpace(c); }, true);
    q = Graphemes::left(q, 200);
    // After the 200-grapheme cut, double quotes become single ones so the quoted field cannot end
    // early.
    q.replace(u'"', u'\'');
    return QStringLiteral("- [") + timestampISO + QStringLiteral("] ") + emoji + QStringLiteral(" \u2014 \"") + q
        + u'"';
}

bool appendIvraFeedback(const QString& vaultPath, const QString& emoji, const QString& question,
                        const QString& timestampISO)
{
    const auto line = ivraFeedbackLine(emoji, question, timestampISO);
    if (!line) return false;
    const QString folder = QDir(vaultPath).filePath(QStringLiteral("_system"));
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/feedback.md");
    // The header is written only when the file is missing, through QSaveFile so it appears whole
    // or not at all. A failed header write is ignored, and the append below still creates the
    // file.
    if (!QFileInfo::exists(path)) {
        QSaveFile header(path);
        if (header.open(QIODevice::WriteOnly)) {
            header.write(kFeedbackHeader.toUtf8());
            header.commit();
        }
    }
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    f.write((*line + u'\n').toUtf8());
    f.close();
    return true;
}

QList<InboxItem> WikiInboxReader::list(const QString& rawDir)
{
    QDir dir(rawDir);
    // A missing or unreadable folder gives an empty list.
    if (!dir.exists() || !dir.isReadable()) return {};
    const QStringList names
        = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    QList<InboxItem> items;
    for (const QString& name : names) {
        // The Hidden filter admits dot names only for them to be skipped here. Folders and
        // dangling links fail the check below and are skipped too.
        if (name.startsWith(u'.')) continue;
        const QFileInfo info(dir.filePath(name));
        if (!info.exists() || info.isDir()) continue;
        const QDateTime modified = info.lastModified();
        items.append(InboxItem{name, name, info.size(),
                               modified.isValid() ? double(modified.toMSecsSinceEpoch()) / 1000.0 : 0.0});
    }
    // mtime is fractional seconds since the epoch, or 0 when unknown. The stable sort keeps name
    // order among equal times.
    std::stable_sort(items.begin(), items.end(), [](const InboxItem& a, const InboxItem& b) { return a.mtime > b.mtime; });
    return items;
}
