#pragma once

#include "platform/SliceRoundRobin.h"
#include "remote/RemoteConnections.h"
#include "remote/RemoteSessions.h"
#include "remote/ServerFrame.h"
#include "remote/TokenBucket.h"

#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

struct ClientFrame;
class RemotePairing;

// The computer's side of one phone connection: the rate limit, the frame
// decoding, the pairing gate, the dispatch to the session bridge and the
// relaying of terminal output. Everything it started ends with teardown().
// Main thread only.
class ConnectionSession : public QObject, private TimeSliced {
    Q_OBJECT
public:
    // Monotonic clock in nanoseconds.
    using Clock = std::function<quint64()>;

    // Longer messages are answered "message too large" and not decoded
    // (before pairing the server does not even read them).
    static constexpr qsizetype maxMessageBytes = 16384;
    // Messages an unpaired connection may have refused before it is closed.
    static constexpr int maxRefusals = 10;
    // A pair frame this soon after a refused one is refused uncompared.
    static constexpr quint64 pairRetryNanos = 1'000'000'000;

    struct Init {
        RemoteSessions* sessions = nullptr;
        RemotePairing* pairing = nullptr;
        QString machineName;
        RemoteConnections* connections = nullptr;
        QUuid connectionID;
        std::function<void(const QString&)> send;
        std::function<void()> close;
        Clock clock;
        // Terminal output: adds one text message (UTF-8) to what leaves in
        // the connection's next write, as a message of its own (send is
        // used when unset) ...
        std::function<void(const QByteArray&)> queue;
        // ... and hands what was added to the system, in one write.
        std::function<void()> flush;
        // Called once, when a pair frame is accepted.
        std::function<void()> onPaired;
        // The connection's data not yet handed to the system, in bytes (file
        // transfers wait while much is); unset: not counted.
        std::function<qint64()> unsentBytes;
        // Hands everything sent so far to the system before the deadline,
        // waiting here: at quit no event loop turns to do it.
        std::function<void(const QDeadlineTimer&)> drain;
    };

    explicit ConnectionSession(Init init, QObject* parent = nullptr);
    ~ConnectionSession() override;

    // One whole message, already known to be valid UTF-8.
    void handle(QByteArrayView utf8);
    // One text message; a message the rate limit refuses is not converted.
    void handleText(const QString& text);
    // A binary message that is not UTF-8: dropped, but before pairing it is
    // a refusal like any other message.
    void handleUnreadable();
    // Pays for a message (or a control frame) as soon as its header is read
    // off the wire, before it is decoded; handle() then takes the message as
    // paid. Before pairing a control frame is a refusal at once. False when
    // the connection is to be read no further: an empty bucket, or an
    // unpaired connection closed here.
    bool payAhead(bool message);
    void teardown();
    // At quit, before the phones are closed: this phone's control tasks end
    // and it hears so ("cancelled"), with the frames written out at once.
    void endControlTasksForQuit(const QDeadlineTimer& deadline);

    void emitFrame(const ServerFrame& frame);
    void emitFrame(const ServerFrame& frame, const QUuid& to);
    // A frame already encoded, sent in order with emitFrame's.
    void emitEncoded(const QByteArray& utf8);

    bool paired() const { return m_paired; }
    QUuid connectionID() const { return m_connectionID; }
    const QSet<QUuid>& attached() const { return m_attached; }
    const QSet<QString>& uploadIds() const { return m_uploadIds; }
    const QSet<QString>& serveIds() const { return m_serveIds; }
    const QSet<QUuid>& composeIds() const { return m_composeIds; }
    const QSet<QUuid>& controlIds() const { return m_controlIds; }
    int failedPairs() const { return m_failedPairs; }
    bool isTornDown() const { return m_tornDown; }
    // Terminal output encoded and waiting for its turn to be sent, in bytes.
    qint64 pendingOutputBytes() const { return m_outboxBytes; }
    // Text and binary messages that reached the rate limit, and those of
    // them it dropped (control frames are not counted).
    qint64 receivedMessages() const { return m_received; }
    qint64 droppedMessages() const { return m_dropped; }

    // Sends waiting output frames for about budgetNs (at least one); true
    // when some are left for a later turn.
    bool sendOutputFor(qint64 budgetNs);

    // The server wrote some of the connection's waiting data: whoever waits
    // for that (whenWritten) hears it.
    void bytesWritten();
    // Calls fn once, the next time bytesWritten() comes; never after teardown.
    void whenWritten(std::function<void()> fn);
    bool hasUnsentBytes() const { return bool(m_unsentBytes); }
    qint64 unsentBytes() const { return m_unsentBytes ? m_unsentBytes() : 0; }

signals:
    // The rate limit dropped the connection's message number `ordinal`
    // (1 for its first), counted as receivedMessages() counts.
    void messageDropped(qint64 ordinal);

private:
    bool runFor(qint64 budgetNs) override { return sendOutputFor(budgetNs); }
    // The rate limit for one message that reached the session: false when it
    // is dropped (and, before pairing, the connection closed).
    bool admit(quint64 now);
    void dropped();
    void refuseUnpaired(const char* answer);
    void handleAllowed(QByteArrayView utf8, quint64 now);
    void dispatch(const ClientFrame& frame);
    // The frames of files (ConnectionSessionFiles.cpp) and of the assistant
    // (ConnectionSessionAssistant.cpp): true when the frame was theirs.
    bool dispatchFiles(const ClientFrame& frame);
    bool dispatchAssistant(const ClientFrame& frame);
    bool dispatchPreviewAndPush(const ClientFrame& frame);
    // Ends what this connection started there.
    void teardownFiles();
    void teardownAssistant();
    // Runs fn in a later turn of the main thread's loop, unless this
    // session is gone by then.
    void later(std::function<void()> fn);
    void claimView(const QUuid& id);
    RemoteSessions::OutputHandler outputRelay(const QUuid& id);
    void queueOutput(QByteArray frame);
    void sendSessions();

    RemoteSessions* m_sessions;
    RemotePairing* m_pairing;
    QString m_machineName;
    RemoteConnections* m_connections;
    QUuid m_connectionID;
    std::function<void(const QString&)> m_send;
    std::function<void()> m_close;
    Clock m_clock;
    std::function<void(const QByteArray&)> m_queue;
    std::function<void()> m_flush;
    std::function<void()> m_onPaired;
    std::function<qint64()> m_unsentBytes;
    std::function<void(const QDeadlineTimer&)> m_drain;
    std::vector<std::function<void()>> m_writeWaiters;
    TokenBucket m_bucket;
    // Messages paid for by payAhead() and not handled yet.
    qint64 m_paidAhead = 0;
    qint64 m_received = 0;
    qint64 m_dropped = 0;
    bool m_paired = false;
    bool m_tornDown = false;
    QSet<QUuid> m_attached;
    int m_failedPairs = 0;
    std::optional<quint64> m_lastRefusedPair;
    // What this connection started and has not seen end.
    QSet<QString> m_uploadIds;
    QSet<QString> m_serveIds;
    QSet<QUuid> m_composeIds;
    QSet<QUuid> m_controlIds;
    // Output frames, already encoded, in output order.
    std::deque<QByteArray> m_outbox;
    qint64 m_outboxBytes = 0;
};
