/*
 * Keeps a folder of fetched emails for questions to read. refresh calls the fetch function and
 * then, under m_lock, rewrites the folder with one Markdown file per email, email-0.md upward,
 * plus an index.md that lists each one with its date, sender, subject and preview. It also records
 * when, and from which source, the last refresh succeeded. isStale compares these with the clock,
 * the time-to-live and a caller's source key built by sourceKey.
 */
#include "assistant/mail/EmailCache.h"

#include "platform/Graphemes.h"
#include "platform/Paths.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QDir>
#include <QMutexLocker>

namespace {

const QString title = QStringLiteral("# Recent email (read-only)\n\n");
constexpr qsizetype previewLength = 120;
constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

EmailCache::EmailCache(QString dir, double ttl, Clock now, FetchFunction fetch)
    : m_dir(std::move(dir)), m_ttl(ttl), m_now(std::move(now)), m_fetch(std::move(fetch))
{
    // The default clock gives seconds since the epoch, with a millisecond fraction, which is the
    // unit m_ttl is compared in.
    if (!m_now) m_now = [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
}

QString EmailCache::defaultDirectory() { return Paths::corvantaHome() + QStringLiteral("/email-cache"); }

QString EmailCache::fileName(qsizetype index) { return QStringLiteral("email-%1.md").arg(index); }

QString EmailCache::indexLine(const EmailRecord& record, const QString& fileName)
{
    // The preview is the first 120 of the body as Graphemes::left counts them, with newlines
    // turned to spaces so each email keeps to one index line.
    const QString preview = Graphemes::left(record.body, previewLength).replace(u'\n', u' ');
    return QStringLiteral("- ") + record.date + QStringLiteral(" · ") + record.from + QStringLiteral(" · ")
        + record.subject + QStringLiteral(" · ") + preview + QStringLiteral(" → ") + fileName + u'\n';
}

QString EmailCache::recordText(const EmailRecord& record)
{
    QString text = QStringLiteral("From: ") + record.from + QStringLiteral("\nSubject: ") + record.subject
        + QStringLiteral("\nDate: ") + record.date + u'\n';
    if (record.messageID) text += QStringLiteral("Message-ID: ") + *record.messageID + u'\n';
    if (record.references) text += QStringLiteral("References: ") + *record.references + u'\n';
    text += u'\n' + record.body + u'\n';
    return text;
}

QString EmailCache::indexText(const QList<EmailRecord>& records)
{
    QString text = title;
    for (qsizetype n = 0; n < records.size(); ++n) text += indexLine(records[n], fileName(n));
    return text;
}

std::expected<void, EmailCacheError> EmailCache::refresh(const QByteArray& source)
{
    // Fetched before the lock: a slow server holds up no other refresh's writing.
    auto records = m_fetch();
    if (!records) return std::unexpected(EmailCacheError{EmailCacheError::Kind::fetch, records.error(), {}});
    const auto fileError = [](QString message) {
        return std::unexpected(EmailCacheError{EmailCacheError::Kind::fileSystem, {}, std::move(message)});
    };

    QMutexLocker lock(&m_lock);
    // The old folder goes first, so no file from an earlier, longer list stays behind: three
    // records now after ten before would otherwise leave email-3.md to email-9.md.
    QDir(m_dir).removeRecursively();
    if (!Paths::makePrivateDirectory(m_dir)) return fileError(QStringLiteral("cannot create ") + m_dir);
    QString index = title;
    for (qsizetype n = 0; n < records->size(); ++n) {
        const EmailRecord& record = records->at(n);
        const QString name = fileName(n);
        index += indexLine(record, name);
        if (auto w = Paths::writeAtomically(m_dir + u'/' + name, recordText(record).toUtf8(), ownerOnly); !w)
            return fileError(name + QStringLiteral(": ") + w.error());
    }
    // index.md is written last and the refresh time is set only after it, so a failure midway
    // leaves no index, which isStale reports as stale.
    if (auto w = Paths::writeAtomically(m_dir + QStringLiteral("/index.md"), index.toUtf8(), ownerOnly); !w)
        return fileError(QStringLiteral("index.md: ") + w.error());
    m_lastRefresh = m_now();
    m_lastSource = source;
    return {};
}

bool EmailCache::isStale(const QByteArray& source) const
{
    QMutexLocker lock(&m_lock);
    if (!m_lastRefresh || m_now() - *m_lastRefresh > m_ttl || source != m_lastSource) return true;
    // Someone removed the folder since: a question must not be pointed at it.
    return !QFileInfo::exists(m_dir + QStringLiteral("/index.md"));
}

QByteArray EmailCache::sourceKey(const QString& address, const QString& password)
{
    // SHA-256 is taken over the address, a zero byte and the password. The separator keeps "ab"
    // with "c" apart from "a" with "bc", and only the digest is kept for isStale to compare.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(address.toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(password.toUtf8());
    return hash.result();
}

std::optional<double> EmailCache::lastRefresh() const
{
    QMutexLocker lock(&m_lock);
    return m_lastRefresh;
}
