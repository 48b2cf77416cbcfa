#pragma once

#include <QList>
#include <QtGlobal>

#include <chrono>

// Every process group the application started and has not seen end yet, so
// that the quit step can end them all: no child outlives the application.
// Thread-safe.
namespace ChildProcessGroups {

void add(qint64 pgid);
void remove(qint64 pgid);
QList<qint64> current();
// Some process of the group still runs (ended, unreaped ones do not count).
bool isAlive(qint64 pgid);

// SIGTERM to every registered group, SIGKILL to whatever is left after
// `grace`; returns once every group is gone or `bound` has passed since the
// call. Blocks: for the quit step, when the event loop is already over.
// True when every group ended in time.
bool endAll(std::chrono::milliseconds grace, std::chrono::milliseconds bound);

// SIGKILL to every registered group at once, for a process about to end
// without its quit step. Never waits long for a registry held elsewhere.
void killAllNow();

} // namespace ChildProcessGroups
