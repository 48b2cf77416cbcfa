/*
 * Picks a monospace QFont. It tries the system's fixed font if Qt resolves it as fixed-pitch, then
 * a preferred named family, then the first installed family that is public, fixed-pitch, smoothly
 * scalable and resolves fixed-pitch. If none of these fit, it returns the system font anyway.
 */
#include "platform/FixedPitchFont.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

namespace {

bool resolvesFixedPitch(const QFont& font)
{
    // Checks the font actually matched rather than the one requested, since a family asked for by
    // name may be substituted.
    return QFontInfo(font).fixedPitch();
}

QFont familyFont(const QString& family)
{
    QFont f(family);
    f.setStyleHint(QFont::TypeWriter);
    return f;
}

} // namespace

namespace FixedPitchFont {

QFont font()
{
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (resolvesFixedPitch(system)) return system;
    const QString dejaVu = QStringLiteral("DejaVu Sans Mono");
    const QStringList families = QFontDatabase::families();
    if (families.contains(dejaVu, Qt::CaseInsensitive)) {
        QFont f = familyFont(dejaVu);
        if (resolvesFixedPitch(f)) return f;
    }
    for (const QString& family : families) {
        if (QFontDatabase::isPrivateFamily(family) || !QFontDatabase::isFixedPitch(family)) continue;
        if (!QFontDatabase::isSmoothlyScalable(family)) continue;
        QFont f = familyFont(family);
        if (resolvesFixedPitch(f)) return f;
    }
    return system;
}

} // namespace FixedPitchFont
