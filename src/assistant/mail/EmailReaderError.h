#pragma once

#include <QString>

// Why reading the mailbox failed. `login`: the server refused the address and
// password (or they could not be sent), with its answer; `badResponse`: the
// dialogue went wrong ("greeting timeout", "read timeout", "connection
// closed", "not connected", "connection cancelled", or a tagged NO or BAD
// line); `network`: the connection itself failed (TLS, refused, unreachable),
// with the network layer's own description.
struct EmailReaderError {
    enum class Kind { login, badResponse, network };

    Kind kind = Kind::badResponse;
    QString text;

    static EmailReaderError login(QString text) { return {Kind::login, std::move(text)}; }
    static EmailReaderError badResponse(QString text) { return {Kind::badResponse, std::move(text)}; }
    static EmailReaderError network(QString text) { return {Kind::network, std::move(text)}; }

    // The case name alone ("login", "badResponse", "network"), as the phone is told.
    QString caseName() const
    {
        switch (kind) {
        case Kind::login: return QStringLiteral("login");
        case Kind::badResponse: return QStringLiteral("badResponse");
        case Kind::network: return QStringLiteral("network");
        }
        return QString();
    }
    // For the log: the case and its text.
    QString description() const { return caseName() + u'(' + text + u')'; }

    bool operator==(const EmailReaderError&) const = default;
};
