#include "platform/JsonNumbers.h"

#include <QVariant>

#include <cmath>
#include <limits>

namespace JsonNumbers {

std::optional<qint64> integerFromDouble(double d)
{
    // -2^63 and 2^63 are exact doubles; NaN fails both comparisons.
    constexpr double lower = -9223372036854775808.0;
    constexpr double upper = 9223372036854775808.0;
    if (!(d >= lower && d < upper) || std::trunc(d) != d) return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<qint64> integer(const QJsonValue& v)
{
    if (!v.isDouble()) return std::nullopt;
    // Whole numbers that fit are kept as integers by the parser: take them as they are.
    const QVariant exact = v.toVariant();
    if (exact.typeId() == QMetaType::LongLong) return exact.toLongLong();
    return integerFromDouble(v.toDouble());
}

qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

int clampedInt(double d, int lo, int hi)
{
    if (std::isnan(d)) d = 0;
    // Compared as doubles, so no value outside int's range is ever converted.
    if (d <= double(lo)) return lo;
    if (d >= double(hi)) return hi;
    return static_cast<int>(d);
}

} // namespace JsonNumbers
