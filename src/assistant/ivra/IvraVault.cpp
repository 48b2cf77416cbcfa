#include "assistant/ivra/IvraVault.h"
#include "platform/WriteAll.h"

#include "platform/Graphemes.h"
#include "platform/CommandRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kFeedbackHeader
    = QStringLiteral("# Ivra feedback\n\nUser reactions to answers (emoji + the question it was on).\n\n");

QString lastPathComponent(const QString& name)
{
    QString s = name;
    while (s.size() > 1 && s.endsWith(u'/')) s.chop(1);
    if (s == QLatin1String("/")) return s;
    const qsizetype slash = s.lastIndexOf(u'/');
    return slash < 0 ? s : s.mid(slash + 1);
}

bool isLineBreak(char32_t c)
{
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Invisible format characters (bidi overrides, zero-width spaces) would let a
// name show as something other than what it is.
bool isControlOrFormat(char32_t c)
{
    return isControl(c) || QChar::category(c) == QChar::Other_Format;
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
    if (dropEmpty) pieces.removeAll(QString());
    return pieces.join(u' ');
}

// Stem and extension at the last dot; a name starting with its only dot has none.
std::pair<QString, QString> splitExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

// A file descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    Fd(Fd&& o) noexcept
        : m_fd(std::exchange(o.m_fd, -1))
    {
    }
    Fd& operator=(Fd&&) = delete;
    ~Fd()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

QByteArray encoded(const QString& name) { return QFile::encodeName(name); }

// A folder directly inside the vault, made when missing. The vault itself may
// be reached through a link (the user chose it); the folder may not, so that
// nothing planted there sends a write out of the vault. Everything below is
// then opened relative to the folder, never by path again.
Fd openVaultFolder(const QString& vaultPath, const char* name)
{
    QDir().mkpath(vaultPath);
    const Fd vault(::open(encoded(vaultPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!vault.valid()) return Fd();
    ::mkdirat(vault.get(), name, 0777);
    return Fd(::openat(vault.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Anything at the name, a dangling link included.
bool entryExists(int dir, const QByteArray& name)
{
    struct stat st{};
    return ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A hidden file of its own in the folder (never an existing entry or a link).
std::pair<Fd, QByteArray> createTemporary(int dir, mode_t mode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name
            = ".corvanta-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".part";
        Fd fd(::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.valid()) return {std::move(fd), name};
        if (errno != EEXIST) break;
    }
    return {Fd(), QByteArray()};
}

enum class Placed { Done, Taken, Failed };

// Gives the complete temporary file the name, unless something has it.
Placed publish(int dir, const QByteArray& temporary, const QByteArray& name)
{
    const int linked = ::linkat(dir, temporary.constData(), dir, name.constData(), 0);
    const int error = errno;
    ::unlinkat(dir, temporary.constData(), 0);
    if (linked == 0) return Placed::Done;
    return error == EEXIST ? Placed::Taken : Placed::Failed;
}

// Across file systems: a copy written beside the target, then given its name.
Placed copyInto(const QString& from, int dir, const QByteArray& name)
{
    const Fd source(::open(encoded(from).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!source.valid() || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Placed::Failed;
    auto [copy, temporary] = createTemporary(dir, st.st_mode & 0777);
    if (!copy.valid()) return Placed::Failed;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !writeAll(copy.get(), buffer, n))) {
            ::unlinkat(dir, temporary.constData(), 0);
            return Placed::Failed;
        }
        if (n == 0) break;
    }
    if (::fsync(copy.get()) != 0) {
        ::unlinkat(dir, temporary.constData(), 0);
        return Placed::Failed;
    }
    const Placed placed = publish(dir, temporary, name);
    if (placed == Placed::Done) ::unlink(encoded(from).constData());
    return placed;
}

// Puts the file at the name in the folder without ever replacing what is
// there: a hard link and unlink, or a copy across file systems.
Placed placeAt(const QString& from, int dir, const QByteArray& name)
{
    const QByteArray src = encoded(from);
    if (::linkat(AT_FDCWD, src.constData(), dir, name.constData(), 0) == 0) {
        ::unlink(src.constData());
        return Placed::Done;
    }
    if (errno == EEXIST) return Placed::Taken;
    if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return Placed::Failed;
    return copyInto(from, dir, name);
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
    const QString trimmed = lastPathComponent(original).trimmed();
    QString safe;
    for (char32_t c : trimmed.toUcs4()) {
        if (isControlOrFormat(c) || c == U' ' || c == U'/' || c == U'\\')
            safe += u'_';
        else
            safe += QString::fromUcs4(&c, 1);
    }
    QString core = safe;
    while (!core.isEmpty() && (core.front() == u'.' || core.front() == u'_')) core.remove(0, 1);
    while (!core.isEmpty() && (core.back() == u'.' || core.back() == u'_')) core.chop(1);
    if (core.isEmpty()) safe = QStringLiteral("attachment");
    // The byte cut keeps the name, with "-n" and "-converted.jpg" added, under
    // the file system's 255-byte limit.
    return Graphemes::leftUtf8Bytes(Graphemes::left(safe, 128), 200);
}

std::optional<QString> ivraMoveToVaultRaw(const QString& assembledPath, const QString& originalFilename,
                                          const QString& vaultPath)
{
    const Fd inbox = openVaultFolder(vaultPath, "raw");
    if (!inbox.valid()) return std::nullopt;
    const QString inboxPath = QDir(vaultPath).filePath(QStringLiteral("raw"));
    const QString name = ivraCaptureFilename(originalFilename);
    const auto [stem, ext] = splitExtension(name);
    for (qint64 n = 0;; ++n) {
        QString candidate = name;
        if (n > 0) candidate = ext.isEmpty() ? stem + u'-' + QString::number(n) : stem + u'-' + QString::number(n) + u'.' + ext;
        const QByteArray entry = encoded(candidate);
        if (entryExists(inbox.get(), entry)) continue;
        switch (placeAt(assembledPath, inbox.get(), entry)) {
        case Placed::Done: return inboxPath + u'/' + candidate;
        case Placed::Failed: return std::nullopt;
        case Placed::Taken: continue;
        }
    }
}

bool isHEIC(const QByteArray& head)
{
    if (head.size() < 12) return false;
    if (head.mid(4, 4) != QByteArrayLiteral("ftyp")) return false;
    const QByteArray brand = head.mid(8, 4);
    for (char c : brand)
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    static const QList<QByteArray> brands{"heic", "heix", "hevc", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "heif"};
    return brands.contains(brand.toLower());
}

namespace {
std::atomic<qint64> heifConvertTimeoutMs{kIvraHeifConvertTimeout.count()};
} // namespace

std::chrono::milliseconds ivraHeifConvertTimeout()
{
    return std::chrono::milliseconds(heifConvertTimeoutMs.load());
}

void setIvraHeifConvertTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout)
{
    heifConvertTimeoutMs.store(timeout.value_or(kIvraHeifConvertTimeout).count());
}

bool ivraHeifConvertToJPEG(const QString& input, const QString& output,
                           std::optional<std::chrono::milliseconds> timeout, const QString& program)
{
    // A decoder that hangs on the phone's bytes has its whole group killed
    // at the limit; the run then ends with code -1, a failed conversion.
    RunOptions options;
    options.timeoutMs = int(timeout.value_or(ivraHeifConvertTimeout()).count());
    const CommandResult r = CommandRunner::runToolBlocking({program, input, output}, options);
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
    const QString base = dot > slash + 1 ? path.left(dot) : path;
    const QString output = base + QStringLiteral("-converted.jpg");
    if (runConverter && runConverter(path, output) && QFileInfo::exists(output)) return output;
    return std::nullopt;
}

std::optional<QString> ivraFeedbackLine(const QString& emoji, const QString& question, const QString& timestampISO)
{
    if (!ivraReactionEmojis().contains(emoji)) return std::nullopt;
    QString q = replaceRuns(question, isLineBreak, false);
    q = replaceRuns(q, isControl, false);
    q = replaceRuns(q, [](char32_t c) { return QChar::isSpace(c); }, true);
    q = Graphemes::left(q, 200);
    q.replace(u'"', u'\'');
    return QStringLiteral("- [") + timestampISO + QStringLiteral("] ") + emoji + QStringLiteral(" \u2014 \"") + q
        + u'"';
}

bool appendIvraFeedback(const QString& vaultPath, const QString& emoji, const QString& question,
                        const QString& timestampISO)
{
    const auto line = ivraFeedbackLine(emoji, question, timestampISO);
    if (!line) return false;
    const Fd folder = openVaultFolder(vaultPath, "_system");
    if (!folder.valid()) return false;
    static const QByteArray file("feedback.md");
    if (!entryExists(folder.get(), file)) {
        // The header arrives whole or not at all, and never replaces a file.
        auto [header, temporary] = createTemporary(folder.get(), 0666);
        if (header.valid()) {
            const QByteArray bytes = kFeedbackHeader.toUtf8();
            if (writeAll(header.get(), bytes.constData(), bytes.size()) && ::fsync(header.get()) == 0)
                publish(folder.get(), temporary, file);
            else
                ::unlinkat(folder.get(), temporary.constData(), 0);
        }
    }
    // A link at the file's name fails the open instead of being followed.
    const Fd f(::openat(folder.get(), file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!f.valid()) return false;
    const QByteArray bytes = (*line + u'\n').toUtf8();
    return writeAll(f.get(), bytes.constData(), bytes.size());
}

bool ivraLeadsBelow(const QString& path, const QString& canonicalFolder)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    return !target.isEmpty() && !canonicalFolder.isEmpty() && target.startsWith(canonicalFolder + u'/');
}

QList<InboxItem> WikiInboxReader::list(const QString& rawDir)
{
    QDir dir(rawDir);
    if (!dir.exists() || !dir.isReadable()) return {};
    const QStringList names
        = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    const QString canonicalDir = QFileInfo(rawDir).canonicalFilePath();
    QList<InboxItem> items;
    for (const QString& name : names) {
        if (name.startsWith(u'.')) continue;
        const QFileInfo info(dir.filePath(name));
        if (!info.exists() || info.isDir()) continue;
        // A link out of the inbox would tell the phone of a file elsewhere.
        if (info.isSymLink() && !ivraLeadsBelow(info.filePath(), canonicalDir)) continue;
        const QDateTime modified = info.lastModified();
        items.append(InboxItem{name, name, info.size(),
                               modified.isValid() ? double(modified.toMSecsSinceEpoch()) / 1000.0 : 0.0});
    }
    std::stable_sort(items.begin(), items.end(), [](const InboxItem& a, const InboxItem& b) { return a.mtime > b.mtime; });
    return items;
}
