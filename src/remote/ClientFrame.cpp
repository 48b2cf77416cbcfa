/*
 * Binds each kind of ClientFrame::Value to its wire name and to the JSON key of each of its
 * members, then routes decoding and encoding through PhoneJson's shared frame reader and writer.
 * Every decode overload ends in the QByteArrayView one, so text, byte arrays and views are all
 * read by the same code.
 */
#include "remote/ClientFrame.h"

#include "remote/PhoneJson.h"

namespace PhoneJson {

using F = ClientFrame;

// Fixes the frame type for the list below, so each entry gives only the kind, its "t" string and
// its fields; it is undefined again after the list, so the short name stays in this file.
#define CORVANTA_KIND(Kind, ...) PHONE_JSON_KIND(F, Kind, __VA_ARGS__)

// Each field pairs a JSON key with the member it fills: Resize, for example, reads "id", "cols"
// and "rows" into Resize::id, cols and rows. Kinds such as ListSessions carry nothing beyond their
// name.
CORVANTA_KIND(Pair, "pair", field("token", &F::Pair::token))
CORVANTA_KIND(ListSessions, "listSessions")
CORVANTA_KIND(Attach, "attach", field("id", &F::Attach::id))
CORVANTA_KIND(Input, "input", field("id", &F::Input::id), field("data", &F::Input::data))
CORVANTA_KIND(Resize, "resize", field("id", &F::Resize::id), field("cols", &F::Resize::cols),
              field("rows", &F::Resize::rows))
CORVANTA_KIND(Detach, "detach", field("id", &F::Detach::id))
CORVANTA_KIND(ClaimView, "claimView", field("id", &F::ClaimView::id))
CORVANTA_KIND(UploadBegin, "uploadBegin", field("id", &F::UploadBegin::id), field("uploadId", &F::UploadBegin::uploadId),
              field("filename", &F::UploadBegin::filename), field("size", &F::UploadBegin::size),
              field("dest", &F::UploadBegin::dest))
CORVANTA_KIND(UploadChunk, "uploadChunk", field("uploadId", &F::UploadChunk::uploadId),
              field("seq", &F::UploadChunk::seq), field("data", &F::UploadChunk::data))
CORVANTA_KIND(UploadEnd, "uploadEnd", field("uploadId", &F::UploadEnd::uploadId))
CORVANTA_KIND(RenameSession, "renameSession", field("id", &F::RenameSession::id),
              field("name", &F::RenameSession::name))
CORVANTA_KIND(CloseSession, "closeSession", field("id", &F::CloseSession::id))
CORVANTA_KIND(CreateSession, "createSession", field("cwd", &F::CreateSession::cwd),
              field("kind", &F::CreateSession::kind))
CORVANTA_KIND(ListFolders, "listFolders")
CORVANTA_KIND(RegisterPush, "registerPush", field("secret", &F::RegisterPush::secret))
CORVANTA_KIND(StartPreview, "startPreview", field("port", &F::StartPreview::port))
CORVANTA_KIND(StopPreview, "stopPreview")
CORVANTA_KIND(Query, "query", field("id", &F::Query::id), field("text", &F::Query::text),
              field("attachmentPath", &F::Query::attachmentPath))
CORVANTA_KIND(React, "react", field("emoji", &F::React::emoji), field("question", &F::React::question))
CORVANTA_KIND(ListInbox, "listInbox")
CORVANTA_KIND(Ingest, "ingest", field("captureId", &F::Ingest::captureId), field("note", &F::Ingest::note))
CORVANTA_KIND(ApproveIngest, "approveIngest", field("id", &F::ApproveIngest::id))
CORVANTA_KIND(RejectIngest, "rejectIngest", field("id", &F::RejectIngest::id))
CORVANTA_KIND(ServeFileRequest, "serveFileRequest", field("id", &F::ServeFileRequest::id),
              field("path", &F::ServeFileRequest::path))
CORVANTA_KIND(ServeFileCancel, "serveFileCancel", field("id", &F::ServeFileCancel::id))
CORVANTA_KIND(ComposeEmail, "composeEmail", field("id", &F::ComposeEmail::id),
              field("instruction", &F::ComposeEmail::instruction))
CORVANTA_KIND(ApproveEmailSend, "approveEmailSend", field("id", &F::ApproveEmailSend::id),
              field("to", &F::ApproveEmailSend::to), field("cc", &F::ApproveEmailSend::cc),
              field("subject", &F::ApproveEmailSend::subject), field("body", &F::ApproveEmailSend::body))
CORVANTA_KIND(DiscardEmailDraft, "discardEmailDraft", field("id", &F::DiscardEmailDraft::id))
CORVANTA_KIND(Control, "control", field("id", &F::Control::id), field("instruction", &F::Control::instruction))
CORVANTA_KIND(StopControl, "stopControl", field("id", &F::StopControl::id))
CORVANTA_KIND(LiveActivityToken, "liveActivityToken", field("token", &F::LiveActivityToken::token))

#undef CORVANTA_KIND

} // namespace PhoneJson

std::expected<ClientFrame, PhoneFrameError> ClientFrame::decode(QByteArrayView utf8)
{
    // The type's name goes to the generic reader along with the bytes, and the reader returns
    // either a frame of one kind or the error.
    return PhoneJson::decodeFrame<ClientFrame>(utf8, "ClientFrame");
}

// A QString is turned into UTF-8 first, which costs one copy of the message.
std::expected<ClientFrame, PhoneFrameError> ClientFrame::decode(const QString& text)
{
    // The temporary made by toUtf8() lives until the end of this full expression, so the view
    // stays valid for the whole call.
    return decode(QByteArrayView(text.toUtf8()));
}

QByteArray ClientFrame::encode() const
{
    // No client kind carries a double, so every client frame can be written.
    return PhoneJson::encodeFrame(value, nullptr);
}
