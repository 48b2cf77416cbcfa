#pragma once

#include <QList>
#include <QString>
#include <optional>

// How the application picks light or dark: follow the desktop, or force one.
enum class AppearanceMode { system, light, dark };

inline QString rawValue(AppearanceMode m)
{
    switch (m) {
    case AppearanceMode::system: return QStringLiteral("system");
    case AppearanceMode::light: return QStringLiteral("light");
    case AppearanceMode::dark: return QStringLiteral("dark");
    }
    return QString();
}

// Exact, case-sensitive match of the stored text.
inline std::optional<AppearanceMode> appearanceModeFromRaw(const QString& raw)
{
    if (raw == u"system") return AppearanceMode::system;
    if (raw == u"light") return AppearanceMode::light;
    if (raw == u"dark") return AppearanceMode::dark;
    return std::nullopt;
}

inline QList<AppearanceMode> allAppearanceModes()
{
    return {AppearanceMode::system, AppearanceMode::light, AppearanceMode::dark};
}
