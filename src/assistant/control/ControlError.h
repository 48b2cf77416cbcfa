#pragma once

#include <QString>

// Why a control action or screenshot failed. permissionDenied is also every
// refusal by the desktop (an event, the picture, its PNG).
enum class ControlError { permissionDenied, invalidKeyCombo };

inline QString controlErrorMessage(ControlError error)
{
    switch (error) {
    case ControlError::invalidKeyCombo: return QStringLiteral("invalid key combo");
    case ControlError::permissionDenied: break;
    }
    return QStringLiteral("permission denied: grant Screen Recording + Accessibility to corvanta");
}
