// `git status --porcelain=v2 --branch` output and C-quoted path names.

#include "FuzzSupport.h"

#include "model/GitStatusParser.h"
#include "platform/CommandRunner.h"

namespace {

// The quoting git applies to a name (core.quotePath on): bytes outside
// printable ASCII as octal, the usual C escapes, '"' and '\' escaped.
QString quoteLikeGit(const QByteArray& name)
{
    QByteArray out = "\"";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                const char octal[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)), 0};
                out += octal;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
    return QString::fromLatin1(out);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const QString text = CommandRunner::decodeRepairing(input);
    const GitStatus status = parseGitStatusPorcelainV2(text);
    FUZZ_CHECK(status.changes.size() <= text.count(u'\n') + 1, "more changes than lines");

    // Whatever bytes a name holds, quoting it as git does and unquoting it
    // gives the name back (invalid UTF-8 repaired the same way as elsewhere).
    const QByteArray name = input.left(input.indexOf('\0') < 0 ? input.size() : input.indexOf('\0'));
    FUZZ_CHECK(unquoteGitPath(quoteLikeGit(name)) == CommandRunner::decodeRepairing(name), "quote-unquote round trip");

    // An untracked entry carrying that name is listed under it.
    if (!name.isEmpty()) {
        const GitStatus one = parseGitStatusPorcelainV2(QStringLiteral("? ") + quoteLikeGit(name) + u'\n');
        FUZZ_CHECK(one.changes.size() == 1, "one untracked line, one change");
        FUZZ_CHECK(one.changes.first().path == CommandRunner::decodeRepairing(name), "untracked name");
    }

    // Unquoting never makes a name longer than its quoted form.
    FUZZ_CHECK(unquoteGitPath(text).size() <= text.size(), "unquoted name longer than quoted");
    return 0;
}
