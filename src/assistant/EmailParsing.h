#pragma once

#include "assistant/EmailRecord.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringView>

// The pure parts of reading mail: the SEARCH date, the SEARCH and FETCH
// answers, one raw message, and HTML to text. Safe on any thread.
namespace EmailParsing {

// `now` less `daysAgo` days of 86,400 s, as "dd-MMM-yyyy" with English month
// names whatever the user's language, in the local time zone.
QString imapSinceDate(int daysAgo, const QDateTime& now);

// The numbers of the first line beginning "* SEARCH", in order; pieces that
// are not decimal integers are left out. No such line gives none.
QList<qint64> parseSearchUIDs(QStringView response);

// Every literal ("{n}" or "{n+}", then CR LF and n bytes) of a FETCH answer,
// parsed as one message each, ids counted from 1. Each literal is decoded as
// UTF-8 on its own, invalid sequences replaced; one announced longer than
// the answer is cut at its end. Nothing inside a literal is taken for
// another literal.
QList<EmailRecord> parseFetchBodies(QByteArrayView response);

// One RFC 822 message: the first header line of each name wins (names match
// regardless of case; continuation lines are not unfolded); a multipart body
// gives its first part mentioning text/plain, else its first text/html part
// as text; a text/html body is turned into text. Transfer encodings and
// charsets are not applied.
EmailRecord parseRawMessage(const QString& id, QString raw);

// Script and style elements become one space, <br> and </p> a line break,
// other tags go, six entities are decoded, and runs of spaces and tabs
// become one space. Line breaks stay.
QString stripHTML(const QString& html);

// The value of the first header line named `name` in a header block
// ("\n"-separated), trimmed of spaces and tabs; "" when there is none.
QString header(QStringView headerBlock, QLatin1StringView name);

} // namespace EmailParsing
