#include "assistant/mail/SMTPSender.h"

#include <utility>

namespace {

QString base64(const QString& text) { return QString::fromLatin1(text.toUtf8().toBase64()); }

} // namespace

std::expected<void, SMTPError> SMTPSender::expect(int replyClass, const QString& reply)
{
    if (reply.size() < 3) return std::unexpected(SMTPError::noReply());
    int code = 0;
    for (qsizetype i = 0; i < 3; ++i) {
        const char16_t c = reply[i].unicode();
        if (c < u'0' || c > u'9') return std::unexpected(SMTPError::noReply());
        code = code * 10 + (c - u'0');
    }
    if (code / 100 != replyClass) return std::unexpected(SMTPError::rejected(code, reply));
    return {};
}

std::expected<QString, SMTPError> SMTPSender::command(const QString& line, int replyClass)
{
    if (auto sent = m_transport.send(line); !sent) return std::unexpected(sent.error());
    auto reply = m_transport.readReply();
    if (!reply) return reply;
    if (auto ok = expect(replyClass, *reply); !ok) return std::unexpected(ok.error());
    return reply;
}

bool SMTPSender::offers(const QString& ehloReply, QStringView keyword)
{
    // The first line names the server; each later one an extension, its
    // keyword first.
    bool first = true;
    for (const QStringView line : QStringView(ehloReply).tokenize(QLatin1StringView("\r\n"), Qt::SkipEmptyParts)) {
        if (std::exchange(first, false)) continue;
        if (line.size() < 4 || (line[3] != u' ' && line[3] != u'-')) continue;
        const QStringView rest = line.sliced(4).trimmed();
        const qsizetype space = rest.indexOf(u' ');
        if ((space < 0 ? rest : rest.first(space)).compare(keyword, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

std::expected<void, SMTPError> SMTPSender::send(const EmailDraft& draft, const QString& from, const QString& password,
                                                const QString& date)
{
    // A line break in the address would end MAIL FROM and start a command of its own.
    if (from.contains(u'\r') || from.contains(u'\n')) return std::unexpected(SMTPError::invalidSender());

    if (auto connected = m_transport.connect(); !connected) return connected;
    const auto greeting = m_transport.readReply();
    if (!greeting) return std::unexpected(greeting.error());
    if (auto ok = expect(2, *greeting); !ok) return ok;

    const auto step = [this](const QString& line, int replyClass) -> std::expected<void, SMTPError> {
        if (auto r = command(line, replyClass); !r) return std::unexpected(r.error());
        return {};
    };
    const auto ehlo = command(QStringLiteral("EHLO corvanta\r\n"), 2);
    if (!ehlo) return std::unexpected(ehlo.error());
    // 8-bit text only to a server that says it takes it; otherwise the body
    // goes as quoted-printable.
    const EmailDraft::BodyEncoding encoding = draft.bodyEncoding(offers(*ehlo, u"8BITMIME"));
    const bool eightBit = encoding == EmailDraft::BodyEncoding::eightBit;

    if (auto r = step(QStringLiteral("AUTH LOGIN\r\n"), 3); !r) return r;
    if (auto r = step(base64(from) + QStringLiteral("\r\n"), 3); !r) return r;
    if (auto r = step(base64(password) + QStringLiteral("\r\n"), 2); !r) return r;
    if (auto r = step(QStringLiteral("MAIL FROM:<") + from
                          + (eightBit ? QStringLiteral("> BODY=8BITMIME\r\n") : QStringLiteral(">\r\n")),
                      2);
        !r)
        return r;
    for (const QStringList* list : {&draft.to, &draft.cc})
        for (const QString& address : *list)
            if (auto r = step(QStringLiteral("RCPT TO:<") + address + QStringLiteral(">\r\n"), 2); !r) return r;
    if (auto r = step(QStringLiteral("DATA\r\n"), 3); !r) return r;
    // The text is dot-stuffed and ends with CR LF; the whole message goes in one write.
    if (auto r = step(draft.rfc5322(from, date, encoding) + QStringLiteral("\r\n.\r\n"), 2); !r) return r;

    // The message is accepted: how QUIT goes changes nothing.
    (void)step(QStringLiteral("QUIT\r\n"), 2);
    m_transport.close();
    return {};
}
