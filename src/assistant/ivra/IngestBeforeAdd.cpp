#include "assistant/ivra/IngestBeforeAdd.h"

#include "platform/OpenBeneath.h"
#include "platform/RemoveTree.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Before "git add", on a worker once the job has ended: the inbox's copy of
// the capture goes, whatever the job made of it, and so does every ".git"
// below the worktree's own (nested repositories would be added as
// gitlinks). Through descriptors: the job may have left links anywhere.
// The search opens no folder up: git is to read the tree as measured.
void tidyForAdd(const QString& worktree, const QString& captureCopy)
{
    const int root = ::open(QFile::encodeName(worktree).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return;
    if (!captureCopy.isEmpty()) {
        if (const auto raw = OpenBeneath::open(root, "raw", O_RDONLY | O_DIRECTORY)) {
            RemoveTree::removeAt(*raw, QFile::encodeName(captureCopy));
            ::close(*raw);
        }
    }
    RemoveTree::removeNamedBelow(root, ".git");
    ::close(root);
}

} // namespace

namespace IngestBeforeAdd {

// Before "git add", on a worker once the job has ended: what the job left is
// measured against the worktree as it was before the job, and tidied for the
// add only when within bounds (git would hash whatever is there, into the
// vault, holding the vault's git queue). Why not, when it is not.
std::optional<QString> measureForAdd(const QString& worktree, WorktreeChanges::Baseline baseline,
                                     const QString& captureCopy)
{
    if (auto passed = WorktreeChanges::check(worktree, std::move(baseline))) return QStringLiteral("job: ") + *passed;
    tidyForAdd(worktree, captureCopy);
    return std::nullopt;
}

} // namespace IngestBeforeAdd
