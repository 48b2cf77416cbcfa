/*
 * Holds the appearance and feature settings as one process-wide object. The constructor fills the
 * fixed theme colours and reads each stored setting once through load(). Each setter updates its
 * field, notifies only on a real change, and writes the value back to the user defaults. shared()
 * builds an owned instance over the standard defaults on first use, unless setShared() installed
 * another. isDark() and reduceMotion() ask the desktop through replaceable providers on every
 * call, so a desktop change is seen only when a reader asks again.
 */
#include "model/AppearanceManager.h"

#include "model/ColorFromHex.h"
#include "platform/DesktopPortal.h"
#include "platform/UserDefaults.h"

#include <memory>

namespace {

// g_shared is what shared() returns. g_owned holds the instance only when shared() built it, so an
// instance installed through setShared() is never deleted here.
AppearanceManager* g_shared = nullptr;
std::unique_ptr<AppearanceManager> g_owned;

QString keyText(const char* k) { return QString::fromLatin1(k); }

} // namespace

AppearanceManager::AppearanceManager(UserDefaults& defaults, QObject* parent)
    : QObject(parent)
    , lightBg(colorFromHexOrClear(QStringLiteral("#E8E8E8")))
    , lightSidebarBg(colorFromHexOrClear(QStringLiteral("#E3E3E3")))
    , lightCard(colorFromHexOrClear(QStringLiteral("#FFFFFF")))
    , lightBorder(colorFromHexOrClear(QStringLiteral("#D4D4D4")))
    , lightText(colorFromHexOrClear(QStringLiteral("#222222")))
    , lightTextSecondary(colorFromHexOrClear(QStringLiteral("#717171")))
    , lightTextTertiary(colorFromHexOrClear(QStringLiteral("#8E8E8E")))
    , darkBg(colorFromHexOrClear(QStringLiteral("#161616")))
    , darkSidebarBg(colorFromHexOrClear(QStringLiteral("#2E2E2E")))
    , darkCard(colorFromHexOrClear(QStringLiteral("#242424")))
    , darkBorder(colorFromHexOrClear(QStringLiteral("#383838")))
    , darkText(colorFromHexOrClear(QStringLiteral("#EEEEEE")))
    , darkTextSecondary(colorFromHexOrClear(QStringLiteral("#9E9E9E")))
    , darkTextTertiary(colorFromHexOrClear(QStringLiteral("#8A8A8A")))
    , m_defaults(defaults)
    , m_systemPrefersDark([] { return DesktopPortal::shared().prefersDark(); })
    , m_systemReduceMotion([] { return DesktopPortal::shared().reducedMotion(); })
{
    load();
}

AppearanceManager::~AppearanceManager()
{
    // Clears the global only when this is the installed instance, so shared() never returns a
    // destroyed object.
    if (g_shared == this) g_shared = nullptr;
}

AppearanceManager& AppearanceManager::shared()
{
    if (!g_shared) {
        // Start the portal's asynchronous reads now, so the desktop's scheme is
        // usually known by the time a window first asks.
        DesktopPortal::shared();
        g_owned = std::make_unique<AppearanceManager>(UserDefaults::standard());
        g_shared = g_owned.get();
    }
    return *g_shared;
}

void AppearanceManager::setShared(AppearanceManager* manager)
{
    // Drops the owned default unless it is the one being installed. After setShared(nullptr), the
    // next shared() call builds a fresh default.
    if (g_owned.get() != manager) g_owned.reset();
    g_shared = manager;
}

void AppearanceManager::load()
{
    // Values are set directly: loading writes nothing and notifies nobody.
    m_mode = appearanceModeFromRaw(m_defaults.string(keyText(key)).value_or(QString()))
                 .value_or(AppearanceMode::dark);
    // Every launch starts new sessions in the terminal, whatever was stored.
    m_chatStyle = ChatStyle::terminal;
    // A missing key, or any stored text other than "geistMono", gives sfMono.
    m_terminalFont = m_defaults.string(keyText(terminalFontKey)) == QStringLiteral("geistMono")
        ? TerminalFont::geistMono
        : TerminalFont::sfMono;
    m_allowBrowserControl = m_defaults.boolValue(keyText(allowBrowserControlKey));
    m_codexAutoDispatch = m_defaults.boolValue(keyText(codexAutoDispatchKey));
    const QVariant menuBar = m_defaults.object(keyText(showMenuBarIconKey));
    // Only a stored bool counts. A missing key or a value of another type leaves the icon shown.
    m_showMenuBarIcon = menuBar.typeId() == QMetaType::Bool ? menuBar.toBool() : true;
    m_accent = accentPaletteFromRaw(m_defaults.string(keyText(accentKey)).value_or(QString()))
                   .value_or(AccentPalette::indigo);
}

