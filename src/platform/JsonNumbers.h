#pragma once

#include <QJsonValue>

#include <optional>

// JSON numbers arrive as doubles; converting one outside qint64's range is
// undefined behaviour, so every conversion from outside input goes through here.
namespace JsonNumbers {

// The whole number d holds, or nothing when d is fractional, infinite, NaN or
// out of qint64's range.
std::optional<qint64> integerFromDouble(double d);

// A JSON number that is a whole qint64 (integers Qt keeps exactly stay exact).
std::optional<qint64> integer(const QJsonValue& v);

// a + b, held at the type's limits instead of overflowing.
qint64 saturatingAdd(qint64 a, qint64 b);

// d truncated toward zero and held within [lo, hi] (lo <= hi); infinities
// go to the nearer end, NaN counts as 0.
int clampedInt(double d, int lo, int hi);

} // namespace JsonNumbers
