#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <optional>

// A node process of the test peers (phone.mjs by default) driven by JSON
// lines; its events come back as JSON lines.
struct BenchPhone {
    QProcess proc;
    QList<QJsonObject> events;
    QEventLoop* waiting = nullptr;

    static QString peersDir() { return QStringLiteral(CORVANTA_SOURCE_DIR "/tests/peers"); }

    explicit BenchPhone(const QString& script = peersDir() + QStringLiteral("/phone.mjs"))
    {
        proc.setProgram(QStandardPaths::findExecutable(QStringLiteral("node")));
        proc.setArguments({script});
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&proc, &QProcess::readyReadStandardOutput, [this] {
            while (proc.canReadLine()) events.append(QJsonDocument::fromJson(proc.readLine()).object());
            if (waiting) waiting->quit();
        });
        proc.start();
        proc.waitForStarted();
    }
    ~BenchPhone()
    {
        proc.closeWriteChannel();
        if (!proc.waitForFinished(3000)) proc.kill();
    }
    void command(const QJsonObject& o) { proc.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'); }
    // The first event from index `from` on that matches. Sleeps in the event
    // loop between the phone's lines: a busy wait would take the main thread
    // from the server it measures.
    std::optional<QJsonObject> wait(const std::function<bool(const QJsonObject&)>& match, int ms = 60000,
                                    qsizetype from = 0)
    {
        QDeadlineTimer deadline(ms);
        for (qsizetype i = from;;) {
            for (; i < events.size(); ++i) {
                if (match(events[i])) return events[i];
            }
            if (deadline.hasExpired()) return std::nullopt;
            QEventLoop loop;
            QTimer::singleShot(std::max<qint64>(1, deadline.remainingTime()), &loop, &QEventLoop::quit);
            waiting = &loop;
            loop.exec();
            waiting = nullptr;
        }
    }
};
