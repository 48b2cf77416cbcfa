#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// An address of the localhost preview: the URL the web view loads, and the
// text shown in the address field and stored in the session. The text is
// the address as written, since QUrl rewrites numeric hosts ("70000"
// would come back as "0.1.17.112").
struct LocalhostAddress {
    QUrl url;
    QString text;
    bool operator==(const LocalhostAddress&) const = default;
};

// Turns what the user typed, or a port number, into a preview address.
namespace LocalhostURL {

// A bare port in 1…65535 ("3000", "+8080") gives http://localhost:<port>;
// anything else is an address, given "http://" unless it holds "://", and
// must parse strictly with a host. White space around it is ignored.
std::optional<LocalhostAddress> normalize(const QString& text);
// http://localhost:<port>; the range is not checked.
std::optional<LocalhostAddress> forPort(qint64 port);

} // namespace LocalhostURL
