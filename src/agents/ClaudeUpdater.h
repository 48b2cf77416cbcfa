#pragma once

#include "agents/ClaudeCLI.h"
#include "agents/ClaudeVersion.h"

#include <QFuture>
#include <QObject>
#include <QUuid>

#include <functional>
#include <optional>

// Keeps the installed claude version known, asks npm whether a newer release
// exists, offers the update and runs it; each outcome becomes an alert. At
// most one check or update runs at a time. Main thread only.
class ClaudeUpdater : public QObject {
    Q_OBJECT
public:
    struct UpdateAlert {
        QUuid id;
        QString title;
        QString message;
        std::function<void()> update; // only on the alert that offers a newer version
    };

private:
    Q_PROPERTY(std::optional<ClaudeVersion> currentVersion READ currentVersion NOTIFY currentVersionChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(std::optional<UpdateAlert> alert READ alert WRITE setAlert NOTIFY alertChanged)

public:
    using CLIFactory = std::function<ClaudeCLI()>;

    explicit ClaudeUpdater(QObject* parent = nullptr);
    explicit ClaudeUpdater(CLIFactory cliFactory, QObject* parent = nullptr);

    std::optional<ClaudeVersion> currentVersion() const { return m_currentVersion; }
    bool isBusy() const { return m_isBusy; }
    const std::optional<UpdateAlert>& alert() const { return m_alert; }
    // Every assignment notifies; the application clears it when dismissed.
    void setAlert(const std::optional<UpdateAlert>& alert);

    // Reads the installed version; finishes on the main thread.
    QFuture<void> refreshVersion();
    // announceUpToDate: the user asked, so every outcome is reported; an
    // automatic check only ever reports a newer version.
    void check(bool announceUpToDate);
    // Runs the update with the program of the check that offered it.
    void runUpdate(const ClaudeCLI& cli);

    static constexpr const char* kPackage = "@anthropic-ai/claude-code";

signals:
    void currentVersionChanged();
    void isBusyChanged();
    void alertChanged();

private:
    void setCurrentVersion(const std::optional<ClaudeVersion>& v);
    void setBusy(bool busy);
    void raise(const QString& title, const QString& message, std::function<void()> update = {});
    void decide(const ClaudeCLI& cli, bool announce, const std::optional<ClaudeVersion>& installed,
                const std::optional<ClaudeVersion>& latest);

    CLIFactory m_cliFactory;
    std::optional<ClaudeVersion> m_currentVersion;
    bool m_isBusy = false;
    std::optional<UpdateAlert> m_alert;
};
