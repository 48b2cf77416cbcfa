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
