#pragma once

#include <QString>

// A file waiting in the assistant's vault inbox.
struct InboxItemDTO {
    QString id;
    QString name;
    qint64 size = 0;
    double mtime = 0; // seconds since 1970-01-01 00:00 UTC

    bool operator==(const InboxItemDTO&) const = default;
};
