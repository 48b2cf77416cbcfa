/*
 * Keeps the registered quit tasks in the order they were added, each with an id for remove().
 * runAll() and order() both go through sorted(), a stable sort of a copy by stage, so tasks within
 * one stage keep their order of addition. A task with an owner is removed when that owner is
 * destroyed.
 */
#include "platform/QuitTasks.h"

#include <QLoggingCategory>
#include <QStringList>
#include <algorithm>

Q_LOGGING_CATEGORY(lcQuit, "corvanta.quit", QtWarningMsg)

QuitTasks& QuitTasks::shared()
{
    static QuitTasks tasks;
    return tasks;
}

int QuitTasks::add(Stage stage, const QString& name, QObject* owner, Task task)
{
    const int id = m_nextId++;
    m_entries.push_back({id, stage, name, owner != nullptr, owner, std::move(task)});
    if (owner)
        QObject::connect(owner, &QObject::destroyed, owner, [this, id] { remove(id); });
    return id;
}

void QuitTasks::remove(int id)
{
    std::erase_if(m_entries, [id](const Entry& e) { return e.id == id; });
}

std::vector<QuitTasks::Entry> QuitTasks::sorted() const
{
    std::vector<Entry> entries = m_entries;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.stage < b.stage; });
    return entries;
}

void QuitTasks::runAll(const QDeadlineTimer& deadline)
{
    // A task may add or remove others while it runs: work on a copy, and
    // skip one whose owner went away meanwhile.
    for (const Entry& e : sorted()) {
        // `owned` tells a task added with a null owner from one whose owner is gone; the QPointer
        // reads null in both cases.
        if (e.owned && !e.owner)
            continue;
        qCDebug(lcQuit) << "quit task:" << e.name;
        e.task(deadline);
    }
}

QStringList QuitTasks::order() const
{
    QStringList names;
    for (const Entry& e : sorted())
        names << e.name;
    return names;
}
