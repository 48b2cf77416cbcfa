#pragma once

#include "model/PersistedSession.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// One readable backup snapshot, as the backup picker lists it.
struct BackupEntry {
    QString id;      // the snapshot's file name
    QDateTime date;  // parsed from the name; the distant past when it does not parse
    QList<PersistedSession> sessions;

    // Last path component of each session's folder, in list order.
    QStringList names() const;

    bool operator==(const BackupEntry&) const = default;
};
