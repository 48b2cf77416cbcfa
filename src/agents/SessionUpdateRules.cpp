/*
 * Turns the agent's tool calls, tool-call updates and plan entries into transcript snapshots, and
 * derives a session title from a prompt. snapshotFor builds a card from a tool call's first report
 * and fills gaps with titleFor, symbolFor and a pending status. applyDetails then lays later
 * updates over that card, so for each tool call it runs after snapshotFor. flatten and firstDiff
 * read the same content list in two ways: text and terminal items become the output text, and the
 * first diff item becomes the card's diff. No function keeps state between calls.
 */
#include "agents/SessionUpdateRules.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace SessionUpdateRules {

QString symbolFor(std::optional<acp::ToolKind> kind)
{
    // A missing kind gets the same generic icon as ToolKind::other.
    if (!kind) return QStringLiteral("wrench.and.screwdriver");
    switch (*kind) {
    case acp::ToolKind::read: return QStringLiteral("doc.text");
    case acp::ToolKind::edit: return QStringLiteral("pencil");
    case acp::ToolKind::delete_: return QStringLiteral("trash");
    case acp::ToolKind::move: return QStringLiteral("arrow.right.doc.on.clipboard");
    case acp::ToolKind::search: return QStringLiteral("magnifyingglass");
    case acp::ToolKind::execute: return QStringLiteral("terminal");
    case acp::ToolKind::think: return QStringLiteral("brain");
    case acp::ToolKind::fetch: return QStringLiteral("arrow.down.circle");
    case acp::ToolKind::switchMode: return QStringLiteral("arrow.left.arrow.right");
    case acp::ToolKind::plan: return QStringLiteral("list.bullet.clipboard");
    case acp::ToolKind::exitPlanMode: return QStringLiteral("checkmark.circle");
    case acp::ToolKind::other: return QStringLiteral("wrench.and.screwdriver");
    }
    // Reached only when kind holds a value that none of the cases name; such a value also gets the
    // generic icon.
    return QStringLiteral("wrench.and.screwdriver");
}

QString titleFor(std::optional<acp::ToolKind> kind)
{
    if (!kind) return QStringLiteral("Tool");
    // The wire word with only its first letter raised: "switch_mode" is "Switch_mode".
    const QString word = acp::toolKindWire(*kind);
    // Lowering the rest also folds any capitals inside the wire word, so only the first character
    // ends up upper case.
    return word.left(1).toUpper() + word.mid(1).toLower();
}

ToolCallSnapshot::Status statusFor(acp::ToolCallStatus status)
{
    switch (status) {
    case acp::ToolCallStatus::pending: return ToolCallSnapshot::Status::pending;
    case acp::ToolCallStatus::inProgress: return ToolCallSnapshot::Status::inProgress;
    case acp::ToolCallStatus::completed: return ToolCallSnapshot::Status::completed;
    case acp::ToolCallStatus::failed: return ToolCallSnapshot::Status::failed;
    }
    // A status outside the four cases counts as not yet started.
    return ToolCallSnapshot::Status::pending;
}

PlanEntrySnapshot::Status planStatusFor(acp::PlanEntryStatus status)
{
    switch (status) {
    case acp::PlanEntryStatus::pending: return PlanEntrySnapshot::Status::pending;
    case acp::PlanEntryStatus::inProgress: return PlanEntrySnapshot::Status::inProgress;
    case acp::PlanEntryStatus::completed: return PlanEntrySnapshot::Status::completed;
    case acp::PlanEntryStatus::cancelled: return PlanEntrySnapshot::Status::cancelled;
    }
    // An unlisted plan status also falls back to pending.
    return PlanEntrySnapshot::Status::pending;
}

PlanEntrySnapshot::Priority planPriorityFor(acp::PlanEntryPriority priority)
{
    switch (priority) {
    case acp::PlanEntryPriority::low: return PlanEntrySnapshot::Priority::low;
    case acp::PlanEntryPriority::medium: return PlanEntrySnapshot::Priority::medium;
    case acp::PlanEntryPriority::high: return PlanEntrySnapshot::Priority::high;
    }
    // An unlisted priority counts as medium, the middle rank.
    return PlanEntrySnapshot::Priority::medium;
}

QString flatten(const QList<acp::ToolCallContent>& content)
{
    QStringList pieces;
    for (const acp::ToolCallContent& item : content) {
        // Non-text blocks inside a content item are skipped, and so are diffs. For example, a text
        // "ok", then a diff, then terminal "t1" give "ok\n\n[terminal t1]".
        if (item.type == acp::ToolCallContent::Type::content && item.content.type == acp::ContentBlock::Type::text)
            pieces.append(item.content.text);
        else if (item.type == acp::ToolCallContent::Type::terminal)
            pieces.append(QStringLiteral("[terminal ") + item.terminalId + u']');
    }
    // An empty list, or one with no text or terminal items, gives an empty string, and
    // applyDetails reads that as no new output.
    return pieces.join(QStringLiteral("\n\n"));
}

