#pragma once

#include "model/AccentPalette.h"
#include "model/AppearanceMode.h"
#include "model/ChatStyle.h"
#include "model/TerminalFont.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <functional>

class UserDefaults;

// The user's appearance and feature settings, one shared object read by
// every view. Each setting lives in the user defaults under its own key, is
// read once when the object is made and written back on every assignment.
// Main thread only.
class AppearanceManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(AppearanceMode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(ChatStyle chatStyle READ chatStyle WRITE setChatStyle NOTIFY chatStyleChanged)
    Q_PROPERTY(TerminalFont terminalFont READ terminalFont WRITE setTerminalFont NOTIFY terminalFontChanged)
    Q_PROPERTY(bool allowBrowserControl READ allowBrowserControl WRITE setAllowBrowserControl NOTIFY allowBrowserControlChanged)
    Q_PROPERTY(bool codexAutoDispatch READ codexAutoDispatch WRITE setCodexAutoDispatch NOTIFY codexAutoDispatchChanged)
    Q_PROPERTY(bool showMenuBarIcon READ showMenuBarIcon WRITE setShowMenuBarIcon NOTIFY showMenuBarIconChanged)
    Q_PROPERTY(AccentPalette accent READ accent WRITE setAccent NOTIFY accentChanged)
    // Follows mode; a change of the desktop's own scheme while mode is system
    // notifies nothing: readers see it when they ask again.
    Q_PROPERTY(bool isDark READ isDark NOTIFY modeChanged)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY accentColorChanged)

public:
    static constexpr const char* key = "appearanceMode";
    static constexpr const char* chatStyleKey = "chatStyle";
    static constexpr const char* terminalFontKey = "terminalFont";
    static constexpr const char* allowBrowserControlKey = "allowBrowserControl";
    static constexpr const char* codexAutoDispatchKey = "codexAutoDispatch";
    static constexpr const char* showMenuBarIconKey = "showMenuBarIcon";
    static constexpr const char* accentKey = "accentName";

    // Loads every setting from the given store; writes nothing back.
    explicit AppearanceManager(UserDefaults& defaults, QObject* parent = nullptr);
    ~AppearanceManager() override;

    // The process-wide settings over UserDefaults::standard(), made on first
    // use. Tests may install their own instance (nullptr restores the default).
    static AppearanceManager& shared();
    static void setShared(AppearanceManager* manager);

    AppearanceMode mode() const { return m_mode; }
    ChatStyle chatStyle() const { return m_chatStyle; }
    TerminalFont terminalFont() const { return m_terminalFont; }
    bool allowBrowserControl() const { return m_allowBrowserControl; }
    bool codexAutoDispatch() const { return m_codexAutoDispatch; }
    bool showMenuBarIcon() const { return m_showMenuBarIcon; }
    AccentPalette accent() const { return m_accent; }

    // Each setter notifies only on a real change but always writes the value
    // to the user defaults; setMode also always runs applyAppearance().
    void setMode(AppearanceMode mode);
    void setChatStyle(ChatStyle style);
    void setTerminalFont(TerminalFont font);
    void setAllowBrowserControl(bool on);
    void setCodexAutoDispatch(bool on);
    void setShowMenuBarIcon(bool on);
    void setAccent(AccentPalette accent);

    // light: false, dark: true, system: the desktop's preference.
    bool isDark() const;
    // The accent's colour for the current appearance.
    QColor accentColor() const;
    // The desktop asks for reduced motion (read each time, never notified here).
    bool reduceMotion() const;

    // Requests the first window's background colour, then emits
    // appearanceDidChange().
    void applyAppearance();

    // Where the desktop's dark preference and reduce-motion setting come
    // from; by default the settings portal.
    void setSystemPrefersDark(std::function<bool()> provider);
    void setSystemReduceMotion(std::function<bool()> provider);

    // Window background of the dark and light appearance.
    static constexpr const char* darkWindowBackgroundHex = "#161616";
    static constexpr const char* lightWindowBackgroundHex = "#E8E8E8";

    // Theme colours: views take the dark field while isDark() and the light
    // one otherwise.
    const QColor lightBg;
    const QColor lightSidebarBg;
    const QColor lightCard;
    const QColor lightBorder;
    const QColor lightText;
    const QColor lightTextSecondary;
    const QColor lightTextTertiary;
    const QColor darkBg;
    const QColor darkSidebarBg;
    const QColor darkCard;
    const QColor darkBorder;
    const QColor darkText;
    const QColor darkTextSecondary;
    const QColor darkTextTertiary;

signals:
    void modeChanged();
    void chatStyleChanged();
    void terminalFontChanged();
    void allowBrowserControlChanged();
    void codexAutoDispatchChanged();
    void showMenuBarIconChanged();
    void accentChanged();
    void accentColorChanged();

    // The shell paints its first window with this colour, if it has one.
    void firstWindowBackgroundRequested(const QColor& color);
    // Posted by applyAppearance(), every time it runs; terminal sessions
    // recolour themselves on it.
    void appearanceDidChange();

private:
    void load();

    UserDefaults& m_defaults;
    AppearanceMode m_mode = AppearanceMode::dark;
    ChatStyle m_chatStyle = ChatStyle::terminal;
    TerminalFont m_terminalFont = TerminalFont::sfMono;
    bool m_allowBrowserControl = false;
    bool m_codexAutoDispatch = false;
    bool m_showMenuBarIcon = true;
    AccentPalette m_accent = AccentPalette::indigo;
    std::function<bool()> m_systemPrefersDark;
    std::function<bool()> m_systemReduceMotion;
};
