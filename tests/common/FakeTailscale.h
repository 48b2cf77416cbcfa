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
    void hang(const QString& command, bool on = true)
    {
        if (on) set(command, QStringLiteral("hang"), QByteArray());
        else unset(command, QStringLiteral("hang"));
    }

    // What is served at that tailnet HTTPS port (as the serve command named
    // it), or none.
    std::optional<QString> published(int httpsPort) const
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
    QString file(const QString& command, const QString& what) const
    {
        return m_dir + u'/' + command + u'.' + what;
    }

    QString m_dir;
};
