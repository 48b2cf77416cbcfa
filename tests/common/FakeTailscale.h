#pragma once

#include "common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <optional>

// A folder of its own with a link to the fake `tailscale` (tests/fakes), its
// answers chosen per command and every run's arguments logged.
class FakeTailscale {
public:
    FakeTailscale() : m_dir(TestSupport::makeTempDir(QStringLiteral("tailscale")))
    {
        QFile::link(TestSupport::fakesDir() + QStringLiteral("/tailscale"), path());
        TestSupport::writeFile(m_dir + QStringLiteral("/log"), QByteArray());
    }

    QString path() const { return m_dir + QStringLiteral("/tailscale"); }
    QString dir() const { return m_dir; }

    // command: "serve", "serve-status" or "status"; what: "exit", "stdout", "stderr", "delay".
    void set(const QString& command, const QString& what, const QByteArray& value)
    {
        TestSupport::writeFile(file(command, what), value);
    }
    void unset(const QString& command, const QString& what) { QFile::remove(file(command, what)); }
    // Runs on without an end once the command has written its answer.
    void hang(const QString& command, bool on = true)
    {
        if (on) set(command, QStringLiteral("hang"), QByteArray());
        else unset(command, QStringLiteral("hang"));
    }
    // The command says nothing until the stall is lifted, then answers as
    // usual; a run that was ended meanwhile is gone.
    void stall(const QString& command, bool on = true)
    {
        if (on) set(command, QStringLiteral("stall"), QByteArray());
        else unset(command, QStringLiteral("stall"));
    }

    // What is served at that tailnet HTTPS port (as the serve command named
    // it), or none: a background publication, else one of a foreground serve
    // whose process still runs.
    std::optional<QString> published(int httpsPort) const
    {
        if (const auto bg = background(httpsPort)) return bg;
        const QString suffix = u'.' + QString::number(httpsPort);
        for (const QString& name : QDir(m_dir).entryList({QStringLiteral("fg.*")}, QDir::Files)) {
            if (!name.endsWith(suffix)) continue;
            const QString pid = name.mid(3).section(u'.', 0, 0);
            if (alive(pid)) return QString::fromUtf8(TestSupport::readFile(m_dir + u'/' + name)).trimmed();
        }
        return std::nullopt;
    }
    // A publication made with --bg, which stays until withdrawn.
    std::optional<QString> background(int httpsPort) const
    {
        QFile f(m_dir + QStringLiteral("/published.") + QString::number(httpsPort));
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return QString::fromUtf8(f.readAll()).trimmed();
    }
    // A publication left from before (a crash, an older build).
    void publish(int httpsPort, const QString& target)
    {
        TestSupport::writeFile(m_dir + QStringLiteral("/published.") + QString::number(httpsPort), target.toUtf8());
    }

    // One line of arguments per run, oldest first.
    QStringList log() const
    {
        return QString::fromUtf8(TestSupport::readFile(m_dir + QStringLiteral("/log"))).split(u'\n', Qt::SkipEmptyParts);
    }
    void clearLog() const { TestSupport::writeFile(m_dir + QStringLiteral("/log"), QByteArray()); }

private:
    // A process that runs; a zombie has ended.
    static bool alive(const QString& pid)
    {
        QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
        if (pid.isEmpty() || !stat.open(QIODevice::ReadOnly)) return false;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z';
    }

    QString file(const QString& command, const QString& what) const
    {
        return m_dir + u'/' + command + u'.' + what;
    }

    QString m_dir;
};
