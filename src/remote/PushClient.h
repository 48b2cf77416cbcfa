#pragma once

#include "remote/LiveActivityContent.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <string_view>

// The requests to the cloud endpoint that turns them into push notices and
// live-activity updates on the phones.
namespace PushClient {

// The endpoint's base address, fixed when the application is built. Empty:
// this build has no endpoint, and no request is ever made.
inline constexpr std::string_view builtInBase = "";
static_assert(builtInBase.empty() || builtInBase.starts_with("https://"),
              "phone secrets go to the push endpoint only over https");

QUrl defaultBase();

inline constexpr const char* notifyPath = "/corvantaNotify";
inline constexpr const char* liveActivityPath = "/corvantaLiveActivity";

QUrl endpoint(const QUrl& base);
QUrl liveActivityEndpoint(const QUrl& base);

// A POST of a compact JSON body.
struct Request {
    QNetworkRequest request;
    QByteArray body;
};

// {"pushSecret", "title", "body", "sessionId"}; the id in upper case.
Request makeNotifyRequest(const QUrl& base, const QString& secret, const QString& title, const QString& body,
                          const QUuid& sessionId);
// {"pushSecret", "token", "contentState"}.
Request makeLiveActivityRequest(const QUrl& base, const QString& secret, const QString& token,
                                const LiveActivityContent& content);

} // namespace PushClient
