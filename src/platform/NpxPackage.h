#pragma once

#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <expected>
#include <functional>

class QProcess;
class QTimer;

// A package that `npx -y name@version` runs. npx keeps what it downloads in a
// cache of its own; the first run of a version there downloads it (for the
// agent package, a few hundred megabytes), so that step is done on its own,
// with its own time limit, before the program is started and timed.
class NpxPackage : public QObject {
    Q_OBJECT
public:
    // `package` is the exact "name@version" handed to npx.
    explicit NpxPackage(QString package, QObject* parent = nullptr);
    ~NpxPackage() override;

    // npx's cache folder for this package in that environment ("npm_config_cache",
    // else the home folder's ".npm", then "_npx" and npx's key for the package).
    static QString cacheFolder(const QString& package, const QProcessEnvironment& environment);
    // True when that folder holds the exact version, so npx starts it without
    // downloading.
    static bool isCached(const QString& package, const QProcessEnvironment& environment);

    // Puts the package into npx's cache, as npx itself does for a run, then
    // calls back on the main thread: nothing on success, else the text for the
    // user. The run is ended (with everything it started) when it outlasts
    // `timeoutMs`, on cancel() and when this object goes away.
    void install(const QString& workingDirectory, const QProcessEnvironment& environment, int timeoutMs,
                 std::function<void(std::expected<void, QString>)> done);
    void cancel();
    bool isRunning() const { return m_process != nullptr; }
    // The install run's process id (it leads its process group), else 0.
    qint64 processId() const;

    const QString& package() const { return m_package; }

private:
    void finish(std::expected<void, QString> result);
    void killGroup();

    const QString m_package;
    QProcess* m_process = nullptr;
    QTimer* m_timer = nullptr;
    qint64 m_pgid = 0;
    QByteArray m_errTail;
    std::function<void(std::expected<void, QString>)> m_done;
};
