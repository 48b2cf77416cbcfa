#pragma once

#include "common/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <functional>

// Phones as `ws` clients in one node process (tests/peers/phone.mjs): each
// connection has a name; every message, close and refusal comes back as an
// event the test can wait for.
class PhoneClients {
public:
    // How long a wait for a phone's event lasts at least, whatever a caller
    // asks: it fails only when the event does not come, so it is room for a
    // loaded machine.
    static constexpr int eventWaitMs = 60000;

    PhoneClients()
    {
        m_node.setProgram(QStandardPaths::findExecutable(QStringLiteral("node")));
        m_node.setArguments({TestSupport::peersDir() + QStringLiteral("/phone.mjs")});
        m_node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_node, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_node.start();
        m_node.waitForStarted(eventWaitMs);
    }
    ~PhoneClients()
    {
        if (m_node.state() != QProcess::NotRunning) {
            m_node.closeWriteChannel();
            if (!m_node.waitForFinished(3000)) m_node.kill();
            m_node.waitForFinished(1000);
        }
    }

    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()
               && QFile::exists(TestSupport::peersDir() + QStringLiteral("/node_modules/ws/package.json"));
    }

    void command(const QJsonObject& cmd) { m_node.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n'); }
    void open(const QString& c, quint16 port, const QString& path = QStringLiteral("/ws"))
    {
        command({{"op", "open"}, {"c", c}, {"url", QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)}});
    }
    void send(const QString& c, const QByteArray& text)
    {
        command({{"op", "send"}, {"c", c}, {"text", QString::fromUtf8(text)}});
    }
    void sendBinary(const QString& c, const QByteArray& bytes)
    {
        command({{"op", "sendBinary"}, {"c", c}, {"b64", QString::fromLatin1(bytes.toBase64())}});
    }
    void sendFragments(const QString& c, const QByteArray& text, int size)
    {
        command({{"op", "sendFragments"}, {"c", c}, {"text", QString::fromUtf8(text)}, {"size", size}});
    }
    void close(const QString& c) { command({{"op", "close"}, {"c", c}}); }
    // Ends the socket at once, without the closing handshake.
    void terminate(const QString& c) { command({{"op", "terminate"}, {"c", c}}); }
    // Hands the written commands to node without running the event loop.
    bool flushCommands() { return m_node.bytesToWrite() == 0 || m_node.waitForBytesWritten(eventWaitMs); }
    void pause(const QString& c) { command({{"op", "pause"}, {"c", c}}); }
    void resume(const QString& c) { command({{"op", "resume"}, {"c", c}}); }

    // Waits for an open (true) or a close/refusal/error (false).
    bool opened(const QString& c, int ms = eventWaitMs)
    {
        bool ok = false;
        waitFor(std::max(ms, eventWaitMs), [&] {
            for (const auto& e : m_events) {
                if (e["c"].toString() != c) continue;
                const QString ev = e["ev"].toString();
                if (ev == "open") { ok = true; return true; }
                if (ev == "close" || ev == "refused" || ev == "error") return true;
            }
            return false;
        });
        return ok;
    }

    QList<QByteArray> messages(const QString& c) const
    {
        QList<QByteArray> out;
        for (const auto& e : m_events) {
            if (e["c"].toString() == c && e["ev"].toString() == "msg") out.append(e["text"].toString().toUtf8());
        }
        return out;
    }
    // Waits until the connection has received at least n messages.
    QList<QByteArray> waitMessages(const QString& c, int n, int ms = eventWaitMs)
    {
        waitFor(std::max(ms, eventWaitMs), [&] { return messages(c).size() >= n; });
        return messages(c);
    }
    // The close code, or -1 while open.
    int closeCode(const QString& c) const
    {
        for (const auto& e : m_events) {
            if (e["c"].toString() == c && e["ev"].toString() == "close") return e["code"].toInt();
        }
        return -1;
    }
    bool waitClosed(const QString& c, int ms = eventWaitMs)
    {
        return waitFor(std::max(ms, eventWaitMs), [&] { return closeCode(c) >= 0; });
    }
    std::optional<int> refusedStatus(const QString& c, int ms = eventWaitMs)
    {
        std::optional<int> status;
        waitFor(std::max(ms, eventWaitMs), [&] {
            for (const auto& e : m_events) {
                if (e["c"].toString() == c && e["ev"].toString() == "refused") {
                    status = e["status"].toInt();
                    return true;
                }
            }
            return false;
        });
        return status;
    }
    struct Digest {
        QString sha256;
        qint64 bytes = 0;
        qint64 frames = 0;
    };
    Digest digest(const QString& c, const QString& sessionId)
    {
        const int before = countOf(c, QStringLiteral("digest"));
        command({{"op", "digest"}, {"c", c}, {"id", sessionId}});
        waitFor(eventWaitMs, [&] { return countOf(c, QStringLiteral("digest")) > before; });
        for (qsizetype i = m_events.size() - 1; i >= 0; --i) {
            const auto& e = m_events[i];
            if (e["c"].toString() == c && e["ev"].toString() == "digest")
                return {e["sha256"].toString(), qint64(e["bytes"].toDouble()), qint64(e["frames"].toDouble())};
        }
        return {};
    }

    // Waits for the first event `ev` of connection c (flood and script reports).
    std::optional<QJsonObject> event(const QString& c, const QString& ev, int ms = eventWaitMs)
    {
        std::optional<QJsonObject> found;
        waitFor(std::max(ms, eventWaitMs), [&] {
            for (const auto& e : m_events) {
                if (e["c"].toString() == c && e["ev"].toString() == ev) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Every event so far, in arrival order.
    const QList<QJsonObject>& events() const { return m_events; }

    // The status line of the phone server's answer to a WebSocket upgrade
    // with these Host and Origin headers (no Origin header when empty, no
    // Host header for "<none>"); empty when it did not answer.
    static QByteArray upgradeStatus(quint16 port, const QByteArray& host, const QByteArray& origin)
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (!s.waitForConnected(60000)) return {};
        s.write("GET /ws HTTP/1.1\r\n" + (host == "<none>" ? QByteArray() : "Host: " + host + "\r\n")
                + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                + (origin.isEmpty() ? QByteArray() : "Origin: " + origin + "\r\n") + "\r\n");
        // The server answers from this thread's event loop.
        QByteArray got;
        waitFor(60000, [&] {
            got += s.readAll();
            return got.contains("\r\n") || s.state() == QAbstractSocket::UnconnectedState;
        });
        return got.left(got.indexOf("\r\n"));
    }

    // Like every event wait, at least EventWaits::minimumMs: only a missing
    // event costs the time.
    static bool waitFor(int ms, const std::function<bool()>& done)
    {
        QDeadlineTimer deadline(EventWaits::atLeastMinimum(ms));
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QTest::qWait(5);
        }
        return true;
    }

private:
    int countOf(const QString& c, const QString& ev) const
    {
        int n = 0;
        for (const auto& e : m_events) n += e["c"].toString() == c && e["ev"].toString() == ev;
        return n;
    }
    void read()
    {
        while (m_node.canReadLine()) {
            const QByteArray line = m_node.readLine().trimmed();
            if (line.isEmpty()) continue;
            m_events.append(QJsonDocument::fromJson(line).object());
        }
    }

    QProcess m_node;
    QList<QJsonObject> m_events;
};
