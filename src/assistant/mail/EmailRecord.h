#pragma once

#include <QString>

#include <optional>

// One fetched message as plain text. `id` is the message's 1-based place in
// one fetch answer ("1", "2", ...): no IMAP number, and meaningful only
// within that fetch. Header values are kept as they stand (encoded words are
// not decoded); an absent or empty Message-ID or References is nothing.
struct EmailRecord {
    QString id;
    QString from;
    QString subject;
    QString date;
    QString body;
    std::optional<QString> messageID;
    std::optional<QString> references;

    bool operator==(const EmailRecord&) const = default;
};
