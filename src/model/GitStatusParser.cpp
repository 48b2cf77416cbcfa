/*
 * Turns porcelain v2 status text into a GitStatus line by line. Branch header lines set the branch
 * and the ahead/behind counts, and records of kinds 1, 2 and ? become changes in the order they
 * appear. Paths go through unquoteGitPath, which turns git's C-style quoting back into bytes and
 * decodes them all at once as UTF-8 with repair.
 */
#include "model/GitStatusParser.h"

#include "platform/CommandRunner.h"

#include <QStringView>

namespace {

// Splits at single spaces into at most `limit` fields; the last keeps the rest
// of the line, and two adjacent spaces make an empty field.
QList<QStringView> splitFields(QStringView line, int limit)
{
    QList<QStringView> fields;
    qsizetype from = 0;
    // With limit 9 at most eight spaces are cut, so in "1 .M N... 100644 100644 100644 h1 h2 my
    // file.txt" the ninth field is "my file.txt", spaces kept.
    while (fields.size() < limit - 1) {
        const qsizetype space = line.indexOf(u' ', from);
        if (space < 0) break;
        fields.append(line.mid(from, space - from));
        from = space + 1;
    }
    fields.append(line.mid(from));
    return fields;
}

int countAfterSign(QStringView piece)
{
    bool ok = false;
    // Skips the sign: "+3" gives 3, while "+x" or a bare "+" gives 0.
    const int value = piece.mid(1).toInt(&ok);
    return ok ? value : 0;
}

GitChangeKind kindOf(QStringView xy)
{
    // The XY pair is index then worktree state; A on either side wins over D, so "AD" is added,
    // and anything else such as ".M" is modified.
    if (xy.contains(u'A')) return GitChangeKind::added;
    if (xy.contains(u'D')) return GitChangeKind::deleted;
    return GitChangeKind::modified;
}

int octalDigit(QChar c)
{
    return (c >= u'0' && c <= u'7') ? c.unicode() - u'0' : -1;
}

} // namespace

QString unquoteGitPath(const QString& path)
{
    // git quotes a name that holds non-ASCII bytes, a double quote, a backslash
    // or a control character; a name that starts and ends with an unescaped
    // quote therefore never reaches us unquoted.
    if (path.size() < 2 || !path.startsWith(u'"') || !path.endsWith(u'"')) return path;
    QByteArray bytes;
    bytes.reserve(path.size());
    const qsizetype end = path.size() - 1;
    for (qsizetype i = 1; i < end; ++i) {
        const QChar c = path.at(i);
        // A backslash right before the closing quote has nothing to escape and is kept as a plain
        // byte.
        if (c != u'\\' || i + 1 >= end) {
            if (c.unicode() < 0x80) {
                bytes.append(char(c.unicode()));
            } else {
                // Characters git left as they were (its output was decoded already).
                qsizetype n = 1;
                // A surrogate pair is copied as one code point so toUtf8 sees both halves.
                if (c.isHighSurrogate() && i + 1 < end) n = 2;
                bytes.append(path.mid(i, n).toUtf8());
                i += n - 1;
            }
            continue;
        }
        const QChar e = path.at(++i);
        switch (e.unicode()) {
        case 'a': bytes.append('\a'); break;
        case 'b': bytes.append('\b'); break;
        case 'f': bytes.append('\f'); break;
        case 'n': bytes.append('\n'); break;
        case 'r': bytes.append('\r'); break;
        case 't': bytes.append('\t'); break;
        case 'v': bytes.append('\v'); break;
        case '"': bytes.append('"'); break;
        case '\\': bytes.append('\\'); break;
        default:
            // Needs three octal digits before the closing quote; "\101" gives 1*64 + 0*8 + 1 = 65.
            // The mask keeps "\777" (511) within one byte.
            if (i + 2 < end && octalDigit(e) >= 0 && octalDigit(path.at(i + 1)) >= 0 && octalDigit(path.at(i + 2)) >= 0) {
                const int value = octalDigit(e) * 64 + octalDigit(path.at(i + 1)) * 8 + octalDigit(path.at(i + 2));
                bytes.append(char(value & 0xff));
                i += 2;
            } else {
                // Not an escape git writes: keep both characters.
                bytes.append('\\');
                bytes.append(QString(e).toUtf8());
            }
        }
    }
    // Decoding the whole byte string at once lets escaped bytes of one multibyte character join
    // into that character.
    return CommandRunner::decodeRepairing(bytes);
}

GitStatus parseGitStatusPorcelainV2(const QString& text)
{
    static constexpr QStringView headPrefix = u"# branch.head ";
    static constexpr QStringView abPrefix = u"# branch.ab ";

    GitStatus status;
    const QStringView all(text);
    qsizetype from = 0;
    // Using <= reads a last line that has no trailing newline; the empty piece after a final
    // newline is skipped below.
    while (from <= all.size()) {
        qsizetype nl = all.indexOf(u'\n', from);
        if (nl < 0) nl = all.size();
        const QStringView line = all.mid(from, nl - from);
        from = nl + 1;
        if (line.isEmpty()) continue;

        if (line.startsWith(headPrefix)) {
            const QStringView rest = line.mid(headPrefix.size());
            if (rest == u"(detached)") status.branch.reset();
            else status.branch = rest.toString();
        } else if (line.startsWith(abPrefix)) {
            // "+2 -5" gives ahead 2 and behind 5.
            for (QStringView piece : line.mid(abPrefix.size()).split(u' ', Qt::SkipEmptyParts)) {
                if (piece.startsWith(u'+')) status.ahead = countAfterSign(piece);
                else if (piece.startsWith(u'-')) status.behind = countAfterSign(piece);
            }
        } else if (line.startsWith(u"1 ")) {
            const auto fields = splitFields(line, 9);
            if (fields.size() < 9) continue;
            status.changes.append(GitChange{unquoteGitPath(fields[8].toString()), kindOf(fields[1])});
        } else if (line.startsWith(u"2 ")) {
            const auto fields = splitFields(line, 10);
            if (fields.size() < 10) continue;
            // Field ten is the new path, a tab, then the original path; only the new path is kept.
            const auto paths = fields[9].split(u'\t', Qt::SkipEmptyParts);
            const QString path = paths.isEmpty() ? QString() : unquoteGitPath(paths.first().toString());
            status.changes.append(GitChange{path, GitChangeKind::renamed});
        } else if (line.startsWith(u"? ")) {
            status.changes.append(GitChange{unquoteGitPath(line.mid(2).toString()), GitChangeKind::untracked});
        }
        // Anything else (commit id, upstream, unmerged and ignored entries) is skipped.
    }
    return status;
}
