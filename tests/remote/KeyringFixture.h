#pragma once

// What the suites over a real keyring on the private bus share: whether a
// case can run, a free port, and whether a phone pairs.
#include "PhoneClients.h"
#include "fakes/session-bus/PrivateSessionBus.h"

#include <QApplication>
#include <QFile>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QWidget>
#include <QtTest>

namespace KeyringFixture {

// What a case needs of the keyring daemon: only that it is installed, or
// that it runs (started here).
enum class Daemon { installed, started };

// Why a case cannot run against the real keyring; empty when it can.
inline QString missing(bool needsPhones, Daemon daemon)
{
    if (const QString why = PrivateSessionBus::keyringUnusable(); !why.isEmpty()) return why;
    if (needsPhones && !PhoneClients::available())
        return QStringLiteral("node or the ws peer is missing (make npm-deps)");
    const bool there = daemon == Daemon::started ? PrivateSessionBus::startKeyring()
                                                 : QFile::exists(QStringLiteral("/usr/bin/gnome-keyring-daemon"));
    return there ? QString() : QStringLiteral("gnome-keyring is not installed");
}

inline quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) return 0;
    return probe.serverPort();
}

// Whether a phone presenting `code` is paired ("paired") rather than refused.
inline bool phonePairs(PhoneClients& phones, const QString& c, quint16 port, const QString& code)
{
    phones.open(c, port);
    if (!phones.opened(c)) return false;
    phones.send(c, "{\"t\":\"pair\",\"token\":\"" + code.toUtf8() + "\"}");
    return phones.waitMessages(c, 1).value(0).startsWith("{\"t\":\"paired\"");
}

inline bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }

} // namespace KeyringFixture

// main() of a suite over the private bus whose panes need no display.
#define CORVANTA_KEYRING_PANES_TEST_MAIN(TestObject)                                                        \
    int main(int argc, char** argv)                                                                       \
    {                                                                                                     \
        PrivateSessionBus::ensure(argc, argv);                                                            \
        PrivateSessionBus::useGenerousKeyringProbes();                                                    \
        qputenv("QT_QPA_PLATFORM", "offscreen");                                                          \
        QApplication app(argc, argv);                                                                     \
        TestObject tc;                                                                                    \
        QTEST_SET_MAIN_SOURCE_PATH                                                                        \
        return QTest::qExec(&tc, argc, argv);                                                             \
    }
