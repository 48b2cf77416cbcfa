#pragma once

#include <QList>
#include <QString>

#include <optional>

// One changed file of an ingest proposal, with its whole section of the diff.
struct IngestFileDiff {
    QString path;
    QString status; // "modified", "added" or "deleted"
    QString diff;
    bool operator==(const IngestFileDiff&) const = default;
};

struct IngestProposal {
    QString id;
    QString summary;
    QList<IngestFileDiff> files;
    bool ok = false;
    std::optional<QString> error;
};
