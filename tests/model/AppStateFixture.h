/*
 * Builds one application state over a fresh temporary root that holds its home folder, backup
 * folder and defaults file. The constructor creates the home folder and sets up a fake git that
 * records each call and at once returns a failed result. options() puts these into
 * AppState::Options, and make() builds the single AppState from them. The other helpers read that
 * state, or what SessionStore saved through the same defaults, back for checks. Call make() before
 * sessionFolders() or selectedIndex(), because both dereference the state.
 */
#pragma once

#include "model/AppState.h"
#include "model/GitRunner.h"
#include "platform/UserDefaults.h"

#include "common/TestSupport.h"

#include <QDir>
#include <QMutex>
#include <QtConcurrent>

#include <memory>

// A private world for one application state: its own defaults file, backup
// folder and home folder, and a git that answers at once (and records what
// it was asked) unless a test wants the real one.
struct AppStateFixture {
    // Every append and read holds the mutex, and all() returns a copy, so a test can read the log
    // while the fake git is still recording.
    struct GitLog {
        QMutex mutex;
        QList<QStringList> calls;
        int count()
        {
            QMutexLocker l(&mutex);
            return int(calls.size());
        }
        QList<QStringList> all()
        {
            QMutexLocker l(&mutex);
            return calls;
        }
    };

    AppStateFixture()
        : root(TestSupport::makeTempDir(QStringLiteral("app")))
        , home(root + QStringLiteral("/home"))
        , backupDir(root + QStringLiteral("/backups"))
        , defaults(std::make_unique<UserDefaults>(root + QStringLiteral("/defaults.json")))
        , gitLog(std::make_shared<GitLog>())
    {
        QDir().mkpath(home);
        auto log = gitLog;
        // Each entry is the folder followed by the arguments, for example {"/tmp/app/projects/a",
        // "status"}. The result is an exit code of 128 with a not-a-repository message, so callers
        // take their non-repository path without starting a process.
        fakeGit = GitRunner{[log](const QStringList& args, const QString& folder) {
            {
                QMutexLocker l(&log->mutex);
                log->calls.append(QStringList{folder} + args);
            }
            return QtFuture::makeReadyFuture(GitCommandResult{128, QString(), QStringLiteral("fatal: not a git repository\n")});
        }};
    }

    AppState::Options options(bool realGit = false) const
    {
        AppState::Options o;
        o.defaults = defaults.get();
        o.backupDirectory = backupDir;
        o.home = home;
        o.gitRunner = realGit ? GitRunner::live() : fakeGit;
        // This captures the fixture, so a change to chatStyle is seen by later calls even after
        // make(). The fixture must outlive the state.
        o.defaultChatStyle = [this] { return chatStyle; };
        return o;
    }

    AppState& make(bool realGit = false)
    {
        // The old state is destroyed before the new one is built, so the two never exist at once.
        state.reset(); // one at a time, like the application
        state = std::make_unique<AppState>(options(realGit));
        return *state;
    }

    // A folder that exists, under the fixture's root.
    QString folder(const QString& name) const
    {
        const QString path = root + QStringLiteral("/projects/") + name;
        QDir().mkpath(path);
        return path;
    }

    QStringList sessionFolders() const
    {
        QStringList out;
        for (const auto& s : state->sessions()) out.append(s->workingDirectory());
        return out;
    }

    int selectedIndex() const
    {
        // This returns -1 when nothing is selected, and -2 when the selected id matches no
        // session.
        const auto id = state->selectedSessionID();
        if (!id) return -1;
        for (int i = 0; i < state->sessions().size(); ++i)
            if (state->sessions()[i]->id() == *id) return i;
        return -2;
    }

    QList<PersistedSession> storedOpen() const
    {
        // A fresh store over the same defaults shows what was persisted, not what the state holds
        // in memory.
        SessionStore store(defaults.get());
        return store.loadOpenOutcome().sessions;
    }

    std::optional<int> storedIndex() const
    {
        SessionStore store(defaults.get());
        return store.loadSelectedIndex();
    }

    int backupFileCount() const
    {
        // Pending backups are flushed first so the count includes them.
        if (state) state->backup().flush();
        return int(QDir(backupDir).entryList(QDir::Files).size());
    }

    static PersistedSession record(const QString& dir, const QString& style = QStringLiteral("terminal"))
    {
        PersistedSession p;
        p.workingDirectory = dir;
        p.styleRaw = style;
        return p;
    }

    void storeOpen(const QList<PersistedSession>& list, std::optional<int> index = std::nullopt)
    {
        // This is called before make() so that the new state loads these sessions at startup.
        SessionStore(defaults.get()).saveOpen(list, index);
    }

    QString root;
    QString home;
    QString backupDir;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<GitLog> gitLog;
    GitRunner fakeGit;
    ChatStyle chatStyle = ChatStyle::terminal;
    std::unique_ptr<AppState> state;
};
