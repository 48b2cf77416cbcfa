/*
 * Serves the shell's colours, fonts and palette as static reads of the current appearance
 * settings, choosing the dark or light value at each call rather than storing any. The one
 * ShellTheme object, made on the first call to shared(), relays change signals from the desktop
 * portal and from whichever AppearanceManager is current into its own `changed`, which views and
 * the application palette follow. Fonts are cached per family, weight and size, and the palette is
 * rebuilt whole on each change.
 */
#include "widgets/ShellTheme.h"

#include "model/AppearanceManager.h"
#include "model/ColorFromHex.h"
#include "model/Geist.h"
#include "platform/DesktopPortal.h"
#include "widgets/ShellStyle.h"

#include <QFontDatabase>
#include <QApplication>
#include <QGuiApplication>
#include <QStyleFactory>
#include <QHash>
#include <QPointer>

#include <cmath>

namespace {
// Set only by setReduceMotionOverride; while it holds a value, reduceMotion() returns it and the
// settings are not asked.
std::optional<bool> g_reduceMotionOverride;
// The manager whose signals are relayed now. QPointer turns null when that object is destroyed, so
// shared() then connects to its successor without disconnecting from a dead object.
QPointer<AppearanceManager> g_attached;

QFont::Weight qtWeight(ShellTheme::Weight w)
{
    switch (w) {
    case ShellTheme::Weight::regular: return QFont::Normal;
    case ShellTheme::Weight::medium: return QFont::Medium;
    case ShellTheme::Weight::semibold: return QFont::DemiBold;
    case ShellTheme::Weight::bold: return QFont::Bold;
    }
    // Reached only for a value outside the four enumerators.
    return QFont::Normal;
}

AppearanceManager& appearance() { return AppearanceManager::shared(); }
} // namespace

ShellTheme::ShellTheme()
{
    // These two connections are made once; the appearance manager's connections are made and
    // remade in shared().
    connect(&DesktopPortal::shared(), &DesktopPortal::prefersDarkChanged, this, &ShellTheme::changed);
    connect(&DesktopPortal::shared(), &DesktopPortal::reducedMotionChanged, this, &ShellTheme::changed);
}

ShellTheme& ShellTheme::shared()
{
    // Never deleted, so it outlives every view that connects to it.
    static ShellTheme* theme = new ShellTheme;
    // Follow the appearance settings object in use (tests install their own).
    AppearanceManager* current = &appearance();
    // Compared on every call, so a manager swapped in later is picked up the next time anyone
    // calls shared(). The old manager's connections to the theme are dropped first, so its signals
    // stop reaching views.
    if (g_attached != current) {
        if (g_attached)
            QObject::disconnect(g_attached, nullptr, theme, nullptr);
        g_attached = current;
        for (auto signal : {&AppearanceManager::modeChanged, &AppearanceManager::accentChanged,
                            &AppearanceManager::accentColorChanged, &AppearanceManager::appearanceDidChange})
            QObject::connect(current, signal, theme, &ShellTheme::changed);
    }
    return *theme;
}

bool ShellTheme::isDark() { return appearance().isDark(); }

bool ShellTheme::reduceMotion()
{
    if (g_reduceMotionOverride)
        return *g_reduceMotionOverride;
    return appearance().reduceMotion();
}

void ShellTheme::setReduceMotionOverride(std::optional<bool> value)
{
    g_reduceMotionOverride = value;
    // Goes through shared(), so the theme exists and is attached before it emits, and views
    // repaint with the new value.
    emit shared().changed();
}

QColor ShellTheme::hex(const QString& darkHex, const QString& lightHex)
{
    // Only the hex string for the current mode is parsed.
    return colorFromHexOrClear(isDark() ? darkHex : lightHex);
}

QColor ShellTheme::background() { return isDark() ? appearance().darkBg : appearance().lightBg; }
QColor ShellTheme::sidebarBackground() { return isDark() ? appearance().darkSidebarBg : appearance().lightSidebarBg; }
QColor ShellTheme::border() { return isDark() ? appearance().darkBorder : appearance().lightBorder; }
QColor ShellTheme::text() { return isDark() ? appearance().darkText : appearance().lightText; }
QColor ShellTheme::textSecondary() { return isDark() ? appearance().darkTextSecondary : appearance().lightTextSecondary; }
QColor ShellTheme::textTertiary() { return isDark() ? appearance().darkTextTertiary : appearance().lightTextTertiary; }
QColor ShellTheme::accent() { return appearance().accentColor(); }

