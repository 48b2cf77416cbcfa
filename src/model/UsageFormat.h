#pragma once

#include <QString>

// Texts of token counts and costs, shared by the sidebar's hover box and the
// chat views' usage pill.
namespace UsageFormat {

// 999 -> "999", 1500 -> "1.5k", 2500000 -> "2.5M".
QString tokens(qint64 count);
// 1.5 "USD" -> "$1.50", 0.004 "USD" -> "$0.0040", 2 "EUR" -> "EUR 2.00".
QString cost(double amount, const QString& currency);

} // namespace UsageFormat
