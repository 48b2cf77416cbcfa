/*
 * Models each message the phone can send as one alternative of a std::variant, each alternative a
 * plain struct holding the fields its JSON object carries. A frame is built straight from any of
 * these structs through the converting constructor and inspected with as<K>(). Its defaulted
 * equality looks first at the kind and then at every member. Decoding from UTF-8 and encoding to
 * JSON are declared here and carried out in ClientFrame.cpp through the shared PhoneJson code.
 */
#pragma once

#include "remote/PhoneFrameError.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <expected>
#include <optional>
#include <variant>

// A message from the phone: one flat JSON object whose "t" names the kind.
// The computer decodes these; the phone's side encodes them. Base64 fields
// hold the text itself (see PhoneBase64 for the bytes).
struct ClientFrame {
    // The token ConnectionSession checks before it serves any other frame on the connection.
    struct Pair { QString token; bool operator==(const Pair&) const = default; };
    struct ListSessions { bool operator==(const ListSessions&) const = default; };
    struct Attach { QUuid id; bool operator==(const Attach&) const = default; };
    struct Input { QUuid id; QString data; bool operator==(const Input&) const = default; };
    // Both counts default to zero; ConnectionSession passes them to the session bridge as they
    // arrive.
    struct Resize { QUuid id; qint64 cols = 0; qint64 rows = 0; bool operator==(const Resize&) const = default; };
    struct Detach { QUuid id; bool operator==(const Detach&) const = default; };
    struct ClaimView { QUuid id; bool operator==(const ClaimView&) const = default; };
    // uploadId, a string that comes from the phone, ties the later UploadChunk and UploadEnd
    // frames to this upload; dest may hold std::nullopt.
    struct UploadBegin {
        QUuid id;
        QString uploadId;
        QString filename;
        qint64 size = 0;
        std::optional<QString> dest;
        bool operator==(const UploadBegin&) const = default;
    };
    // seq numbers the chunks of one upload; data is the Base64 text as the phone wrote it.
    struct UploadChunk { QString uploadId; qint64 seq = 0; QString data; bool operator==(const UploadChunk&) const = default; };
    struct UploadEnd { QString uploadId; bool operator==(const UploadEnd&) const = default; };
    struct RenameSession { QUuid id; QString name; bool operator==(const RenameSession&) const = default; };
    struct CloseSession { QUuid id; bool operator==(const CloseSession&) const = default; };
    struct CreateSession { QString cwd; QString kind; bool operator==(const CreateSession&) const = default; };
    struct ListFolders { bool operator==(const ListFolders&) const = default; };
    struct RegisterPush { QString secret; bool operator==(const RegisterPush&) const = default; };
    struct StartPreview { qint64 port = 0; bool operator==(const StartPreview&) const = default; };
    struct StopPreview { bool operator==(const StopPreview&) const = default; };
    struct Query {
        QUuid id;
        QString text;
        std::optional<QString> attachmentPath;
        bool operator==(const Query&) const = default;
    };
    struct React { QString emoji; QString question; bool operator==(const React&) const = default; };
    struct ListInbox { bool operator==(const ListInbox&) const = default; };
    struct Ingest { QString captureId; std::optional<QString> note; bool operator==(const Ingest&) const = default; };
    // Ingest ids are plain strings, unlike the QUuid ids of sessions.
    struct ApproveIngest { QString id; bool operator==(const ApproveIngest&) const = default; };
    struct RejectIngest { QString id; bool operator==(const RejectIngest&) const = default; };
    struct ServeFileRequest { QString id; QString path; bool operator==(const ServeFileRequest&) const = default; };
    struct ServeFileCancel { QString id; bool operator==(const ServeFileCancel&) const = default; };
    struct ComposeEmail { QUuid id; QString instruction; bool operator==(const ComposeEmail&) const = default; };
    struct ApproveEmailSend {
        QUuid id;
        QString to;
        QString cc;
        QString subject;
        QString body;
        bool operator==(const ApproveEmailSend&) const = default;
    };
    struct DiscardEmailDraft { QUuid id; bool operator==(const DiscardEmailDraft&) const = default; };
    struct Control { QUuid id; QString instruction; bool operator==(const Control&) const = default; };
    struct StopControl { QUuid id; bool operator==(const StopControl&) const = default; };
    struct LiveActivityToken { QString token; bool operator==(const LiveActivityToken&) const = default; };

    // In the order the reader tries them.
    using Value = std::variant<Pair, ListSessions, Attach, Input, Resize, Detach, ClaimView, UploadBegin, UploadChunk,
                               UploadEnd, RenameSession, CloseSession, CreateSession, ListFolders, RegisterPush,
                               StartPreview, StopPreview, Query, React, ListInbox, Ingest, ApproveIngest, RejectIngest,
                               ServeFileRequest, ServeFileCancel, ComposeEmail, ApproveEmailSend, DiscardEmailDraft,
                               Control, StopControl, LiveActivityToken>;

    // Holds exactly one kind. A default-constructed frame holds the first alternative, a Pair with
    // an empty token.
    Value value;

    ClientFrame() = default;
    // The requires clause admits only types the variant can be built from, so a ClientFrame
    // argument never matches it and copies still go through the implicit copy and move
    // constructors; ClientFrame(ClientFrame::Attach{id}) holds an Attach.
    template <class K>
        requires std::is_constructible_v<Value, K&&>
    ClientFrame(K&& kind) : value(std::forward<K>(kind)) {}

    // Null when the frame holds another kind. Otherwise the pointer aims into value and stays
    // valid as long as the frame lives and keeps that kind.
    template <class K> const K* as() const { return std::get_if<K>(&value); }

    // The computer's reader: one message's UTF-8 text.
    static std::expected<ClientFrame, PhoneFrameError> decode(QByteArrayView utf8);
    static std::expected<ClientFrame, PhoneFrameError> decode(const QString& text);
    // Takes the same path as the view overload, without copying the bytes.
    static std::expected<ClientFrame, PhoneFrameError> decode(const QByteArray& utf8) { return decode(QByteArrayView(utf8)); }
    // The phone's writer: compact JSON text.
    QByteArray encode() const;

    // Frames of different kinds are unequal; frames of the same kind are compared member by
    // member.
    bool operator==(const ClientFrame&) const = default;
};
