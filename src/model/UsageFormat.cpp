/*
 * Builds the short display texts for token counts and costs.
 */
#include "model/UsageFormat.h"

namespace UsageFormat {

QString tokens(qint64 count)
{
    if (count < 1000) return QString::number(count);
    // Rounding happens after the range check, so 999999 gives "1000.0k", not "1.0M".
    if (count < 1000000) return QString::asprintf("%.1fk", double(count) / 1000.0);
    return QString::asprintf("%.1fM", double(count) / 1000000.0);
}

QString cost(double amount, const QString& currency)
{
    const QString prefix = currency == u"USD" ? QStringLiteral("$") : currency + u' ';
    // Amounts below 0.01, negatives included, get four decimals; any code other than "USD" is
    // written before the amount with a space.
    return prefix + (amount < 0.01 ? QString::asprintf("%.4f", amount) : QString::asprintf("%.2f", amount));
}

} // namespace UsageFormat
