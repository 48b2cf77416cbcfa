#pragma once

#include <QString>

// Why sending a message failed. `rejected`: a reply's code was not of the
// class the step expects, with that code and the whole reply; `noReply`: no
// usable reply (empty, not starting with three digits, or no connection);
// `invalidSender`: the sender address holds a line break; `network`: the
// connection itself failed (TLS, refused, reset), with the network layer's
// own description.
struct SMTPError {
    enum class Kind { rejected, noReply, invalidSender, network };

    Kind kind = Kind::noReply;
    int code = 0;
    QString text;

    static SMTPError rejected(int code, QString reply) { return {Kind::rejected, code, std::move(reply)}; }
    static SMTPError noReply() { return {Kind::noReply, 0, QString()}; }
    static SMTPError invalidSender() { return {Kind::invalidSender, 0, QString()}; }
    static SMTPError network(QString text) { return {Kind::network, 0, std::move(text)}; }

    QString caseName() const
    {
        switch (kind) {
        case Kind::rejected: return QStringLiteral("rejected");
        case Kind::noReply: return QStringLiteral("noReply");
        case Kind::invalidSender: return QStringLiteral("invalidSender");
        case Kind::network: return QStringLiteral("network");
        }
        return QString();
    }

    // The text form the user is shown: the case name, with the code and the
    // server's reply (its last line end dropped) in parentheses for a
    // rejection, and the description for a network failure.
    QString description() const
    {
        switch (kind) {
        case Kind::rejected: {
            QString reply = text;
            while (reply.endsWith(u'\n') || reply.endsWith(u'\r')) reply.chop(1);
            return caseName() + u'(' + QString::number(code) + QStringLiteral(", ") + reply + u')';
        }
        case Kind::network: return caseName() + u'(' + text + u')';
        default: return caseName();
        }
    }

    bool operator==(const SMTPError&) const = default;
};
