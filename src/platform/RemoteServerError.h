#pragma once

#include <QString>

// A loopback server that did not come up.
enum class RemoteServerError {
    startTimeout, // no listening address within the start-up wait
};

inline QString remoteServerErrorText(RemoteServerError e)
{
    switch (e) {
    case RemoteServerError::startTimeout: return QStringLiteral("startTimeout");
    }
    return QString();
}

// The user's text for a remote server that did not start: the port text for
// a start-up time-out, else the given description of what failed.
inline QString remoteServerErrorMessage(RemoteServerError)
{
    return QStringLiteral("Port 8787 is busy — another corvanta or app is using it. Quit it and toggle Remote off/on to retry.");
}
inline QString remoteServerErrorMessage(const QString& description)
{
    return QStringLiteral("Couldn't start the remote server: ") + description;
}
