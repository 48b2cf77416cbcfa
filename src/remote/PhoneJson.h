/*
 * Declares the readers, the Path chain and the Writer, and defines the templates that walk each
 * type's Schema. decodeFrame parses a message, picks the variant alternative whose Schema name
 * equals "t" and fills it through readFields, which recurses into lists of records. encodeFrame
 * visits the alternative held and has a Writer emit its name and then its fields, in the same
 * table order. A Frame type must expose a Value variant and be constructible from it.
 */
#pragma once

// Table-driven reading and writing of phone frames. Every kind and record
// has one Schema (its "t" name and its fields in order); the reader and the
// writer both walk that table, so the two directions agree by construction.

#include "remote/PhoneFrameError.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <expected>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace PhoneJson {

// Ties a JSON key to a pointer to a member of S. nullWhenAbsent matters only when an optional
// member is written; reading never looks at it.
template <class S, class M>
struct Field {
    const char* key;
    M S::*member;
    bool nullWhenAbsent;
};

// The usual case: an empty optional is left out of the JSON entirely.
template <class S, class M>
constexpr Field<S, M> field(const char* key, M S::*member)
{
    return {key, member, false};
}

// An optional field written as null rather than left out.
template <class S, class M>
constexpr Field<S, M> nullWhenAbsent(const char* key, M S::*member)
{
    return {key, member, true};
}

// Specialised for each kind (`name`, `fields`) and record (`fields`).
template <class T>
struct Schema;

// One kind's line of the table: its "t" and its fields in order.
#define PHONE_JSON_KIND(Frame, Kind, typeName, ...)                           \
    template <>                                                               \
    struct Schema<Frame::Kind> {                                              \
        static constexpr const char* name = typeName;                         \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);          \
    };

// Where a value sits, kept as a chain on the stack and spelled out only
// when reading fails.
struct Path {
    // Null at the root.
    const Path* parent;
    const char* key; // null for an array position
    // Used only when key is null.
    qsizetype index;
};
QString pathText(const Path* p);

PhoneFrameError failure(PhoneFrameError::Kind kind, const Path* p, const QString& description);
const char* jsonTypeName(const QJsonValue& v);

// ---- reading ----

bool readValue(const QJsonValue& v, QString& out, const Path* p, PhoneFrameError& e);
bool readValue(const QJsonValue& v, QUuid& out, const Path* p, PhoneFrameError& e);
bool readValue(const QJsonValue& v, qint64& out, const Path* p, PhoneFrameError& e);
bool readValue(const QJsonValue& v, double& out, const Path* p, PhoneFrameError& e);
bool readValue(const QJsonValue& v, bool& out, const Path* p, PhoneFrameError& e);
bool readNotNull(const QJsonValue& v, const Path* p, PhoneFrameError& e);
bool readArray(const QJsonValue& v, QJsonArray& out, const Path* p, PhoneFrameError& e);
bool readObject(const QJsonValue& v, QJsonObject& out, const Path* p, PhoneFrameError& e);

template <class T>
bool readFields(const QJsonObject& o, T& out, const Path* parent, PhoneFrameError& e);

// A missing key and a null both give an empty optional. Anything else must read as T, and a
// failure leaves `out` as it was.
template <class T>
bool readValue(const QJsonValue& v, std::optional<T>& out, const Path* p, PhoneFrameError& e)
{
    if (v.isUndefined() || v.isNull()) {
        out.reset();
        return true;
    }
    T value{};
    if (!readValue(v, value, p, e)) return false;
    out = std::move(value);
    return true;
}

// Reads an array of strings or, for any other T, of objects read through T's Schema. A null item
// fails with its position in the path, e.g. "tags[3]". `out` is cleared first, so after a failure
// it holds only the items before the bad one.
template <class T>
bool readValue(const QJsonValue& v, QList<T>& out, const Path* p, PhoneFrameError& e)
{
    QJsonArray a;
    if (!readArray(v, a, p, e)) return false;
    out.clear();
    out.reserve(a.size());
    for (qsizetype i = 0; i < a.size(); ++i) {
        const Path at{p, nullptr, i};
        const QJsonValue item = a.at(i);
        if (!readNotNull(item, &at, e)) return false;
        T value{};
        if constexpr (std::is_same_v<T, QString>) {
            if (!readValue(item, value, &at, e)) return false;
        } else {
            QJsonObject o;
            if (!readObject(item, o, &at, e) || !readFields(o, value, &at, e)) return false;
        }
        out.append(std::move(value));
    }
    return true;
}

// Marks members that may be missing or null when read, and that are left out (or written as null)
// when written.
template <class T>
constexpr bool isOptional = false;
template <class T>
constexpr bool isOptional<std::optional<T>> = true;

