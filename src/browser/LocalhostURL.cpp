#include "browser/LocalhostURL.h"

#include <QRegularExpression>

namespace LocalhostURL {

namespace {

// QUrl refuses host names that begin or end with "-" ("-1"), which the
// generic URL syntax allows: such a host is taken when the address parses
// with a plain name in its place. The web view then gets an address it
// cannot load, and says so.
bool parsesWithPlainHost(const QString& text)
{
    const qsizetype schemeEnd = text.indexOf(QStringLiteral("://"));
    if (schemeEnd < 0)
        return false;
    const qsizetype from = schemeEnd + 3;
    qsizetype to = from;
    while (to < text.size() && text[to] != u'/' && text[to] != u'?' && text[to] != u'#')
        ++to;
    const QString authority = text.mid(from, to - from);
    const qsizetype hostFrom = authority.lastIndexOf(u'@') + 1;
    static const QRegularExpression hostAndPort(QStringLiteral("^([A-Za-z0-9._~!$&'()*+,;=-]+)(:[0-9]*)?$"));
    const auto match = hostAndPort.match(authority.mid(hostFrom));
    if (!match.hasMatch())
        return false;
    const QString plain = text.left(from + hostFrom) + QStringLiteral("h") + match.captured(2) + text.mid(to);
    return QUrl(plain, QUrl::StrictMode).isValid();
}

std::optional<LocalhostAddress> parse(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty())
        return LocalhostAddress{url, text};
    if (!url.isValid() && parsesWithPlainHost(text))
        return LocalhostAddress{url, text};
    return std::nullopt;
}

// An optional sign and ASCII digits, within the signed 64-bit range.
std::optional<qint64> decimalInteger(const QString& text)
{
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    if (i == text.size())
        return std::nullopt;
    for (qsizetype j = i; j < text.size(); ++j)
        if (text[j] < u'0' || text[j] > u'9')
            return std::nullopt;
    // toLongLong takes a leading "+" and refuses values out of range.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<LocalhostAddress> normalize(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (const auto port = decimalInteger(trimmed); port && *port >= 1 && *port <= 65535)
        return forPort(*port);
    if (!trimmed.contains(QStringLiteral("://")))
        return parse(QStringLiteral("http://") + trimmed);
    return parse(trimmed);
}

std::optional<LocalhostAddress> forPort(qint64 port)
{
    return parse(QStringLiteral("http://localhost:") + QString::number(port));
}

} // namespace LocalhostURL
