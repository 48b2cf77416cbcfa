#pragma once

#include <QString>
#include <QUuid>
#include <optional>

// One step of the agent's plan. Entries get fresh ids at every plan update,
// so an entry keeps no identity across updates.
struct PlanEntrySnapshot {
    enum class Status { pending, inProgress, completed, cancelled };
    enum class Priority { low, medium, high };

    QUuid id;
    QString content;
    std::optional<QString> activeForm; // present-tense wording, when the agent gave one
    Status status = Status::pending;
    Priority priority = Priority::medium;

    bool operator==(const PlanEntrySnapshot&) const = default;

    // A new entry with a fresh random id.
    static PlanEntrySnapshot make(const QString& content, const std::optional<QString>& activeForm,
                                  Status status, Priority priority)
    {
        return {QUuid::createUuid(), content, activeForm, status, priority};
    }
};
