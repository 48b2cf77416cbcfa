#pragma once

#include "model/PersistedSession.h"

#include <QList>

// What reading the stored open list found.
struct OpenLoad {
    enum class Kind {
        missing, // no data value under the key
        corrupt, // data that does not decode as a list of records
        list,    // the records (possibly none)
    };

    Kind kind = Kind::missing;
    QList<PersistedSession> sessions; // only for Kind::list

    static OpenLoad missing() { return {Kind::missing, {}}; }
    static OpenLoad corrupt() { return {Kind::corrupt, {}}; }
    static OpenLoad list(QList<PersistedSession> sessions) { return {Kind::list, std::move(sessions)}; }

    bool operator==(const OpenLoad&) const = default;
};
