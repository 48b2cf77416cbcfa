#include "assistant/mail/EmailDraft.h"

#include "assistant/mail/MailEncoding.h"

#include <QRegularExpression>

namespace {

const QLatin1StringView openingLine("---\n");
const QLatin1StringView closingLine("\n---\n");

bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// Spaces and tabs off both ends; any Unicode space separator counts as a space.
QStringView trimBlanks(QStringView s)
{
    qsizetype from = 0;
    qsizetype to = s.size();
    while (from < to && isBlank(s[from])) ++from;
    while (to > from && isBlank(s[to - 1])) --to;
    return s.sliced(from, to - from);
}

bool hasLineBreak(QStringView s) { return s.contains(u'\r') || s.contains(u'\n'); }

// Bytes the text takes in UTF-8; an unpaired surrogate counts as the three
// bytes of the replacement character it is written as.
qsizetype utf8Length(QStringView s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c < 0x80) {
            n += 1;
        } else if (c < 0x800) {
            n += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode())) {
            n += 4;
            ++i;
        } else {
            n += 3;
        }
    }
    return n;
}

// The front matter and body of a draft text: none when the text does not
// open with "---" or has no closing "---" line after it.
struct Sections {
    QStringView front;
    QStringView body;
};

std::optional<Sections> sections(const QString& text)
{
    if (!text.startsWith(openingLine)) return std::nullopt;
    const QStringView rest = QStringView(text).sliced(openingLine.size());
    const qsizetype close = rest.indexOf(closingLine);
    if (close < 0) return std::nullopt;
    return Sections{rest.first(close), rest.sliced(close + closingLine.size())};
}

// The value of a line that starts with the key, else none.
std::optional<QStringView> valueOf(QStringView line, QLatin1StringView key)
{
    if (!line.startsWith(key)) return std::nullopt;
    return trimBlanks(line.sliced(key.size()));
}

template <typename Text>
void appendLine(QString& out, const Text& line)
{
    out += line;
    out += QLatin1StringView("\r\n");
}

} // namespace

bool EmailDraft::isValidAddress(const QString& address)
{
    // Anchored at both ends of the text: "$" alone would also match before a final line feed.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}")));
    return pattern.match(address).hasMatch();
}

QStringList EmailDraft::splitRecipients(const QString& raw)
{
    QStringList out;
    for (const QStringView piece : QStringView(raw).tokenize(u',', Qt::SkipEmptyParts)) {
        const QStringView address = trimBlanks(piece);
        if (!address.isEmpty()) out << address.toString();
    }
    return out;
}

std::expected<EmailDraft, EmailDraft::DraftError> EmailDraft::parse(const QString& text)
{
    const auto parts = sections(text);
    if (!parts) return std::unexpected(DraftError::malformed);

    QStringView rawTo, rawCc, subject, rawReply;
    for (const QStringView line : parts->front.tokenize(u'\n')) {
        if (const auto v = valueOf(line, QLatin1StringView("to:")))
            rawTo = *v;
        else if (const auto v = valueOf(line, QLatin1StringView("cc:")))
            rawCc = *v;
        else if (const auto v = valueOf(line, QLatin1StringView("subject:")))
            subject = *v;
        else if (const auto v = valueOf(line, QLatin1StringView("in_reply_to:")))
            rawReply = *v;
    }
    for (const QStringView v : {rawTo, rawCc, subject, rawReply})
        if (hasLineBreak(v)) return std::unexpected(DraftError::headerInjection);

    EmailDraft draft;
    draft.to = splitRecipients(rawTo.toString());
    draft.cc = splitRecipients(rawCc.toString());
    if (draft.to.isEmpty()) return std::unexpected(DraftError::noRecipient);
    // Counted before the addresses are checked: 51 invalid ones are too many first.
    if (draft.to.size() + draft.cc.size() > maxRecipients) return std::unexpected(DraftError::tooManyRecipients);
    for (const QStringList* list : {&draft.to, &draft.cc})
        for (const QString& address : *list)
            if (!isValidAddress(address)) return std::unexpected(DraftError::invalidRecipient);
    if (utf8Length(parts->body) > maxBodyBytes) return std::unexpected(DraftError::tooLarge);

    draft.subject = subject.toString();
    draft.body = parts->body.toString();
    if (!rawReply.isEmpty()) draft.inReplyTo = rawReply.toString();
    return draft;
}

