// `tailscale status --json` output: the tailnet name read from it, and the
// served URL, preview URL and pairing link made from that name; and the
// same bytes read as `tailscale serve status --json`, also for a preview
// left published at 8443.

#include "FuzzSupport.h"

#include "remote/RemoteController.h"
#include "remote/TailscaleServe.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const auto host = TailscaleServe::parseTailnetHost(input);
    const auto preview = TailscaleServe::previewURL(input, TailscaleServe::previewPort);
    FUZZ_CHECK(host.has_value() == preview.has_value(), "a preview URL exactly when there is a name");
    if (host) {
        FUZZ_CHECK(!host->isEmpty(), "a name is never empty");
        FUZZ_CHECK(*preview == QStringLiteral("https://") + *host + QStringLiteral(":8443/"), "preview URL form");

        // The name as tailscale would print it again reads back the same.
        QJsonObject self{{QStringLiteral("DNSName"), *host + u'.'}};
        const QByteArray again = QJsonDocument(QJsonObject{{QStringLiteral("Self"), self}}).toJson();
        FUZZ_CHECK(TailscaleServe::parseTailnetHost(again) == host, "round trip through a status object");

        const QString served = QStringLiteral("https://") + *host;
        (void)RemoteReachability::isRoutableHost(*host);
        (void)RemoteReachability::host(served);

        // The link carries the WebSocket address and the code so that a
        // phone decodes both exactly.
        const QString code = QStringLiteral("Zq3-_x");
        QStringView trimmed(*host);
        while (trimmed.startsWith(u'/')) trimmed = trimmed.mid(1);
        while (trimmed.endsWith(u'/')) trimmed.chop(1);
        const auto link = RemoteController::pairingPayload(served, code);
        FUZZ_CHECK(link.has_value() == !trimmed.isEmpty(), "a link exactly when a host is left");
        if (link) {
            const QLatin1String prefix("corvanta://pair?u=");
            FUZZ_CHECK(link->startsWith(prefix), "link prefix");
            for (const QChar c : *link) FUZZ_CHECK(c.unicode() > 0x20 && c.unicode() < 0x7f, "link is printable ASCII");
            const qsizetype sep = link->indexOf(QLatin1String("&c="));
            FUZZ_CHECK(sep > 0 && link->indexOf(u'&', sep + 1) < 0, "one separator");
            const QString u = link->mid(prefix.size(), sep - prefix.size());
            FUZZ_CHECK(!u.contains(u':') && !u.contains(u'/'), "no raw colon or slash in u");
            FUZZ_CHECK(QUrl::fromPercentEncoding(u.toLatin1())
                           == QStringLiteral("wss://") + trimmed.toString() + QStringLiteral("/ws"),
                       "u decodes to the WebSocket address");
            FUZZ_CHECK(QUrl::fromPercentEncoding(link->mid(sep + 3).toLatin1()) == code, "c decodes to the code");
        }
    }
    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) { (void)TailscaleServe::parseTailnetHost(b); },
                                 "parseTailnetHost", 16);

    // The same bytes as `tailscale serve status --json`: whether 443 still
    // goes to the phone server. A publication of that port read back is found.
    (void)TailscaleServe::servesPort(input, 443, 8787);
    const QJsonDocument parsed = QJsonDocument::fromJson(input);
    if (parsed.isObject()) {
        QJsonObject config = parsed.object();
        QJsonObject tcp = config.value(QLatin1String("TCP")).toObject();
        tcp.insert(QStringLiteral("443"), QJsonObject{{QStringLiteral("TCPForward"), QStringLiteral("127.0.0.1:8787")}});
        config.insert(QStringLiteral("TCP"), tcp);
        FUZZ_CHECK(TailscaleServe::servesPort(QJsonDocument(config).toJson(), 443, 8787), "a forward of ours not found");
        // The same forward held by a running serve, in the foreground part.
        QJsonObject foreground = parsed.object().value(QLatin1String("Foreground")).toObject();
        foreground.insert(QStringLiteral("ours"), QJsonObject{{QStringLiteral("TCP"), QJsonObject{{QStringLiteral("443"), tcp.value(QStringLiteral("443"))}}}});
        QJsonObject withSession = parsed.object();
        withSession.insert(QStringLiteral("Foreground"), foreground);
        FUZZ_CHECK(TailscaleServe::servesPortInForeground(QJsonDocument(withSession).toJson(), 443, 8787),
                   "a running serve of ours not found");
    }
    (void)TailscaleServe::servesPortInForeground(input, 443, 8787);

    // A preview left published at 8443: found only where the background part
    // serves that port, and only by loopback proxies.
    if (TailscaleServe::leftOverPreview(input)) {
        const QJsonObject web = parsed.object().value(QLatin1String("Web")).toObject();
        bool site = false;
        for (auto it = web.begin(); it != web.end(); ++it)
            site = site || (it.key().endsWith(QLatin1String(":8443"))
                            && !it.value().toObject().value(QLatin1String("Handlers")).toObject().isEmpty());
        FUZZ_CHECK(site, "a left preview without handlers at 8443");
    }
    if (parsed.isObject()) {
        const QJsonObject proxy{{QStringLiteral("Proxy"), QStringLiteral("http://localhost:5173")}};
        QJsonObject handlers{{QStringLiteral("/"), proxy}};
        const auto withSite = [&](QJsonObject config, const QJsonObject& siteHandlers) {
            QJsonObject web = config.value(QLatin1String("Web")).toObject();
            for (const QString& key : web.keys())
                if (key.endsWith(QLatin1String(":8443"))) web.remove(key);
            web.insert(QStringLiteral("mac.tail1234.ts.net:8443"),
                       QJsonObject{{QStringLiteral("Handlers"), siteHandlers}});
            config.insert(QStringLiteral("Web"), web);
            QJsonObject tcp = config.value(QLatin1String("TCP")).toObject();
            tcp.insert(QStringLiteral("8443"), QJsonObject{{QStringLiteral("HTTPS"), true}});
            config.insert(QStringLiteral("TCP"), tcp);
            return QJsonDocument(config).toJson();
        };
        FUZZ_CHECK(TailscaleServe::leftOverPreview(withSite(parsed.object(), handlers)), "a left preview not found");
        // Another form beside it keeps the port as it is.
        handlers.insert(QStringLiteral("/docs"), QJsonObject{{QStringLiteral("Path"), QStringLiteral("/srv/docs")}});
        FUZZ_CHECK(!TailscaleServe::leftOverPreview(withSite(parsed.object(), handlers)),
                   "a port serving another form taken for a left preview");
        // Held by a running serve only: not left over.
        QJsonObject running = parsed.object();
        running.remove(QStringLiteral("Web"));
        running.remove(QStringLiteral("TCP"));
        const QJsonObject session = QJsonDocument::fromJson(withSite(QJsonObject(), QJsonObject{{QStringLiteral("/"), proxy}})).object();
        running.insert(QStringLiteral("Foreground"), QJsonObject{{QStringLiteral("7"), session}});
        FUZZ_CHECK(!TailscaleServe::leftOverPreview(QJsonDocument(running).toJson()),
                   "a running preview taken for a left one");
    }

    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) { (void)TailscaleServe::servesPort(b, 443, 8787); },
                                 "servesPort", 16);
    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) { (void)TailscaleServe::leftOverPreview(b); },
                                 "leftOverPreview", 16);
    FuzzSupport::checkLinearCost(
        input, [](const QByteArray& b) { (void)TailscaleServe::servesPortInForeground(b, 443, 8787); },
        "servesPortInForeground", 16);
    return 0;
}
