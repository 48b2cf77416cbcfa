#pragma once

#include "assistant/mail/EmailRecord.h"

#include <QByteArray>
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
// regardless of case). From and Subject are unfolded and their encoded words
// decoded; the content headers are read unfolded too, as real mail folds
// their parameters. A multipart body gives its first part mentioning
// text/plain, else its first text/html part as text; a text/html body is
// turned into text. The chosen text is decoded by its transfer encoding
// (base64, quoted-printable) and then by its declared charset, UTF-8 when it
// names none or one that is not known.
EmailRecord parseRawMessage(const QString& id, QByteArrayView raw);
// The same for a message already decoded as UTF-8.
EmailRecord parseRawMessage(const QString& id, const QString& raw);

// A header value with its RFC 2047 encoded words ("=?charset?B|Q?text?=")
// decoded; white space between two encoded words goes. Control characters
// (line breaks included) become spaces, so the value stays one line.
QString decodeHeaderValue(QStringView value);

// Text bytes decoded by their transfer encoding and then their charset.
QString decodeText(QByteArrayView bytes, QByteArrayView transferEncoding, QByteArrayView charset);
// Bytes in a named charset; UTF-8 (invalid sequences replaced) when the
// name is empty or not known.
QString decodeCharset(QByteArrayView bytes, QByteArrayView charset);
QByteArray decodeQuotedPrintable(QByteArrayView bytes, bool underscoreIsSpace = false);

// The value of the first header line named `name` together with its
// continuation lines (those beginning with a space or tab), unfolded.
QString unfoldedHeader(QStringView headerBlock, QLatin1StringView name);
// A parameter of a structured header value ("charset" of "text/plain;
// charset=utf-8"), unquoted; empty when missing.
QString headerParameter(QStringView value, QLatin1StringView name);

// Script and style elements become one space, <br> and </p> a line break,
// other tags go, six entities are decoded, and runs of spaces and tabs
// become one space. Line breaks stay.
QString stripHTML(const QString& html);

// The value of the first header line named `name` in a header block
// ("\n"-separated), trimmed of spaces and tabs; "" when there is none.
QString header(QStringView headerBlock, QLatin1StringView name);

} // namespace EmailParsing
