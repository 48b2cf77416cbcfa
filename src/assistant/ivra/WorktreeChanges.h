#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <sys/types.h>

// What a job left in its worktree, measured before git reads any of it: the
// paths it added, changed or deleted, against the worktree as it was before
// the job. Entries are looked at through descriptors, one folder open at a
// time, no link followed, no file read and no mode changed, so a measure
// costs no more than the bounds allow however much the job left, and sees
// what git, reading the same tree afterwards, would see. Blocking file-system work:
// callers keep it off the main thread.
namespace WorktreeChanges {

// One entry as it was: enough to tell that it changed without reading it. A
// write changes an entry's change time, which no process can set.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    off_t size = 0;
    qint64 ctimeNs = 0;
};
// Every entry below a folder, by its path relative to it.
using Baseline = QHash<QByteArray, Stamp>;

struct Bounds {
    qint64 paths = 10000; // added, changed or deleted; folders count
    qint64 nameBytes = qint64(4) << 20; // those paths' names, in all
    qint64 fileBytes = qint64(1) << 30; // one file, by its size
    qint64 totalBytes = qint64(2) << 30; // every file added or changed
};

// The folder's entries now; empty when it cannot be opened.
Baseline take(const QString& folder);

// Stops at the first bound the changes since `baseline` pass, and says which:
// "the job left more than 10,000 files" (or "4 MiB of path names", "1 GiB in
// one file", "2 GiB in all"); also at a folder below it that cannot be
// entered or listed as it is ("the job left a folder that cannot be read: "
// and its path as a summary shows it), and when the folder itself cannot be
// walked. None when the changes are within every bound.
std::optional<QString> check(const QString& folder, Baseline baseline, const Bounds& bounds = {});

} // namespace WorktreeChanges
