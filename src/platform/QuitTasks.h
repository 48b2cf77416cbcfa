#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

// The work done once at quit, in a fixed order of stages, each task
// registered by the subsystem that owns it. Phones must hear a control
// task's end before the server's close frames; publications go before the
// server stops listening; settings are written last, after everything that
// may still change them.
class QuitTasks {
public:
    enum class Stage {
        withdrawPublications, // tailnet publications that point at our ports
        endAssistantTasks,    // control tasks (their done frame), pending ingest proposals
        closePhones,          // close frames to every phone, then the server stops
        endChildren,          // child processes of sessions and jobs
        removeRuntimeFiles,   // per-session and per-task config files
        writeSettings,        // the final synchronous write of the settings
    };
    using Task = std::function<void(const QDeadlineTimer& deadline)>;

    static QuitTasks& shared();

    // Tasks of one stage run in the order they were added. The task is
    // dropped when its owner is destroyed (a null owner keeps it for the
    // process). Returns an id for remove().
    int add(Stage stage, const QString& name, QObject* owner, Task task);
    void remove(int id);

    // Runs every task, stage by stage. The application calls it once; each
    // task gets the whole remaining deadline and must respect it.
    void runAll(const QDeadlineTimer& deadline);
    // Names of the registered tasks in the order runAll() would run them.
    QStringList order() const;

private:
    struct Entry {
        int id;
        Stage stage;
        QString name;
        bool owned;
        QPointer<QObject> owner;
        Task task;
    };
    std::vector<Entry> sorted() const;

    std::vector<Entry> m_entries;
    int m_nextId = 1;
};
