#pragma once

#include "assistant/jobs/IvraRunning.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <expected>
#include <memory>

// The private folder of one confined job: a home folder for its sandbox
// that holds a copy of the claude program's settings and credentials, and
// the folder of its proxy's socket. Whatever the job writes there stays
// there and goes with the job; only a refreshed credentials file is taken
// back, so that a refresh during the job does not sign the user out.
class IvraJobState {
public:
    // Made in the per-user folder of job state (0700), named after this
    // process so that a later launch can tell a left-over one.
    static std::expected<std::unique_ptr<IvraJobState>, QString> make(const IvraEnvironment& env);
    ~IvraJobState();

    QString folder() const { return m_folder; }
    // Bound as the job's home: .claude/ (settings.json, .credentials.json)
    // and .claude.json, copies of the user's; the settings with hooks off.
    QString home() const { return m_folder + QStringLiteral("/home"); }
    QString proxyFolder() const { return m_folder + QStringLiteral("/proxy"); }
    bool hasCredentials() const { return !m_credentialsAtStart.isEmpty(); }

    // After every process of the job has ended: takes a refreshed
    // credentials file back and removes the folder. Idempotent. What it
    // reads there is the job's: no read waits or follows a link. Safe off
    // the main thread; jobs take their credentials back one at a time.
    void finish();

    // A refreshed copy replaces the real credentials only when it differs
    // from what the job started with, is JSON of the same shape as the real
    // file, and expires later. Exposed for the tests.
    static bool isRefreshOf(const QByteArray& copy, const QByteArray& real);

    // The folder that holds every job's state; none when it cannot be had.
    static std::optional<QString> jobsFolder();
    // Removes the job folders of processes that are gone (a SIGKILL of the
    // application leaves them), on a worker.
    static QFuture<void> removeLeftovers();
    // Removes a folder the job wrote, whatever modes it set, following no
    // link. Only once every process of the job has ended.
    static void removeTree(const QString& path);

private:
    IvraJobState() = default;

    QString m_folder;
    QString m_realCredentials;
    QByteArray m_credentialsAtStart;
    bool m_finished = false;
};