std::optional<QString> EmailDraft::inReplyToFromRawDraft(const QString& text)
{
    const auto parts = sections(text);
    if (!parts) return std::nullopt;
    for (const QStringView line : parts->front.tokenize(u'\n'))
        if (const auto v = valueOf(line, QLatin1StringView("in_reply_to:")); v && !v->isEmpty()) return v->toString();
    return std::nullopt;
}

QString EmailDraft::errorName(DraftError error)
{
    switch (error) {
    case DraftError::malformed: return QStringLiteral("malformed");
    case DraftError::headerInjection: return QStringLiteral("headerInjection");
    case DraftError::invalidRecipient: return QStringLiteral("invalidRecipient");
    case DraftError::noRecipient: return QStringLiteral("noRecipient");
    case DraftError::tooLarge: return QStringLiteral("tooLarge");
    case DraftError::tooManyRecipients: return QStringLiteral("tooManyRecipients");
    }
    return QString();
}

namespace {

// The body's lines: CR LF, a lone LF and a lone CR each end one. A lone CR
// passed on would let "a<CR>.<CR><LF>" end the transfer early at a server
// that takes a bare CR as a line end.
QList<QStringView> bodyLines(QStringView body)
{
    QList<QStringView> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body[i];
        if (c != u'\r' && c != u'\n') continue;
        lines << body.sliced(start, i - start);
        if (c == u'\r' && i + 1 < body.size() && body[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    lines << body.sliced(start);
    return lines;
}

void appendBodyLine(QString& out, QStringView line)
{
    // A line that starts with a dot gets a second one, so that it cannot
    // end the DATA transfer early.
    if (line.startsWith(u'.')) out += u'.';
    appendLine(out, line);
}

} // namespace

EmailDraft::BodyEncoding EmailDraft::bodyEncoding(bool eightBitOffered) const
{
    if (!eightBitOffered) return BodyEncoding::quotedPrintable;
    for (const QStringView line : bodyLines(body))
        if (line.contains(QChar(0)) || utf8Length(line) > MailEncoding::maxLineBytes)
            return BodyEncoding::quotedPrintable;
    return BodyEncoding::eightBit;
}

QString EmailDraft::rfc5322(const QString& from, const QString& date, BodyEncoding encoding) const
{
    const auto header = [](QLatin1StringView name, QStringView value) {
        return MailEncoding::headerLine(name, value);
    };
    QString out;
    out.reserve(body.size() + body.size() / 32 + 512);
    appendLine(out, header(QLatin1StringView("From"), from));
    // Addresses are plain ASCII (the reader checks them) and must stay readable as addresses.
    appendLine(out, QString(QLatin1StringView("To: ") + to.join(QLatin1StringView(", "))));
    if (!cc.isEmpty()) appendLine(out, QString(QLatin1StringView("Cc: ") + cc.join(QLatin1StringView(", "))));
    appendLine(out, header(QLatin1StringView("Subject"), subject));
    appendLine(out, header(QLatin1StringView("Date"), date));
    if (inReplyTo && !inReplyTo->isEmpty()) {
        appendLine(out, header(QLatin1StringView("In-Reply-To"), *inReplyTo));
        appendLine(out, header(QLatin1StringView("References"), *inReplyTo));
    }
    appendLine(out, QLatin1StringView("MIME-Version: 1.0"));
    appendLine(out, QLatin1StringView("Content-Type: text/plain; charset=utf-8"));
    const bool eightBit = encoding == BodyEncoding::eightBit;
    appendLine(out, eightBit ? QLatin1StringView("Content-Transfer-Encoding: 8bit")
                             : QLatin1StringView("Content-Transfer-Encoding: quoted-printable"));
    appendLine(out, QStringView());

    for (const QStringView line : bodyLines(body)) {
        if (eightBit) {
            appendBodyLine(out, line);
            continue;
        }
        for (const QString& piece : MailEncoding::quotedPrintable(line.toUtf8())) appendBodyLine(out, piece);
    }
    return out;
}