std::optional<DiffSnapshot> firstDiff(const QList<acp::ToolCallContent>& content)
{
    // Any later diffs in the same list are ignored, because a card holds one diff.
    for (const acp::ToolCallContent& item : content)
        if (item.type == acp::ToolCallContent::Type::diff) return DiffSnapshot{item.path, item.oldText, item.newText};
    return std::nullopt;
}

ToolCallSnapshot snapshotFor(const acp::ToolCall& call)
{
    ToolCallSnapshot s;
    s.id = call.toolCallId;
    // A title that is present but empty is kept here, whereas applyDetails ignores empty titles.
    s.title = call.title ? *call.title : titleFor(call.kind);
    s.symbol = symbolFor(call.kind);
    // An absent status counts as pending.
    s.status = call.status ? statusFor(*call.status) : ToolCallSnapshot::Status::pending;
    s.outputText = flatten(call.content);
    s.diff = firstDiff(call.content);
    return s;
}

void applyDetails(ToolCallSnapshot& s, const acp::ToolCallUpdate& u)
{
    // Each field is overwritten only when the update carries it, so a sparse update keeps the
    // earlier values.
    if (u.status) s.status = statusFor(*u.status);
    if (u.kind) s.symbol = symbolFor(*u.kind);
    if (u.title && !u.title->isEmpty()) s.title = *u.title;
    if (u.content) {
        const QString text = flatten(*u.content);
        // Content that flattens to nothing, such as a list holding only a diff, keeps the earlier
        // output instead of blanking it. An update without a diff keeps the earlier diff.
        if (!text.isEmpty()) s.outputText = text;
        if (auto diff = firstDiff(*u.content)) s.diff = diff;
    }
}

QList<PlanEntrySnapshot> planFor(const QList<acp::PlanEntry>& entries)
{
    QList<PlanEntrySnapshot> out;
    out.reserve(entries.size());
    for (const acp::PlanEntry& e : entries)
        out.append(PlanEntrySnapshot::make(e.content, e.activeForm, planStatusFor(e.status), planPriorityFor(e.priority)));
    return out;
}

namespace {

bool isHorizontalSpace(QChar c)
{
    // Matches a tab or any Unicode space separator. Line breaks are not in that category, so they
    // survive trimming.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimHorizontal(const QString& s)
{
    // Unlike QString::trimmed, this keeps any line breaks at either end.
    qsizetype start = 0, end = s.size();
    while (start < end && isHorizontalSpace(s.at(start))) ++start;
    while (end > start && isHorizontalSpace(s.at(end - 1))) --end;
    return s.mid(start, end - start);
}

} // namespace

std::optional<QString> derivedTitle(const QString& prompt)
{
    // A prompt of only white space becomes empty here and ends as nullopt below.
    QString text = prompt.trimmed();
    // A slash command with arguments loses its first word, so "/review fix the login bug" becomes
    // "fix the login bug". A bare "/review" has no space and stays whole, and only a space counts
    // here, not a tab.
    if (text.startsWith(u'/')) {
        const qsizetype space = text.indexOf(u' ');
        if (space >= 0) text = trimHorizontal(text.mid(space + 1));
    }
    // Static, so the pattern is built once. "\r\n" is tried first, so a CRLF line end counts as
    // one break.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
    QString firstLine;
    // The first non-empty line wins. A line holding only spaces counts as non-empty, so "/cmd \n
    // \nnext" picks " " and yields no title.
    for (const QString& line : text.split(lineBreak)) {
        if (!line.isEmpty()) {
            firstLine = line;
            break;
        }
    }
    QStringList words;
    QString word;
    // Splits on any white space and drops empty runs, so mixed runs collapse to one space: "a
    // \tb" becomes "a b".
    for (const QChar c : firstLine) {
        if (c.isSpace()) {
            if (!word.isEmpty()) words.append(word);
            word.clear();
        } else {
            word.append(c);
        }
    }
    if (!word.isEmpty()) words.append(word);
    const QString collapsed = words.join(u' ');
    if (collapsed.isEmpty()) return std::nullopt;

    // Count what a reader sees as characters, not code units.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, collapsed);
    int count = 0;
    qsizetype cut = -1;
    // Walks grapheme boundaries. cut records where the 40th grapheme ends, and the loop stops at
    // the 41st, so a long prompt is not scanned to its end.
    while (graphemes.toNextBoundary() >= 0) {
        ++count;
        if (count == 40) cut = graphemes.position();
        if (count > 40) break;
    }
    // Exactly 40 graphemes are kept whole. From 41 on, the text is cut after the 40th, trailing
    // blanks are dropped and the ellipsis is added, giving at most 41.
    if (count <= 40) return collapsed;
    return trimHorizontal(collapsed.left(cut)) + QChar(0x2026);
}

} // namespace SessionUpdateRules
