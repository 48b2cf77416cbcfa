/*
 * Keeps timestamped JSON snapshot files of a session list in one directory and reads them back,
 * with every file operation funnelled through one SerialQueue. record() takes the time on the
 * caller's thread and queues writeOnQueue(), which skips a list equal to the last one written,
 * names the file from the time and a sequence number, then prunes. newestGood(), snapshots() and
 * flush() use sync(), so they see every write queued before them.
 */
#include "model/SessionBackup.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

const QString kPrefix = QStringLiteral("snapshot-");
const QString kStampFormat = QStringLiteral("yyyyMMdd'T'HHmmsszzz");

std::optional<QList<PersistedSession>> readList(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return PersistedSession::decodeList(f.readAll());
}

} // namespace

QStringList BackupEntry::names() const
{
    QStringList out;
    out.reserve(sessions.size());
    for (const auto& s : sessions) out.append(Paths::lastPathComponent(s.workingDirectory));
    return out;
}

SessionBackup::SessionBackup(std::optional<QString> directory, Clock now)
    : m_dir(directory ? *directory : defaultDirectory())
    , m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.corvanta.SessionBackup")))
{
    // Seed the last list from the newest file only, so an unchanged list at
    // launch writes no new snapshot. Every use of it runs on the queue after
    // this, so the launch need not wait for the read.
    m_queue->async([this] {
        const auto files = snapshotFilesOnQueue();
        if (files.isEmpty()) return;
        m_lastRecordedList = readList(files.first().path);
    });
}

SessionBackup::~SessionBackup() = default;

QString SessionBackup::defaultDirectory()
{
    return Paths::applicationSupportCorvanta() + QStringLiteral("/session-backups");
}

QDateTime SessionBackup::distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

QString SessionBackup::fileName(const QDateTime& time, quint64 seq)
{
    // The C locale keeps the digits ASCII in any user locale; a sequence of 7 gives the suffix
    // "-000007", so names within one millisecond still sort by sequence.
    const QString stamp = QLocale::c().toString(time.toUTC(), kStampFormat);
    return kPrefix + stamp + u'-' + QString::asprintf("%06llu", static_cast<unsigned long long>(seq))
        + QStringLiteral(".json");
}

QDateTime SessionBackup::dateFromName(const QString& name)
{
    QString rest = name;
    rest.remove(kPrefix);
    const QStringList pieces = rest.split(u'-', Qt::SkipEmptyParts);
    // For "snapshot-<stamp>-000007.json" the first piece is the stamp; a name with no dash after
    // the prefix gives one piece that still ends in ".json", which the shape check below rejects.
    const QString stamp = pieces.isEmpty() ? rest : pieces.first();
    // The format parser is lenient, so only a stamp of the exact shape that
    // survives a round trip counts.
    static const QRegularExpression shape(QStringLiteral("^[0-9]{8}T[0-9]{9}$"));
    if (!shape.match(stamp).hasMatch()) return distantPast();
    // Date and time parsed apart, so no local-time rule can shift the fields.
    const QDate d = QDate::fromString(stamp.left(8), QStringLiteral("yyyyMMdd"));
    const QTime t = QTime::fromString(stamp.mid(9), QStringLiteral("HHmmsszzz"));
    if (!d.isValid() || !t.isValid()) return distantPast();
    const QDateTime dt(d, t, Qt::UTC);
    if (QLocale::c().toString(dt, kStampFormat) != stamp) return distantPast();
    return dt;
}

void SessionBackup::record(const QList<PersistedSession>& sessions)
{
    recordEncoded(sessions, PersistedSession::encodeList(sessions));
}

void SessionBackup::recordEncoded(const QList<PersistedSession>& sessions, const QByteArray& data)
{
    // The time is taken when the change is recorded, not when the queue gets to it.
    const QDateTime time = m_now();
    m_queue->async([this, sessions, data, time] { writeOnQueue(sessions, data, time); });
}

