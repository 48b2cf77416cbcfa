#pragma once

#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QString>

// Removing a folder another program wrote (a job's, a worktree's), through
// descriptors: every folder is opened without following a link, entries go
// with unlinkat below a folder held open, and a link anywhere in the tree is
// removed as a link. So no swap of a folder for a link, however timed, turns
// the walk into a folder outside the tree. A folder to be emptied whose
// modes shut its owner out is opened up through a descriptor first; one only
// looked through keeps its modes. Any depth is walked with one folder open
// at a time and no recursion. Blocking file-system work: callers keep it off
// the main thread where the tree can be large.
namespace RemoveTree {

// Removes the entry `name` of the folder open as `dirFd`: a folder with all
// it holds, anything else as the entry itself. True when it is gone (or was
// never there); false when something stayed or the deadline passed first.
bool removeAt(int dirFd, QByteArrayView name, const QDeadlineTimer& deadline = QDeadlineTimer::Forever);

// The same for a path: its parent folder is the caller's own and is opened
// as named; nothing below it is followed.
bool remove(const QString& path, const QDeadlineTimer& deadline = QDeadlineTimer::Forever);

// Removes every entry called `name` in the folders below the one open as
// `rootFd` (not the root's own entry of that name), each as removeAt does;
// the folders on the way are looked through as their modes allow. True when
// all of them went and every folder could be looked through.
bool removeNamedBelow(int rootFd, QByteArrayView name);

} // namespace RemoveTree
