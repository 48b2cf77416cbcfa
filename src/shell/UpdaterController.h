#pragma once

#include <QObject>

#include <memory>

// The updater of the application itself: whether a check may start now, and
// the check.
class SoftwareUpdater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;

signals:
    // May be emitted from any thread.
    void canCheckForUpdatesChanged(bool canCheck);
};

// The application is built from its source tree, so there is nothing to fetch:
// it never reports that it can check, and never starts a process or a request.
class SourceTreeUpdater : public SoftwareUpdater {
    Q_OBJECT
public:
    using SoftwareUpdater::SoftwareUpdater;
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
};

// Owns the updater and mirrors its can-check flag on the main thread. The
// flag is false at creation and takes the updater's values only through the
// event loop, the first one included.
class UpdaterController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    explicit UpdaterController(std::unique_ptr<SoftwareUpdater> updater = nullptr, QObject* parent = nullptr);
    ~UpdaterController() override;

    bool canCheckForUpdates() const { return m_canCheck; }
    SoftwareUpdater* updater() const { return m_updater.get(); }
    void checkForUpdates();

signals:
    void canCheckForUpdatesChanged();

private:
    void setCanCheck(bool canCheck);

    std::unique_ptr<SoftwareUpdater> m_updater;
    bool m_canCheck = false;
};