// Fonts are asked for on every paint; looking the face up each time would
// walk the font database again and again.
static QFont cachedFont(bool mono, ShellTheme::Weight weight, qreal pointSize)
{
    static QHash<QString, QFont> cache;
    // The weight goes in as its enumerator's number, so each distinct family, weight and size has
    // its own entry. The cache is never trimmed.
    const QString key = QStringLiteral("%1|%2|%3").arg(mono).arg(int(weight)).arg(pointSize);
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    // The design sizes are points of a 72-per-inch canvas: one logical pixel each.
    const QFont::Weight w = qtWeight(weight);
    QFont f = Geist::font(mono ? Geist::monoName(w) : Geist::sansName(w), pointSize);
    // The requested weight is also set on the QFont itself rather than left to the face name
    // alone.
    f.setWeight(w);
    cache.insert(key, f);
    return f;
}

QFont ShellTheme::mono(Weight weight, qreal pointSize) { return cachedFont(true, weight, pointSize); }
QFont ShellTheme::sans(Weight weight, qreal pointSize) { return cachedFont(false, weight, pointSize); }

QFont ShellTheme::system(qreal pointSize, Weight weight)
{
    QFont f = QGuiApplication::font();
    // This is a pixel size, not a point size, rounded and held at 1 or more: 12.5 becomes 13 and
    // 0.3 becomes 1.
    f.setPixelSize(std::max(1, int(std::lround(pointSize))));
    f.setWeight(qtWeight(weight));
    return f;
}

QPalette ShellTheme::palette()
{
    const bool dark = isDark();
    QPalette pal;
    const QColor window = background();
    // Base, Button and the other fixed colours below do not come from the appearance settings;
    // only window, text, border, accent and placeholder follow them.
    const QColor base = dark ? QColor(0x1E, 0x1E, 0x1E) : QColor(0xF4, 0xF4, 0xF4);
    const QColor button = dark ? QColor(0x2E, 0x2E, 0x2E) : QColor(0xF0, 0xF0, 0xF0);
    pal.setColor(QPalette::Window, window);
    pal.setColor(QPalette::WindowText, text());
    pal.setColor(QPalette::Base, base);
    pal.setColor(QPalette::AlternateBase, button);
    pal.setColor(QPalette::Text, text());
    pal.setColor(QPalette::Button, button);
    pal.setColor(QPalette::ButtonText, text());
    pal.setColor(QPalette::ToolTipBase, dark ? QColor(0x2E, 0x2E, 0x2E) : QColor(0xFF, 0xFF, 0xFF));
    pal.setColor(QPalette::ToolTipText, text());
    pal.setColor(QPalette::PlaceholderText, textTertiary());
    pal.setColor(QPalette::Highlight, accent());
    pal.setColor(QPalette::HighlightedText, dark ? QColor(0x16, 0x16, 0x16) : QColor(0xFF, 0xFF, 0xFF));
    pal.setColor(QPalette::Light, dark ? QColor(0x4A, 0x4A, 0x4A) : QColor(0xFF, 0xFF, 0xFF));
    pal.setColor(QPalette::Midlight, dark ? QColor(0x3A, 0x3A, 0x3A) : QColor(0xE0, 0xE0, 0xE0));
    pal.setColor(QPalette::Mid, border());
    pal.setColor(QPalette::Dark, dark ? QColor(0x10, 0x10, 0x10) : QColor(0xB0, 0xB0, 0xB0));
    pal.setColor(QPalette::Shadow, QColor(0, 0, 0));
    pal.setColor(QPalette::Link, accent());
    // Disabled text in all three text roles uses the tertiary colour, in both modes.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, textTertiary());
    return pal;
}

void ShellTheme::installApplicationPalette()
{
    // With no QApplication (absent, or only a QGuiApplication) there is no widget palette to set,
    // so nothing happens.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    // The style and the relay connection are set up once per process; later calls only reapply the
    // palette.
    static bool installed = false;
    if (!installed) {
        installed = true;
        // One style everywhere, so the palette means the same on every desktop.
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
            QApplication::setStyle(new ShellStyle(fusion));
        // With app as the context object, the connection ends when the application is destroyed;
        // palette() is recomputed at each change.
        connect(&shared(), &ShellTheme::changed, app, [] { QApplication::setPalette(palette()); });
    }
    QApplication::setPalette(palette());
}
