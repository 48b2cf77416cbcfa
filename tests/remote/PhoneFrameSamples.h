/*
 * Builds fixed sample frames for tests: one list of ClientFrame values and one of ServerFrame
 * values. uid gives repeatable UUIDs from small numbers, and b64 turns byte literals into the
 * base64 text that frames carry. The samples mix in quotes, tabs, CRLF, non-ASCII text, emoji,
 * bytes that are not valid UTF-8, empty strings and empty lists.
 */
#pragma once

#include "remote/ClientFrame.h"
#include "remote/PhoneBase64.h"
#include "remote/ServerFrame.h"

#include <QList>

// One value of every frame kind (optionals filled in), then the kinds that
// have optionals again with those left out.
namespace PhoneFrameSamples {

// The number fills the last UUID group, zero-padded to 12 decimal digits: uid(7) ends in
// 000000000007. Decimal digits are valid hex, so n from 0 to 999999999999 parses.
inline QUuid uid(int n)
{
    return QUuid::fromString(QStringLiteral("6f1c2a3b-4d5e-4f60-8a7b-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// Takes the literal as an array reference, so N counts its terminating NUL and the length does not
// depend on strlen.
template <std::size_t N>
QString b64(const char (&bytes)[N])
{
    // N - 1 drops only the terminator; embedded zero bytes stay. For "\x00\x01\x02 chunk", N is
    // 10, so 9 bytes are encoded, including the leading zero.
    return PhoneBase64::encode(QByteArrayView(bytes, N - 1));
}

inline QList<ClientFrame> clientFrames()
{
    using F = ClientFrame;
    // Reads each literal as UTF-8, so "tök" and the emoji become the right characters rather than
    // Latin-1 bytes.
    const auto s = [](const char* t) { return QString::fromUtf8(t); };
    // The Input sample ends in a 0xff byte, which is not valid UTF-8; only the base64 form carries
    // it.
    return {
        F::Pair{s("tök/en \"1\"")},
        F::ListSessions{},
        F::Attach{uid(1)},
        F::Input{uid(2), b64("ls -la\r\x1b[A\xff")},
        F::Resize{uid(3), 120, 40},
        F::Detach{uid(4)},
        F::ClaimView{uid(5)},
        F::UploadBegin{uid(6), s("u-1"), s("photo 1.jpg"), 1234567, s("wiki")},
        F::UploadChunk{s("u-1"), 7, b64("\x00\x01\x02 chunk")},
        F::UploadEnd{s("u-1")},
        F::RenameSession{uid(7), s("Fix the 🐛")},
        F::CloseSession{uid(8)},
        F::CreateSession{s("/home/me/code/app"), s("claude")},
        F::ListFolders{},
        F::RegisterPush{s("push-secret")},
        F::StartPreview{5173},
        F::StopPreview{},
        F::Query{uid(9), s("What is \"x\"?\n\tTab"), s("/home/me/.corvanta/uploads/a.png")},
        F::React{s("👍"), s("why?")},
        F::ListInbox{},
        F::Ingest{s("capture-1.md"), s("keep the table")},
        F::ApproveIngest{s("proposal-1")},
        F::RejectIngest{s("proposal-2")},
        F::ServeFileRequest{s("f-1"), s("notes/a b.md")},
        F::ServeFileCancel{s("f-1")},
        F::ComposeEmail{uid(10), s("reply politely")},
        F::ApproveEmailSend{uid(11), s("a@x.org, b@y.org"), QString(), s("Re: hi"), s("Body\r\nline")},
        F::DiscardEmailDraft{uid(12)},
        F::Control{uid(13), s("open the settings")},
        F::StopControl{uid(14)},
        F::LiveActivityToken{s("la-token")},
        // optionals left out
        F::UploadBegin{uid(6), s("u-2"), s("b.txt"), 0, std::nullopt},
        F::Query{uid(9), s("q"), std::nullopt},
        F::Ingest{s("capture-2.md"), std::nullopt},
    };
}

inline QList<ServerFrame> serverFrames()
{
    using F = ServerFrame;
    // The same UTF-8 reading as in clientFrames.
    const auto s = [](const char* t) { return QString::fromUtf8(t); };
    // Every optional field of this session is set.
    const SessionDTO full{uid(1), s("app — main"), s("claude"), s("working"), s("/home/me/app"), s("main"), true, s("develop")};
    // The same kind of value as full, with its optional fields left as nullopt, so one Sessions
    // frame holds both shapes.
    const SessionDTO bare{uid(2), s("other"), s("claude"), s("idle"), s("/home/me/other"), std::nullopt, false, std::nullopt};
    // The Output sample ends in two bytes of an incomplete three-byte UTF-8 sequence. The last
    // entries are default-constructed, so Sessions, Folders and Inbox carry empty lists and
    // Preview carries nothing.
    return {
        F::Paired{s("my-laptop")},
        F::Sessions{{full, bare}},
        F::Attached{uid(3), 80, 24},
        F::Output{uid(3), b64("\x1b[31mred\x1b[0m \xe2\x82")},
        F::Error{s("malformed")},
        F::Uploaded{uid(4), s("u-1"), s("/home/me/.corvanta/uploads/a.png")},
        F::SessionCreated{uid(5)},
        F::Folders{{FolderDTO{s("/home/me/app"), s("app")}, FolderDTO{s("/home/me/x y"), s("x y")}}},
        F::Attention{uid(6), s("app needs you"), s("Claude is waiting for your input")},
        F::Preview{s("https://laptop.tail1234.ts.net:8443/")},
        F::ViewOwner{uid(7), true},
        F::QueryChunk{uid(8), s("Part of \"the\" answer\n")},
        F::QueryDone{uid(8), true, {s("notes/a.md"), s("notes/b.md")}, s("partial"), s("🤔")},
        F::Inbox{{InboxItemDTO{s("a.md"), s("a.md"), 42, 1700000000.25}, InboxItemDTO{s("b.png"), s("b.png"), 0, 0}}},
        F::IngestProposal{s("p-1"), s("Adds a note"),
                          {IngestFileDiffDTO{s("notes/a.md"), s("added"), s("+++ b/notes/a.md\n+hello\n")}}, false,
                          s("merge: conflict")},
        F::IngestApplied{s("p-1"), false, s("push: rejected")},
        F::IngestRejected{s("p-1")},
        F::ServeFileBegin{s("f-1"), 49153, s("text/markdown")},
        F::ServeFileChunk{s("f-1"), 1, b64("chunk")},
        F::ServeFileDone{s("f-1"), s("file too large")},
        F::EmailDraftReady{uid(9), s("a@x.org, b@y.org"), QString(), s("Re: hi"), s("Hello,\n\nThanks.")},
        F::EmailSendResult{uid(9), false, s("rejected(550)")},
        F::EmailDraftDiscarded{uid(9)},
        F::ControlScreenshot{uid(10), b64("\x89PNG\r\n\x1a\n")},
        F::ControlAction{uid(10), s("click at (10, 20)")},
        F::ControlDone{uid(10), false, s("stopped")},
        // optionals left out
        F::Preview{},
        F::QueryDone{uid(8), false, {}, std::nullopt, std::nullopt},
        F::IngestProposal{s("p-2"), QString(), {}, true, std::nullopt},
        F::IngestApplied{s("p-2"), true, std::nullopt},
        F::ServeFileBegin{s("f-2"), 0, std::nullopt},
        F::ServeFileDone{s("f-2"), std::nullopt},
        F::EmailSendResult{uid(11), true, std::nullopt},
        F::ControlDone{uid(12), true, std::nullopt},
        F::Sessions{},
        F::Folders{},
        F::Inbox{},
    };
}

} // namespace PhoneFrameSamples