void SessionBackup::writeOnQueue(const QList<PersistedSession>& sessions, const QByteArray& data,
                                 const QDateTime& time)
{
    ensureDir();
    // Compares against the list last written or seeded at construction; an equal list writes
    // nothing, does not advance m_seq and does not prune.
    if (m_lastRecordedList && *m_lastRecordedList == sessions) return;
    const QString name = fileName(time, m_seq);
    ++m_seq;
    (void)Paths::writeAtomically(m_dir + u'/' + name, data);
    m_lastRecordedList = sessions;
    pruneOnQueue();
}

std::optional<QList<PersistedSession>> SessionBackup::newestGood()
{
    std::optional<QList<PersistedSession>> result;
    m_queue->sync([&] {
        for (const auto& f : snapshotFilesOnQueue()) {
            auto list = readList(f.path);
            // An empty list does not count, so an older snapshot that holds sessions wins over a
            // newer empty one.
            if (list && !list->isEmpty()) {
                result = std::move(list);
                return;
            }
        }
    });
    return result;
}

QList<BackupEntry> SessionBackup::snapshots()
{
    QList<BackupEntry> out;
    m_queue->sync([&] {
        for (const auto& f : snapshotFilesOnQueue()) {
            if (auto list = readList(f.path)) out.append(BackupEntry{f.name, f.date, std::move(*list)});
        }
    });
    return out;
}

void SessionBackup::flush()
{
    m_queue->sync([] {});
}

QList<SessionBackup::SnapFile> SessionBackup::snapshotFilesOnQueue() const
{
    QList<SnapFile> out;
    const QDir dir(m_dir);
    if (!dir.exists()) return out;
    // Hidden and system entries are listed too, so any file with the prefix and a case-sensitive
    // "json" extension counts.
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QString& name : names) {
        if (!name.startsWith(kPrefix)) continue;
        const qsizetype dot = name.lastIndexOf(u'.');
        if (dot < 0 || QStringView(name).mid(dot + 1) != u"json") continue;
        out.append(SnapFile{m_dir + u'/' + name, name, dateFromName(name)});
    }
    // Newest first means the name order, descending by code point.
    std::sort(out.begin(), out.end(), [](const SnapFile& a, const SnapFile& b) {
        return QStringView(a.name).compare(QStringView(b.name), Qt::CaseSensitive) > 0;
    });
    return out;
}

void SessionBackup::ensureDir() const
{
    QDir().mkpath(m_dir);
}

void SessionBackup::pruneOnQueue()
{
    const auto files = snapshotFilesOnQueue();
    if (files.size() <= maxRecent) return;
    QSet<QString> keep;
    for (qsizetype i = 0; i < maxRecent; ++i) keep.insert(files[i].name);

    QStringList daysSeen;
    // Walking newest first, the first file seen for each UTC day is that day's newest; up to
    // dailyDays (30) distinct days are kept, and days whose newest is already among the recent
    // ones still count toward the 30.
    for (const auto& f : files) {
        if (daysSeen.size() >= dailyDays) break;
        QString rest = f.name;
        rest.remove(kPrefix);
        if (rest.size() < 8) continue;
        const QString day = rest.left(8);
        if (daysSeen.contains(day)) continue;
        keep.insert(f.name);
        daysSeen.append(day);
    }

    // The snapshot newestGood() would return is always kept, however old, so pruning never removes
    // the last recoverable list.
    for (const auto& f : files) {
        const auto list = readList(f.path);
        if (list && !list->isEmpty()) {
            keep.insert(f.name);
            break;
        }
    }

    // With 60 snapshots all from one day, the 50 newest are kept (the day's newest is among them)
    // and the 10 oldest are deleted, unless the good one is among those 10.
    for (const auto& f : files) {
        if (!keep.contains(f.name)) QFile::remove(f.path);
    }
}
