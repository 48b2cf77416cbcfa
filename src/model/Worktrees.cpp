/*
 * Derives branch names and checkout paths for session worktrees from text, and runs git through a
 * GitRunner to list branches and to add and remove worktrees. worktreeSlug underlies both names:
 * worktreeBranchName checks its candidates against a set such as listBranchNames gives, and
 * worktreeCheckoutPath turns a branch into one folder name. The git calls return futures whose
 * continuations turn git's output into a set of names or a WorktreeResult.
 */
#include "model/Worktrees.h"

#include <QDir>
#include <QTextBoundaryFinder>

QString worktreeSlug(const QString& text)
{
    const QString lower = text.toLower();
    QString slug;
    slug.reserve(lower.size());
    bool inSeparatorRun = false;
    // Works on grapheme clusters so that a combining mark stays with its letter; each cluster is
    // judged by its first code point. Example: "My App (v2)" becomes "my-app-v2".
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, lower);
    qsizetype start = 0;
    while (start < lower.size()) {
        qsizetype end = finder.toNextBoundary();
        // When the finder gives no boundary past start, the rest of the text is taken as one
        // cluster, so the loop always moves forward.
        if (end <= start) end = lower.size();
        const QStringView cluster = QStringView(lower).mid(start, end - start);
        const char32_t first = cluster.toUcs4().value(0);
        if (QChar::isLetterOrNumber(first)) {
            slug += cluster;
            inSeparatorRun = false;
        } else if (!inSeparatorRun) {
            slug += u'-';
            inSeparatorRun = true;
        }
        start = end;
    }
    qsizetype from = 0;
    qsizetype to = slug.size();
    while (from < to && slug.at(from) == u'-') ++from;
    while (to > from && slug.at(to - 1) == u'-') --to;
    // Text with no letters or numbers, such as "--", gives an empty slug.
    return slug.mid(from, to - from);
}

QString worktreeBranchName(const QString& dirName, const QSet<QString>& existing)
{
    const QString prefix = QStringLiteral("corvanta/") + worktreeSlug(dirName) + u'-';
    // Numbering starts at 2; if "<prefix>2" is taken the result is "<prefix>3". The set is finite,
    // so the loop always ends.
    for (qint64 n = 2;; ++n) {
        QString candidate = prefix + QString::number(n);
        if (!existing.contains(candidate)) return candidate;
    }
}

QString worktreeCheckoutPath(const QString& repoName, const QString& branch, const QString& home)
{
    // The branch's '/' becomes '-' in its slug, so the checkout is a single folder under the
    // repository's folder.
    return home + QStringLiteral("/.corvanta/worktrees/") + repoName + u'/' + worktreeSlug(branch);
}

QSet<QString> parseBranchNames(const QString& output)
{
    QSet<QString> names;
    for (QStringView line : QStringView(output).split(u'\n', Qt::SkipEmptyParts)) {
        qsizetype from = 0;
        qsizetype to = line.size();
        while (from < to && (line.at(from) == u' ' || line.at(from) == u'\t')) ++from;
        while (to > from && (line.at(to - 1) == u' ' || line.at(to - 1) == u'\t')) --to;
        names.insert(line.mid(from, to - from).toString());
    }
    return names;
}

QFuture<QSet<QString>> listBranchNames(const QString& base, const GitRunner& runner)
{
    return runner.run({QStringLiteral("branch"), QStringLiteral("--format=%(refname:short)")}, base)
        .then([](const GitCommandResult& result) { return parseBranchNames(result.stdout_); });
}

namespace {

WorktreeResult resultOf(const GitCommandResult& result)
{
    if (result.code == 0) return {};
    // git's error text is preferred; when stderr is empty, stdout becomes the message.
    return std::unexpected(GitWorktreeError::commandFailed(result.stderr_.isEmpty() ? result.stdout_ : result.stderr_));
}

QString parentFolder(const QString& path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
    const qsizetype slash = p.lastIndexOf(u'/');
    if (slash < 0) return QString();
    return slash == 0 ? QStringLiteral("/") : p.left(slash);
}

} // namespace

QFuture<WorktreeResult> addWorktree(const QString& base, const QString& path, const QString& branch,
                                    const GitRunner& runner)
{
    // A failure here is left to git to report.
    const QString parent = parentFolder(path);
    if (!parent.isEmpty()) QDir().mkpath(parent);
    return runner.run({QStringLiteral("worktree"), QStringLiteral("add"), path, QStringLiteral("-b"), branch}, base)
        .then(resultOf);
}

QFuture<WorktreeResult> removeWorktree(const QString& base, const QString& path, const GitRunner& runner)
{
    return runner.run({QStringLiteral("worktree"), QStringLiteral("remove"), path}, base).then(resultOf);
}
