#pragma once

#include "assistant/control/ControlAction.h"
#include "assistant/control/ControlError.h"
#include "assistant/control/ControlPermissions.h"
#include "platform/ScreenInput.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <expected>
#include <memory>
#include <optional>

// The screen and input primitives Ivra operates the computer with: a PNG of
// the screen and synthesized pointer, wheel and keyboard input. Its grants
// are fixed when it is made; with them missing every call fails before
// anything reaches the desktop. Points off the screen are clamped onto it.
// Calls run synchronously on the main thread and never wait.
class MacControl {
public:
    // Modifier flags of key combos.
    static constexpr quint32 maskCommand = 0x100000;
    static constexpr quint32 maskShift = 0x20000;
    static constexpr quint32 maskAlternate = 0x80000;
    static constexpr quint32 maskControl = 0x40000;
    // The desktop scrolls by wheel clicks: one per started 40 pixels, at most
    // 100 per direction and call.
    static constexpr int scrollPixelsPerClick = 40;
    static constexpr int maxScrollClicks = 100;

    struct KeyCombo {
        quint32 flags = 0;
        QString key;
        bool operator==(const KeyCombo&) const = default;
    };

    MacControl(ControlPermissions permissions, std::shared_ptr<ScreenInput> input);

    // The desktop's own: granted when both checks pass now, never re-read.
    static MacControl live(const QByteArray& displayName = {},
                           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
    static ControlPermissions permissionsFor(const ScreenInputAccess& access);

    ControlPermissions permissions;

    std::expected<QByteArray, ControlError> screenshot() const;
    std::expected<void, ControlError> perform(const ControlAction& action) const;

    static std::optional<ControlActionKind> actionKind(const QString& tool);
    // "cmd+shift+4": the modifiers before the last "+", the key name after it.
    static std::optional<KeyCombo> parseKeyCombo(const QString& combo);
    // The virtual key code of a key name: a named key, or one letter or digit.
    static std::optional<quint16> keyCode(const QString& name);
    // The keyboard key the name stands for, by the same rules as keyCode.
    static std::optional<ScreenInput::Key> screenKey(const QString& name);
    // The modifier keys held for the flags: command and control both hold Control.
    static int screenModifiers(quint32 flags);
    // Signed wheel clicks for a pixel amount (truncated toward zero first).
    static int scrollClicks(double pixels);
    // The PNG form of a screen picture.
    static std::optional<QByteArray> encodePNG(const QImage& image);

private:
    std::shared_ptr<ScreenInput> m_input;
};
