#pragma once

#include <QString>

// A folder offered to the phone for new sessions.
struct FolderDTO {
    QString path;
    QString name;

    bool operator==(const FolderDTO&) const = default;
};
