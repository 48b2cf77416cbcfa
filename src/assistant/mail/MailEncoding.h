#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// Outgoing mail in the forms every server and reader takes without SMTPUTF8:
// header values that are not plain ASCII as MIME encoded words (RFC 2047),
// and body lines as quoted-printable when the server cannot take 8-bit text.
namespace MailEncoding {

// An encoded word, "=?UTF-8?B?...?=" included, is never longer than this.
inline constexpr qsizetype maxEncodedWord = 75;
// Folded header lines and quoted-printable lines stay within this.
inline constexpr qsizetype foldedLineLength = 76;
// The longest line a message may hold, without its CR LF.
inline constexpr qsizetype maxLineBytes = 998;

// The header "Name: value" without its final CR LF. A value of printable
// ASCII (spaces and tabs too) that fits one line goes out as it stands.
// Anything else (non-ASCII, control characters, text that would read as an
// encoded word, an over-long line) becomes UTF-8 "B" encoded words, each
// holding whole characters, folded with CR LF and a space so that no line
// passes 76 characters. The name is plain ASCII.
QString headerLine(QLatin1StringView name, QStringView value);

// The value of a header as a reader sees it: unfolded, and when it is made
// only of encoded words (UTF-8, "B" or "Q", separated by spaces or tabs),
// their text joined. None when such a word does not decode to whole UTF-8
// characters of its own.
std::optional<QString> decodeHeaderValue(QStringView folded);

// One line's bytes (no line break among them) in quoted-printable: lines of
// at most 76 characters, each but the last ending in the soft break "=".
// Spaces and tabs that would end the line are encoded, so that a server
// stripping trailing blanks changes nothing.
QStringList quotedPrintable(QByteArrayView line);

} // namespace MailEncoding
