#pragma once

#include <QString>

// Why updating the claude program failed; the message is shown as it stands.
struct UpdateError {
    QString message;
    bool operator==(const UpdateError&) const = default;
};
