/*
 * Maps each AccentPalette case to its raw name, label and colours by the case's integer index,
 * which is also its position in kRaw and its column in the hex table. An index outside 0..7 gives
 * an empty name and a transparent colour, and accentPaletteFromRaw gives none for text that is not
 * listed.
 */
#include "model/AccentPalette.h"

#include "model/ColorFromHex.h"

namespace {

constexpr int kCount = 8;

// The order must match the enum, because a case's integer value indexes this array.
const char16_t* const kRaw[kCount] = {u"butter", u"coral", u"rose", u"plum",
                                      u"indigo", u"sky", u"teal", u"moss"};

} // namespace

const QStringList& accentPaletteHexTable()
{
    static const QStringList table = {
        // dark
        QStringLiteral("#DD923B"), QStringLiteral("#ED8079"), QStringLiteral("#E37FB0"), QStringLiteral("#B290EC"),
        QStringLiteral("#8C9CF8"), QStringLiteral("#37B1EC"), QStringLiteral("#00BFB7"), QStringLiteral("#6ABB6E"),
        // light
        QStringLiteral("#A75D00"), QStringLiteral("#B54A46"), QStringLiteral("#AB4A7D"), QStringLiteral("#7F5BB6"),
        QStringLiteral("#5B67C2"), QStringLiteral("#007CB7"), QStringLiteral("#008A84"), QStringLiteral("#308639"),
    };
    return table;
}

QString rawValue(AccentPalette a)
{
    const int i = int(a);
    return (i >= 0 && i < kCount) ? QString::fromUtf16(kRaw[i]) : QString();
}

std::optional<AccentPalette> accentPaletteFromRaw(const QString& raw)
{
    for (int i = 0; i < kCount; ++i)
        if (raw == QStringView(kRaw[i])) return AccentPalette(i);
    return std::nullopt;
}

QList<AccentPalette> allAccentPalettes()
{
    QList<AccentPalette> all;
    for (int i = 0; i < kCount; ++i) all.append(AccentPalette(i));
    return all;
}

QString label(AccentPalette a)
{
    QString s = rawValue(a);
    // Capitalises only the first character. For example, "butter" becomes "Butter".
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

QColor color(AccentPalette a, bool isDark)
{
    const int i = int(a);
    if (i < 0 || i >= kCount) return QColor(Qt::transparent);
    // The light value sits eight entries after the dark one. For example, moss (7) in light
    // appearance reads entry 15.
    return colorFromHexOrClear(accentPaletteHexTable().at(isDark ? i : kCount + i));
}
