#pragma once

#include <QByteArray>
#include <QDeadlineTimer>

#include <sys/stat.h>

// Walking a folder another program wrote, through descriptors: every folder
// is opened without following a link, one folder is open at a time and
// nothing recurses, so any depth is walked; going up goes through "..",
// checked to be the folder the walk came down from. Per level the walk keeps
// only the folder's name, its identity and the folders still to enter in it;
// paths are made only for a visitor that asks for them, so a walk's memory
// grows with what the tree holds, not with the square of its depth. A folder
// is opened up (given u+rwx when its modes shut its owner out) only when it
// is entered to be emptied: looking through a tree changes no mode, and a
// folder shut to the walk is reported, not skipped. Blocking file-system
// work.
namespace TreeWalk {

// How a folder is entered.
enum class Into {
    look,  // as it is
    empty, // opened up first, so that all it holds can go
};

struct Entry {
    const char* name;
    const QByteArray& path; // below the walk's root, with Options::paths; else empty
    bool folder;
    // Its status, when the walk was asked for every entry's; else null.
    const struct stat* status;
    // How the folder holding it was entered, and how deep it is (0: the root).
    Into within;
    int depth;
};

// What the walk does with an entry next.
enum class Next { skip, look, empty, stop };

class Visitor {
public:
    virtual ~Visitor() = default;
    // Each entry of the folder open as dirFd.
    virtual Next entry(int dirFd, const Entry& e) = 0;
    // A folder that could not be opened as one, with the open's errno
    // (ENOENT: gone meanwhile). Whether the walk goes on. Paths as in Entry.
    virtual bool notEntered(int dirFd, const char* name, const QByteArray& path, Into into, int error) = 0;
    // A folder that could not be listed, or an entry of it whose status
    // could not be read (path: the folder's, as in Entry). Whether the walk
    // goes on.
    virtual bool unlisted(const QByteArray& path, int error) = 0;
    // A folder whose entries are all walked; dirFd is the folder above it.
    virtual void left(int dirFd, const QByteArray& name, Into into)
    {
        (void)dirFd;
        (void)name;
        (void)into;
    }
};

struct Options {
    // How the root, open as the walk's descriptor, counts.
    Into root = Into::look;
    // Read every entry's status (not only whether it is a folder).
    bool status = false;
    // Hand the visitor paths below the root. Each costs its length, at every
    // entry: a walk of a deep tree that needs none goes without.
    bool paths = false;
    // Read a folder's whole listing before any of its entries is visited, for
    // visitors that change it; otherwise each entry is visited as it is read.
    bool listFirst = false;
    QDeadlineTimer deadline = QDeadlineTimer::Forever;
};

enum class Walked {
    done,
    stopped, // by the visitor
    cut,     // the deadline passed, or a folder was moved under the walk
};

// Walks the tree below the folder open as rootFd (taken over).
Walked walk(int rootFd, Visitor& visitor, const Options& options = {});

// The folder `name` in dirFd, never through a link; one its owner shut is
// opened up first when it is to be emptied. -1 with errno when it cannot be.
int openFolder(int dirFd, const char* name, Into into);

// Gives the owner of the folder open as fd the right to list, enter and
// change it.
void openUp(int fd);

} // namespace TreeWalk