// Reads the fields in table order. The && fold short-circuits, so reading stops at the first
// failure and `e` describes that field alone. Non-optional members must be present and non-null,
// while optional ones go to the optional reader. Keys in the object that the table does not name
// are ignored.
template <class T>
bool readFields(const QJsonObject& o, T& out, const Path* parent, PhoneFrameError& e)
{
    return std::apply(
        [&](const auto&... f) {
            return ([&] {
                const Path p{parent, f.key, -1};
                const QJsonValue v = o.value(QLatin1StringView(f.key));
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                if constexpr (!isOptional<M>) {
                    if (v.isUndefined()) {
                        e = failure(PhoneFrameError::Kind::keyNotFound, &p,
                                    QStringLiteral("No value associated with key \"%1\".").arg(QLatin1StringView(f.key)));
                        return false;
                    }
                    if (!readNotNull(v, &p, e)) return false;
                }
                return readValue(v, out.*(f.member), &p, e);
            }() && ...);
        },
        Schema<T>::fields);
}

// Parses one message and reads the kind its "t" names, trying the kinds in
// the variant's order. `frameName` is "ClientFrame" or "ServerFrame".
std::expected<QJsonObject, PhoneFrameError> parseMessage(QByteArrayView utf8, QString& type);
PhoneFrameError unknownType(const char* frameName, const QString& type);

template <class Frame>
std::expected<Frame, PhoneFrameError> decodeFrame(QByteArrayView utf8, const char* frameName)
{
    using Variant = typename Frame::Value;
    QString type;
    const auto object = parseMessage(utf8, type);
    if (!object) return std::unexpected(object.error());
    std::optional<Variant> result;
    PhoneFrameError error;
    bool matched = false;
    // The || fold walks the alternatives in order and stops at the first whose name equals `type`.
    // That lambda returns true whether or not the fields read, so a later alternative with the
    // same name is never tried, and a read failure leaves `result` empty with `error` set.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
             using K = std::variant_alternative_t<I, Variant>;
             if (type != QLatin1StringView(Schema<K>::name)) return false;
             matched = true;
             // Each alternative must be default-constructible.
             K kind{};
             if (readFields(*object, kind, nullptr, error)) result.emplace(std::in_place_index<I>, std::move(kind));
             return true;
         }()) || ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    // An unmatched name is reported as an unknown type; a name that matched but failed to read
    // returns the field error.
    if (!matched) return std::unexpected(unknownType(frameName, type));
    if (!result) return std::unexpected(error);
    return Frame(std::move(*result));
}

// ---- writing ----

// Writes compact JSON straight into one buffer: "t" first, then the fields
// in table order, with the escapes of a standard JSON writer.
class Writer {
public:
    // Reserves 128 bytes up front, so small frames seldom reallocate.
    Writer() { m_out.reserve(128); }

    void begin(const char* type);
    QByteArray finish();
    bool failed() const { return m_failed; }

    void key(const char* k);
    void writeValue(const QString& s);
    void writeValue(const QUuid& id);
    void writeValue(qint64 n);
    void writeValue(double d);
    void writeValue(bool b);
    void writeNull();

    // Each record item is written as its own object. m_first is set so that its first key gets no
    // comma, then cleared after the array so that the enclosing object's next key does.
    template <class T>
    void writeValue(const QList<T>& list)
    {
        m_out.append('[');
        bool first = true;
        for (const auto& item : list) {
            if (!first) m_out.append(',');
            first = false;
            if constexpr (std::is_same_v<T, QString>) {
                writeValue(item);
            } else {
                m_out.append('{');
                m_first = true;
                writeFields(item);
                m_out.append('}');
            }
        }
        m_out.append(']');
        m_first = false;
    }

    template <class T>
    void writeFields(const T& value)
    {
        std::apply([&](const auto&... f) { (writeField(f, value.*(f.member)), ...); }, Schema<T>::fields);
    }

private:
    // An empty optional is left out, unless the field was made with nullWhenAbsent; then it is
    // written as "key":null.
    template <class F, class M>
    void writeField(const F& f, const M& v)
    {
        if constexpr (isOptional<M>) {
            if (!v) {
                if (f.nullWhenAbsent) {
                    key(f.key);
                    writeNull();
                }
                return;
            }
            key(f.key);
            writeValue(*v);
        } else {
            key(f.key);
            writeValue(v);
        }
    }

    QByteArray m_out;
    bool m_first = true;
    bool m_failed = false;
};

// `ok` may be null; when given, it becomes false if a non-finite double was written. The bytes are
// returned either way.
template <class Variant>
QByteArray encodeFrame(const Variant& value, bool* ok)
{
    return std::visit(
        [&](const auto& kind) {
            using K = std::remove_cvref_t<decltype(kind)>;
            Writer w;
            w.begin(Schema<K>::name);
            w.writeFields(kind);
            if (ok) *ok = !w.failed();
            return w.finish();
        },
        value);
}

} // namespace PhoneJson
