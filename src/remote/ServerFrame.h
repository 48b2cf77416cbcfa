/*
 * Lists every message the computer sends the phone as one variant of plain structs, each holding
 * one kind's fields. Every struct has defaulted equality, so two frames compare member by member.
 * Optional members are those a frame may send without a value. A frame is built implicitly from
 * any kind struct, inspected with as<K>, and turned to or from JSON by encode and the decode
 * overloads, whose key names are set in ServerFrame.cpp. Session, query, email and control frames
 * use QUuid ids; ingest and serve-file frames use QString ids.
 */
#pragma once

#include "remote/FolderDTO.h"
#include "remote/InboxItemDTO.h"
#include "remote/IngestFileDiffDTO.h"
#include "remote/PhoneFrameError.h"
#include "remote/SessionDTO.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <expected>
#include <optional>
#include <variant>

// A message to the phone: one flat JSON object whose "t" names the kind.
// The computer encodes these; the phone's side decodes them. Base64 fields
// hold the text itself (see PhoneBase64 for the bytes).
struct ServerFrame {
    struct Paired { QString machine; bool operator==(const Paired&) const = default; };
    struct Sessions { QList<SessionDTO> items; bool operator==(const Sessions&) const = default; };
    // cols and rows start at 0 when not set.
    struct Attached { QUuid id; qint64 cols = 0; qint64 rows = 0; bool operator==(const Attached&) const = default; };
    struct Output { QUuid id; QString data; bool operator==(const Output&) const = default; };
    struct Error { QString message; bool operator==(const Error&) const = default; };
    struct Uploaded { QUuid id; QString uploadId; QString path; bool operator==(const Uploaded&) const = default; };
    struct SessionCreated { QUuid id; bool operator==(const SessionCreated&) const = default; };
    struct Folders { QList<FolderDTO> items; bool operator==(const Folders&) const = default; };
    struct Attention { QUuid id; QString title; QString body; bool operator==(const Attention&) const = default; };
    // "url" is always written, as null when nothing is published.
    struct Preview { std::optional<QString> url; bool operator==(const Preview&) const = default; };
    struct ViewOwner { QUuid id; bool mine = false; bool operator==(const ViewOwner&) const = default; };
    struct QueryChunk { QUuid id; QString text; bool operator==(const QueryChunk&) const = default; };
    struct QueryDone {
        QUuid id;
        bool ok = false;
        QStringList citations;
        std::optional<QString> error;
        std::optional<QString> ivraReaction;
        bool operator==(const QueryDone&) const = default;
    };
    struct Inbox { QList<InboxItemDTO> items; bool operator==(const Inbox&) const = default; };
    // Its id is a QString, unlike the QUuid ids of session and query frames.
    struct IngestProposal {
        QString id;
        QString summary;
        QList<IngestFileDiffDTO> files;
        bool ok = false;
        std::optional<QString> error;
        bool operator==(const IngestProposal&) const = default;
    };
    struct IngestApplied {
        QString id;
        bool ok = false;
        std::optional<QString> error;
        bool operator==(const IngestApplied&) const = default;
    };
    struct IngestRejected { QString id; bool operator==(const IngestRejected&) const = default; };
    // mime is optional, so a begin frame can announce a file whose type is not known.
    struct ServeFileBegin {
        QString id;
        qint64 size = 0;
        std::optional<QString> mime;
        bool operator==(const ServeFileBegin&) const = default;
    };
    // seq numbers the chunks of one transfer; id is the same QString the phone asked with.
    struct ServeFileChunk { QString id; qint64 seq = 0; QString data; bool operator==(const ServeFileChunk&) const = default; };
    // An empty error means the transfer ended normally.
    struct ServeFileDone { QString id; std::optional<QString> error; bool operator==(const ServeFileDone&) const = default; };
    struct EmailDraftReady {
        QUuid id;
        QString to;
        QString cc;
        QString subject;
        QString body;
        bool operator==(const EmailDraftReady&) const = default;
    };
    struct EmailSendResult {
        QUuid id;
        bool ok = false;
        std::optional<QString> error;
        bool operator==(const EmailSendResult&) const = default;
    };
    struct EmailDraftDiscarded { QUuid id; bool operator==(const EmailDraftDiscarded&) const = default; };
    struct ControlScreenshot { QUuid id; QString data; bool operator==(const ControlScreenshot&) const = default; };
    struct ControlAction { QUuid id; QString text; bool operator==(const ControlAction&) const = default; };
    struct ControlDone {
        QUuid id;
        bool ok = false;
        std::optional<QString> error;
        bool operator==(const ControlDone&) const = default;
    };

    // In the order the reader tries them.
    using Value = std::variant<Paired, Sessions, Attached, Output, Error, Uploaded, SessionCreated, Folders, Attention,
                               Preview, ViewOwner, QueryChunk, QueryDone, Inbox, IngestProposal, IngestApplied,
                               IngestRejected, ServeFileBegin, ServeFileChunk, ServeFileDone, EmailDraftReady,
                               EmailSendResult, EmailDraftDiscarded, ControlScreenshot, ControlAction, ControlDone>;

    // A default-constructed frame holds a Paired with an empty machine, because std::variant
    // default-constructs its first alternative.
    Value value;

    ServerFrame() = default;
    // Not explicit: any kind struct converts to a ServerFrame wherever one is expected. The
    // requires clause keeps other argument types out, such as a ServerFrame itself, which goes to
    // the copy and move constructors instead.
    template <class K>
        requires std::is_constructible_v<Value, K&&>
    ServerFrame(K&& kind) : value(std::forward<K>(kind)) {}

    // Null when the frame holds another kind. The pointer points into value, so it stays valid
    // only while this frame lives and is not reassigned.
    template <class K> const K* as() const { return std::get_if<K>(&value); }

    // The computer's writer: compact JSON text, or nullopt for a frame that
    // JSON cannot carry (a non-finite "mtime"); such a frame is dropped.
    std::optional<QByteArray> encode() const;
    // The phone's reader.
    static std::expected<ServerFrame, PhoneFrameError> decode(QByteArrayView utf8);
    // Converts to UTF-8 and reads those bytes.
    static std::expected<ServerFrame, PhoneFrameError> decode(const QString& text);
    // Goes straight to the view overload, so a QByteArray is read as UTF-8 bytes without becoming
    // a QString first.
    static std::expected<ServerFrame, PhoneFrameError> decode(const QByteArray& utf8) { return decode(QByteArrayView(utf8)); }

    // Equal only when both hold the same kind and that kind's fields are all equal.
    bool operator==(const ServerFrame&) const = default;
};
