#pragma once

#include <QObject>

// The application's own update check. Updates come from the system's package
// manager on this platform, so the check is never available and does nothing.
class UpdaterController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    explicit UpdaterController(QObject* parent = nullptr) : QObject(parent) {}

    bool canCheckForUpdates() const { return false; }
    void checkForUpdates() {}

signals:
    void canCheckForUpdatesChanged();
};