void AppearanceManager::setMode(AppearanceMode mode)
{
    // Darkness is read before the mode changes, so accentColorChanged fires only when the result
    // flips. For example, dark to system with a light desktop flips it, while dark to system with
    // a dark desktop does not.
    const bool wasDark = isDark();
    const bool changed = m_mode != mode;
    m_mode = mode;
    if (changed) {
        emit modeChanged();
        if (wasDark != isDark()) emit accentColorChanged();
    }
    m_defaults.set(keyText(key), rawValue(mode));
    // Runs on every assignment, also of the current value.
    applyAppearance();
}

void AppearanceManager::setChatStyle(ChatStyle style)
{
    if (m_chatStyle != style) {
        m_chatStyle = style;
        emit chatStyleChanged();
    }
    m_defaults.set(keyText(chatStyleKey), rawValue(style));
}

void AppearanceManager::setTerminalFont(TerminalFont font)
{
    if (m_terminalFont != font) {
        m_terminalFont = font;
        emit terminalFontChanged();
    }
    m_defaults.set(keyText(terminalFontKey), rawValue(font));
}

void AppearanceManager::setAllowBrowserControl(bool on)
{
    if (m_allowBrowserControl != on) {
        m_allowBrowserControl = on;
        emit allowBrowserControlChanged();
    }
    m_defaults.set(keyText(allowBrowserControlKey), on);
}

void AppearanceManager::setCodexAutoDispatch(bool on)
{
    if (m_codexAutoDispatch != on) {
        m_codexAutoDispatch = on;
        emit codexAutoDispatchChanged();
    }
    m_defaults.set(keyText(codexAutoDispatchKey), on);
}

void AppearanceManager::setShowMenuBarIcon(bool on)
{
    if (m_showMenuBarIcon != on) {
        m_showMenuBarIcon = on;
        emit showMenuBarIconChanged();
    }
    m_defaults.set(keyText(showMenuBarIconKey), on);
}

void AppearanceManager::setAccent(AccentPalette accent)
{
    if (m_accent != accent) {
        m_accent = accent;
        emit accentChanged();
        // The accent colour depends on the accent, so both signals fire together.
        emit accentColorChanged();
    }
    m_defaults.set(keyText(accentKey), rawValue(accent));
}

bool AppearanceManager::isDark() const
{
    switch (m_mode) {
    case AppearanceMode::light: return false;
    case AppearanceMode::dark: return true;
    // With no provider set, system mode counts as light.
    case AppearanceMode::system: return m_systemPrefersDark && m_systemPrefersDark();
    }
    // Reached only for a mode value outside the three cases, which is treated as dark.
    return true;
}

QColor AppearanceManager::accentColor() const { return color(m_accent, isDark()); }

bool AppearanceManager::reduceMotion() const { return m_systemReduceMotion && m_systemReduceMotion(); }

void AppearanceManager::applyAppearance()
{
    // The background is chosen from isDark() at the moment of the call, so in system mode it
    // follows the desktop's scheme as read now.
    emit firstWindowBackgroundRequested(
        colorFromHexOrClear(QString::fromLatin1(isDark() ? darkWindowBackgroundHex : lightWindowBackgroundHex)));
    emit appearanceDidChange();
}

void AppearanceManager::setSystemPrefersDark(std::function<bool()> provider)
{
    m_systemPrefersDark = std::move(provider);
}

void AppearanceManager::setSystemReduceMotion(std::function<bool()> provider)
{
    m_systemReduceMotion = std::move(provider);
}
