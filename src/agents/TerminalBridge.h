#pragma once

#include "agents/TerminalLaunch.h"
#include "model/AgentSession.h"
#include "model/TerminalUsageReader.h"
#include "platform/terminal/TerminalPalette.h"

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QTimer>

#include <memory>
#include <optional>

class MonitoredTerminalView;
class TerminalEmulatorView;

// The runtime of one terminal-style session: its terminal view, the login
// shell that execs the claude program in it, and the session's observable
// state kept in step with the terminal (busy while output flows, idle after a
// quiet spell, exited or errored at the end, the name from the terminal
// title, the context usage from the agent's transcript). Main thread only.
class TerminalBridge : public QObject {
    Q_OBJECT
public:
    struct Options {
        int idleIntervalMs = 1500;
        int redrawDelayMs = 80;
        // Reads the usage off the main thread.
        TerminalUsageReader usageReader = TerminalUsageReader::live();
        // The application's own environment, the base of the shell's.
        std::optional<QProcessEnvironment> baseEnvironment;
        // Uptime source of the view's typing-echo rule.
        std::function<quint64()> uptimeClock;
    };
    // What bridges made without explicit options use; tests shorten the intervals.
    static Options& defaultOptions();

    explicit TerminalBridge(AgentSession* session, Options options = defaultOptions(), QObject* parent = nullptr);
    ~TerminalBridge() override;

    MonitoredTerminalView* terminalView() const { return m_terminalView.get(); }
    AgentSession* session() const { return m_session; }
    const TerminalLaunch& launch() const { return m_launch; }

    // Makes a full-screen program repaint: one row less at once, and back
    // a moment later.
    void forceRedraw();
    // Stops the bridge and its shell.
    void terminate();
    bool isTerminated() const { return m_terminated; }

    // The terminal's face: the chosen font at 11 points, else a fixed-pitch
    // face at the same size (FixedPitchFont).
    static QFont terminalFont();
    static QColor foregroundColor(bool dark);
    static QColor backgroundColor(bool dark);
    // The 16 ANSI colours, readable on backgroundColor(dark).
    static const TerminalPalette::Ansi& ansiPalette(bool dark);
    // The colours of an appearance on a terminal view: foreground,
    // background and ANSI palette.
    static void applyColors(TerminalEmulatorView& view, bool dark);

private:
    void configureTerminal();
    void applyThemeColors();
    void handleActivity();
    void handleIdle();
    void refreshTerminalUsage();
    void handleTitle(const QString& title);
    void handleProcessTerminated(bool hasExitCode, int exitCode);
    std::optional<QString> browserConfigPath() const;

    Options m_options;
    QPointer<AgentSession> m_session;
    std::unique_ptr<MonitoredTerminalView> m_terminalView;
    QTimer m_idleTimer;
    QMetaObject::Connection m_appearanceObserver;
    TerminalLaunch m_launch;
    bool m_terminated = false;
};
