#include "platform/UserDefaults.h"

#include "platform/JsonNumbers.h"
#include "platform/LatestWrite.h"
#include "platform/Paths.h"
#include "platform/QuitTasks.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Data and dates have no JSON form of their own: they are tagged objects.
QJsonValue toJson(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QByteArray:
        return QJsonObject{{QStringLiteral("$data"), QString::fromLatin1(v.toByteArray().toBase64())}};
    case QMetaType::QDateTime:
        return QJsonObject{{QStringLiteral("$date"), v.toDateTime().toUTC().toString(Qt::ISODateWithMs)}};
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QString:
        return v.toString();
    case QMetaType::QStringList: {
        QJsonArray a;
        for (const auto& s : v.toStringList()) a.append(s);
        return a;
    }
    case QMetaType::QVariantList: {
        QJsonArray a;
        for (const auto& e : v.toList()) a.append(toJson(e));
        return a;
    }
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const auto m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it) o.insert(it.key(), toJson(it.value()));
        return o;
    }
    default:
        return QJsonValue::fromVariant(v);
    }
}

QVariant fromJson(const QJsonValue& j)
{
    switch (j.type()) {
    case QJsonValue::Bool:
        return j.toBool();
    case QJsonValue::Double: {
        if (const auto i = JsonNumbers::integer(j)) return QVariant(*i);
        return j.toDouble();
    }
    case QJsonValue::String:
        return j.toString();
    case QJsonValue::Array: {
        QVariantList l;
        for (const auto& e : j.toArray()) l.append(fromJson(e));
        return l;
    }
    case QJsonValue::Object: {
        const auto o = j.toObject();
        if (o.size() == 1 && o.contains(QStringLiteral("$data")))
            return QByteArray::fromBase64(o.value(QStringLiteral("$data")).toString().toLatin1());
        if (o.size() == 1 && o.contains(QStringLiteral("$date")))
            return QDateTime::fromString(o.value(QStringLiteral("$date")).toString(), Qt::ISODateWithMs);
        QVariantMap m;
        for (auto it = o.begin(); it != o.end(); ++it) m.insert(it.key(), fromJson(it.value()));
        return m;
    }
    default:
        return {};
    }
}

// False when the bytes are not a JSON object (an empty file is an empty store).
bool readJson(const QByteArray& bytes, QVariantMap& map)
{
    if (bytes.trimmed().isEmpty()) return true;
    QJsonParseError err{};
    const auto doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return false;
    const auto o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) map.insert(it.key(), fromJson(it.value()));
    return true;
}

QByteArray writeJson(const QVariantMap& map)
{
    QJsonObject o;
    for (auto it = map.begin(); it != map.end(); ++it) o.insert(it.key(), toJson(it.value()));
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// Only a folder of our own is tightened: a shared one such as /tmp (sticky)
// or someone else's is left as it is.
void makeFolderPrivate(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) return;
    if ((st.st_mode & S_ISVTX) || st.st_uid != ::geteuid()) return;
    ::chmod(path.constData(), 0700);
}

// Created empty with 0600 first where it is missing: the atomic writer
// keeps the mode.
void createPrivate(const QString& filePath)
{
    if (!QFileInfo::exists(filePath)) {
        QFile f(filePath);
        if (f.open(QIODevice::WriteOnly)) f.close();
    }
    ::chmod(QFile::encodeName(filePath).constData(), 0600);
}

UserDefaults* g_standard = nullptr;
std::unique_ptr<UserDefaults> g_owned;

bool isNumeric(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float: case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

} // namespace

// One writer per file, shared by every store of it in the process: writes
// stay in order, and a store opened later reads what an earlier one wrote.
struct UserDefaults::FileWriter {
    explicit FileWriter(const QString& path) : writer(QStringLiteral("settings ") + path) {}
    LatestWrite writer;
    std::atomic<bool> failed{false};
    std::mutex hookMutex;
    WriteHook hook;
};

namespace {

std::shared_ptr<UserDefaults::FileWriter> writerFor(const QString& path)
{
    static std::mutex mutex;
    // Never destroyed: stores may outlive static destruction order.
    static auto* writers = new std::map<QString, std::weak_ptr<UserDefaults::FileWriter>>;
    const QString key = QFileInfo(path).absoluteFilePath();
    std::lock_guard lock(mutex);
    if (auto existing = (*writers)[key].lock()) return existing;
    auto made = std::make_shared<UserDefaults::FileWriter>(key);
    (*writers)[key] = made;
    return made;
}

// Once, for whichever store is the standard one at quit. Owned by no object:
// the owned standard store ends in static destruction, after the task list.
void registerFinalWrite()
{
    static bool registered = false;
    if (registered) return;
    registered = true;
    QuitTasks::shared().add(QuitTasks::Stage::writeSettings, QStringLiteral("settings"), nullptr,
                            [](const QDeadlineTimer& deadline) {
                                if (g_standard) g_standard->finalWrite(deadline);
                                else LatestWrite::flushAll(deadline);
                            });
}

} // namespace

UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent), m_path(filePath), m_writer(writerFor(filePath))
{
    // Whatever another store of this file still has to write comes first.
    m_writer->writer.flush();
    const QFileInfo info(filePath);
    QDir().mkpath(info.absolutePath());
    makeFolderPrivate(info.absolutePath());
    createPrivate(filePath);
    QFile file(filePath);
    if (file.open(QIODevice::ReadOnly) && !readJson(file.readAll(), m_values)) {
        // The next write would replace a file that does not parse with only
        // the new values, losing whatever it held (secrets among them): it is
        // kept aside, and the store starts empty.
        file.close();
        m_values.clear();
        const QString aside = filePath + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentSecsSinceEpoch());
        QFile::rename(filePath, aside);
        createPrivate(filePath);
    }
}

UserDefaults::~UserDefaults()
{
    if (g_standard == this) g_standard = nullptr;
    // Nothing set before a clean end is lost.
    m_writer->writer.flush();
}

QString UserDefaults::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/corvanta/corvanta.json");
}

UserDefaults& UserDefaults::standard()
{
    if (!g_standard) {
        g_owned = std::make_unique<UserDefaults>(defaultFilePath());
        g_standard = g_owned.get();
        registerFinalWrite();
    }
    return *g_standard;
}

void UserDefaults::setStandard(UserDefaults* defaults)
{
    if (g_owned.get() != defaults) g_owned.reset();
    g_standard = defaults;
    if (defaults) registerFinalWrite();
}

QString UserDefaults::filePath() const { return m_path; }

bool UserDefaults::contains(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

QVariant UserDefaults::object(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

std::optional<QString> UserDefaults::string(const QString& key) const
{
    const auto v = object(key);
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

std::optional<qint64> UserDefaults::integer(const QString& key) const
{
    const auto v = object(key);
    if (!isNumeric(v)) return std::nullopt;
    // A fraction is cut as before; a number past qint64's range reads as absent.
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
        return JsonNumbers::integerFromDouble(std::trunc(v.toDouble()));
    return v.toLongLong();
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const
{
    const auto v = object(key);
    if (!isNumeric(v)) return std::nullopt;
    return v.toDouble();
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const
{
    const auto v = object(key);
    if (v.typeId() != QMetaType::QByteArray) return std::nullopt;
    return v.toByteArray();
}

std::optional<QStringList> UserDefaults::stringList(const QString& key) const
{
    const auto v = object(key);
    if (v.typeId() == QMetaType::QStringList) return v.toStringList();
    if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
    QStringList out;
    for (const auto& e : v.toList()) {
        if (e.typeId() != QMetaType::QString) return std::nullopt;
        out.append(e.toString());
    }
    return out;
}

std::optional<bool> UserDefaults::optionalBool(const QString& key) const
{
    const auto v = object(key);
    if (isNumeric(v)) return v.typeId() == QMetaType::Double ? v.toDouble() != 0 : v.toLongLong() != 0;
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == u"yes" || s == u"true") return true;
        if (s == u"no" || s == u"false") return false;
        bool ok = false;
        const double d = s.toDouble(&ok);
        if (ok) return d != 0;
        return false;
    }
    return std::nullopt;
}

bool UserDefaults::boolValue(const QString& key) const { return optionalBool(key).value_or(false); }

void UserDefaults::set(const QString& key, const QVariant& value)
{
    if (!value.isValid()) {
        remove(key);
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        m_values.insert(key, value);
        scheduleWrite();
    }
    announce(key);
}

void UserDefaults::remove(const QString& key)
{
    {
        QMutexLocker lock(&m_mutex);
        m_values.remove(key);
        scheduleWrite();
    }
    announce(key);
}

// Under m_mutex, so that writes are submitted in the order of the changes.
void UserDefaults::scheduleWrite()
{
    FileWriter* writer = m_writer.get();
    m_writer->writer.submit([writer, path = m_path, values = m_values] {
        {
            std::lock_guard lock(writer->hookMutex);
            if (writer->hook) writer->hook();
        }
        writer->failed = !Paths::writeAtomically(path, writeJson(values)).has_value();
    });
}

void UserDefaults::announce(const QString& key)
{
    if (QThread::currentThread() == thread()) {
        emit changed(key);
        return;
    }
    QMetaObject::invokeMethod(this, [this, key] { emit changed(key); }, Qt::QueuedConnection);
}

bool UserDefaults::sync(const QDeadlineTimer& deadline)
{
    if (!m_writer->writer.flush(deadline)) return false;
    return !m_writer->failed;
}

bool UserDefaults::finalWrite(const QDeadlineTimer& deadline)
{
    // Other writers (the phones' lists) may still put values in here.
    if (!LatestWrite::flushAll(deadline, &m_writer->writer)) return false;
    return !m_writer->failed;
}

void UserDefaults::setWriteHook(WriteHook hook)
{
    std::lock_guard lock(m_writer->hookMutex);
    m_writer->hook = std::move(hook);
}
