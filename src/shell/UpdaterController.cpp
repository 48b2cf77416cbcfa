/*
 * Keeps a main-thread copy of the updater's can-check flag: changes arrive through a queued
 * connection, and the starting value is queued the same way. When no updater is given, a
 * SourceTreeUpdater is used.
 */
#include "shell/UpdaterController.h"

UpdaterController::UpdaterController(std::unique_ptr<SoftwareUpdater> updater, QObject* parent)
    : QObject(parent), m_updater(updater ? std::move(updater) : std::make_unique<SourceTreeUpdater>())
{
    connect(m_updater.get(), &SoftwareUpdater::canCheckForUpdatesChanged, this, &UpdaterController::setCanCheck,
            Qt::QueuedConnection);
    // The value as observation begins, delivered like every later one.
    QMetaObject::invokeMethod(this, [this, v = m_updater->canCheckForUpdates()] { setCanCheck(v); },
                              Qt::QueuedConnection);
}

UpdaterController::~UpdaterController() = default;

void UpdaterController::checkForUpdates()
{
    // A check starts only while the mirrored flag allows one.
    if (m_canCheck)
        m_updater->checkForUpdates();
}

void UpdaterController::setCanCheck(bool canCheck)
{
    // An unchanged value emits nothing, so listeners see real changes only.
    if (canCheck == m_canCheck)
        return;
    m_canCheck = canCheck;
    emit canCheckForUpdatesChanged();
}
