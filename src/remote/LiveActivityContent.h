#pragma once

#include <QJsonObject>
#include <QString>

// What a phone's live activity shows of all sessions at once.
struct LiveActivityContent {
    QString aggregate; // the overall state in machine form
    QString headline;  // the overall state for people
    QString detail;    // which session, or how many
    int count = 0;     // the number of sessions

    bool operator==(const LiveActivityContent&) const = default;

    // Keyed by the field names.
    QJsonObject toJson() const
    {
        return QJsonObject{{QStringLiteral("aggregate"), aggregate},
                           {QStringLiteral("headline"), headline},
                           {QStringLiteral("detail"), detail},
                           {QStringLiteral("count"), count}};
    }
};
