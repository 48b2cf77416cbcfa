#pragma once

#include <QString>

// One changed file of an ingest proposal.
struct IngestFileDiffDTO {
    QString path;
    QString status; // "modified", "added" or "deleted"
    QString diff;

    bool operator==(const IngestFileDiffDTO&) const = default;
};
