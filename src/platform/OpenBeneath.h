#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <expected>
#include <optional>
#include <sys/types.h>

// Opening files below a folder held open, so that a name checked earlier
// cannot be turned into a way out by swapping a part of it for a link.
namespace OpenBeneath {

// Opens `relative` (components separated by "/") below the folder open as
// `dirFd`, following no symbolic link on the way, the last component
// included, and never climbing out of it ("..", an absolute path). `flags`
// and `mode` as for open(2); O_NOFOLLOW and O_CLOEXEC are added. The
// descriptor, or the errno of the failure.
std::expected<int, int> open(int dirFd, QByteArrayView relative, int flags, mode_t mode = 0);

// The folder `name` in `dirFd`, made 0700 when missing and opened without
// following a link: it must be a plain folder owned by this user, and one
// that is too open is tightened through its own descriptor. The folder's
// descriptor (O_RDONLY), or the errno of the failure.
std::expected<int, int> privateFolder(int dirFd, QByteArrayView name);

// The bytes of the file `relative` below the folder open as `dirFd`, opened
// as open() does and without waiting (a pipe there would hold the reader for
// good): none when it is no regular file, holds more than `bound` bytes or
// cannot be read. For files another program made.
std::optional<QByteArray> readFile(int dirFd, QByteArrayView relative, qsizetype bound);
// The same below the folder at `folder`, which must not be a link itself.
std::optional<QByteArray> readFile(const QString& folder, QByteArrayView relative, qsizetype bound);
// The bytes of the file open as `fd`, which stays open: none when it is no
// regular file, holds more than `bound` bytes or cannot be read. How it was
// opened (following links or not, waiting or not) is the caller's choice.
std::optional<QByteArray> readDescriptor(int fd, qsizetype bound);

// Tests: walk the components one by one even where the kernel can resolve
// the whole path under the same rules in one call.
void setComponentWalkForTests(bool on);

} // namespace OpenBeneath
