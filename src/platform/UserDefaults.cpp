#include "platform/UserDefaults.h"

#include "platform/JsonNumbers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cmath>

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

bool readJson(QIODevice& device, QSettings::SettingsMap& map)
{
    const QByteArray bytes = device.readAll();
    if (bytes.trimmed().isEmpty()) return true;
    QJsonParseError err{};
    const auto doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return false;
    const auto o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) map.insert(it.key(), fromJson(it.value()));
    return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map)
{
    QJsonObject o;
    for (auto it = map.begin(); it != map.end(); ++it) o.insert(it.key(), toJson(it.value()));
    return device.write(QJsonDocument(o).toJson(QJsonDocument::Indented)) >= 0;
}

QSettings::Format jsonFormat()
{
    static const QSettings::Format f = QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
    return f;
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

UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent)
{
    const QFileInfo info(filePath);
    QDir().mkpath(info.absolutePath());
    makeFolderPrivate(info.absolutePath());
    createPrivate(filePath);
    // A process killed between creating the writer's lock file and writing its
    // pid into it leaves an empty lock that would stall every write for 30 s.
    const QFileInfo lock(filePath + QStringLiteral(".lock"));
    if (lock.exists() && lock.size() == 0) QFile::remove(lock.filePath());
    m_settings = std::make_unique<QSettings>(filePath, jsonFormat());
    if (m_settings->status() == QSettings::FormatError) {
        // The next write would replace a file that does not parse with only
        // the new values, losing whatever it held (secrets among them): it is
        // kept aside, and the store starts empty.
        m_settings.reset();
        const QString aside = filePath + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentSecsSinceEpoch());
        QFile::rename(filePath, aside);
        createPrivate(filePath);
        m_settings = std::make_unique<QSettings>(filePath, jsonFormat());
    }
    m_settings->setFallbacksEnabled(false);
}

UserDefaults::~UserDefaults()
{
    if (g_standard == this) g_standard = nullptr;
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
    }
    return *g_standard;
}

void UserDefaults::setStandard(UserDefaults* defaults)
{
    if (g_owned.get() != defaults) g_owned.reset();
    g_standard = defaults;
}

QString UserDefaults::filePath() const { return m_settings->fileName(); }

bool UserDefaults::contains(const QString& key) const { return m_settings->contains(key); }

QVariant UserDefaults::object(const QString& key) const { return m_settings->value(key); }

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
    m_settings->setValue(key, value);
    m_settings->sync();
    emit changed(key);
}

void UserDefaults::remove(const QString& key)
{
    m_settings->remove(key);
    m_settings->sync();
    emit changed(key);
}

bool UserDefaults::sync()
{
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}
