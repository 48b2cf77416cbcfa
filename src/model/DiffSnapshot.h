#pragma once

#include <QString>
#include <optional>

// The first file edit reported for a tool call. A newly created file has no
// oldText, which is not the same as an empty one.
struct DiffSnapshot {
    QString path;
    std::optional<QString> oldText;
    QString newText;

    bool operator==(const DiffSnapshot&) const = default;
};
