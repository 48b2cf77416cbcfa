/*
 * Binds each ServerFrame kind and each list item it carries to JSON keys, and sends encoding and
 * decoding through the generic PhoneJson frame helpers. The Schema specializations give the keys
 * of the items inside Sessions, Folders, Inbox and IngestProposal. The kind lines do the same for
 * every alternative of ServerFrame::Value, together with its kind name. The strings here are the
 * wire names: renaming a member leaves the JSON as it is, but editing a string changes what the
 * phone must read. encode and decode add no logic beyond passing the whole variant to encodeFrame
 * or decodeFrame.
 */
#include "remote/ServerFrame.h"

#include "remote/PhoneJson.h"

namespace PhoneJson {

using F = ServerFrame;

// Each key matches its member name. branch and base are std::optional but listed with plain field,
// not with nullWhenAbsent as Preview's url is.
template <>
struct Schema<SessionDTO> {
    static constexpr auto fields = std::make_tuple(
        field("id", &SessionDTO::id), field("title", &SessionDTO::title), field("kind", &SessionDTO::kind),
        field("status", &SessionDTO::status), field("cwd", &SessionDTO::cwd), field("branch", &SessionDTO::branch),
        field("worktree", &SessionDTO::worktree), field("base", &SessionDTO::base));
};

// A folder item is only its path and display name.
template <>
struct Schema<FolderDTO> {
    static constexpr auto fields = std::make_tuple(field("path", &FolderDTO::path), field("name", &FolderDTO::name));
};

// One inbox entry: size and mtime are the numbers the header says may fail to encode when mtime is
// not finite.
template <>
struct Schema<InboxItemDTO> {
    static constexpr auto fields =
        std::make_tuple(field("id", &InboxItemDTO::id), field("name", &InboxItemDTO::name),
                        field("size", &InboxItemDTO::size), field("mtime", &InboxItemDTO::mtime));
};

// One changed file of an ingest proposal, carried in IngestProposal's files list.
template <>
struct Schema<IngestFileDiffDTO> {
    static constexpr auto fields =
        std::make_tuple(field("path", &IngestFileDiffDTO::path), field("status", &IngestFileDiffDTO::status),
                        field("diff", &IngestFileDiffDTO::diff));
};

// Shorthand that fixes the frame type to ServerFrame for every kind below; it is undefined again
// after the last kind so it does not leak.
#define CORVANTA_KIND(Kind, ...) PHONE_JSON_KIND(F, Kind, __VA_ARGS__)

// The second argument is the kind's name in the JSON; the field calls that follow list that kind's
// other keys.
CORVANTA_KIND(Paired, "paired", field("machine", &F::Paired::machine))
CORVANTA_KIND(Sessions, "sessions", field("items", &F::Sessions::items))
CORVANTA_KIND(Attached, "attached", field("id", &F::Attached::id), field("cols", &F::Attached::cols),
              field("rows", &F::Attached::rows))
CORVANTA_KIND(Output, "output", field("id", &F::Output::id), field("data", &F::Output::data))
CORVANTA_KIND(Error, "error", field("message", &F::Error::message))
CORVANTA_KIND(Uploaded, "uploaded", field("id", &F::Uploaded::id), field("uploadId", &F::Uploaded::uploadId),
              field("path", &F::Uploaded::path))
CORVANTA_KIND(SessionCreated, "sessionCreated", field("id", &F::SessionCreated::id))
CORVANTA_KIND(Folders, "folders", field("items", &F::Folders::items))
CORVANTA_KIND(Attention, "attention", field("id", &F::Attention::id), field("title", &F::Attention::title),
              field("body", &F::Attention::body))
CORVANTA_KIND(Preview, "preview", nullWhenAbsent("url", &F::Preview::url))
CORVANTA_KIND(ViewOwner, "viewOwner", field("id", &F::ViewOwner::id), field("mine", &F::ViewOwner::mine))
CORVANTA_KIND(QueryChunk, "queryChunk", field("id", &F::QueryChunk::id), field("text", &F::QueryChunk::text))
CORVANTA_KIND(QueryDone, "queryDone", field("id", &F::QueryDone::id), field("ok", &F::QueryDone::ok),
              field("citations", &F::QueryDone::citations), field("error", &F::QueryDone::error),
              field("ivraReaction", &F::QueryDone::ivraReaction))
CORVANTA_KIND(Inbox, "inbox", field("items", &F::Inbox::items))
CORVANTA_KIND(IngestProposal, "ingestProposal", field("id", &F::IngestProposal::id),
              field("summary", &F::IngestProposal::summary), field("files", &F::IngestProposal::files),
              field("ok", &F::IngestProposal::ok), field("error", &F::IngestProposal::error))
CORVANTA_KIND(IngestApplied, "ingestApplied", field("id", &F::IngestApplied::id), field("ok", &F::IngestApplied::ok),
              field("error", &F::IngestApplied::error))
CORVANTA_KIND(IngestRejected, "ingestRejected", field("id", &F::IngestRejected::id))
CORVANTA_KIND(ServeFileBegin, "serveFileBegin", field("id", &F::ServeFileBegin::id),
              field("size", &F::ServeFileBegin::size), field("mime", &F::ServeFileBegin::mime))
CORVANTA_KIND(ServeFileChunk, "serveFileChunk", field("id", &F::ServeFileChunk::id),
              field("seq", &F::ServeFileChunk::seq), field("data", &F::ServeFileChunk::data))
CORVANTA_KIND(ServeFileDone, "serveFileDone", field("id", &F::ServeFileDone::id),
              field("error", &F::ServeFileDone::error))
CORVANTA_KIND(EmailDraftReady, "emailDraftReady", field("id", &F::EmailDraftReady::id),
              field("to", &F::EmailDraftReady::to), field("cc", &F::EmailDraftReady::cc),
              field("subject", &F::EmailDraftReady::subject), field("body", &F::EmailDraftReady::body))
CORVANTA_KIND(EmailSendResult, "emailSendResult", field("id", &F::EmailSendResult::id),
              field("ok", &F::EmailSendResult::ok), field("error", &F::EmailSendResult::error))
CORVANTA_KIND(EmailDraftDiscarded, "emailDraftDiscarded", field("id", &F::EmailDraftDiscarded::id))
CORVANTA_KIND(ControlScreenshot, "controlScreenshot", field("id", &F::ControlScreenshot::id),
              field("data", &F::ControlScreenshot::data))
CORVANTA_KIND(ControlAction, "controlAction", field("id", &F::ControlAction::id),
              field("text", &F::ControlAction::text))
CORVANTA_KIND(ControlDone, "controlDone", field("id", &F::ControlDone::id), field("ok", &F::ControlDone::ok),
              field("error", &F::ControlDone::error))

#undef CORVANTA_KIND

} // namespace PhoneJson

// encodeFrame reports through ok whether JSON could carry every value. A false ok throws the text
// away, so the caller gets nullopt rather than a frame with a broken field.
std::optional<QByteArray> ServerFrame::encode() const
{
    bool ok = true;
    QByteArray text = PhoneJson::encodeFrame(value, &ok);
    if (!ok) return std::nullopt;
    return text;
}

// The string names the type being read and is passed to decodeFrame with the bytes.
std::expected<ServerFrame, PhoneFrameError> ServerFrame::decode(QByteArrayView utf8)
{
    return PhoneJson::decodeFrame<ServerFrame>(utf8, "ServerFrame");
}

// The temporary UTF-8 QByteArray lives until the end of the full expression, so the view it backs
// stays valid for the whole inner decode call.
std::expected<ServerFrame, PhoneFrameError> ServerFrame::decode(const QString& text)
{
    return decode(QByteArrayView(text.toUtf8()));
}
