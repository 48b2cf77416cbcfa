#pragma once

#include <QByteArray>
#include <QHash>
#include <QLatin1StringView>
#include <QString>
#include <QUuid>

#include <optional>
#include <utility>

// Assembles phone uploads on disk, chunk by chunk, in a private folder per
// session ("<root>/<SESSION-UUID>/<safe name>"). An upload belongs to the
// connection that began it: it is found, replaced or cancelled only under
// that connection's id and the phone's upload id. Each upload in flight
// holds one open file, so a connection may have only a few at once. The
// root and the session's folder are made and opened without following
// links; the bytes arrive in a temporary file of that folder and take their
// name only once whole, so a file under an upload's name is never a partial
// one. Main thread only.
class RemoteUploadReceiver {
public:
    static constexpr qint64 maxSize = 16 * 1024 * 1024;
    static constexpr int maxInFlightPerConnection = 8;

    // A finished upload: the session it is for, its file, where the phone
    // wants it and the name the phone sent.
    struct Finished {
        QUuid sessionID;
        QString path;
        std::optional<QString> dest;
        QString originalFilename;
    };

    // Temporary files of uploads in flight start with this (a safe name
    // never starts with a dot).
    static constexpr QLatin1StringView partialPrefix{".partial-"};

    // Nothing is created until the first upload. Temporaries left in the
    // root's session folders by an earlier run that was cut short are
    // removed: one receiver owns a root.
    explicit RemoteUploadReceiver(QString root);
    ~RemoteUploadReceiver();
    RemoteUploadReceiver(const RemoteUploadReceiver&) = delete;
    RemoteUploadReceiver& operator=(const RemoteUploadReceiver&) = delete;

    const QString& root() const { return m_root; }

    // An error text, or nothing when the upload began. An upload already in
    // flight under the same pair is dropped first.
    std::optional<QString> begin(const QUuid& connectionID, const QUuid& sessionID, const QString& uploadId,
                                 const QString& filename, qint64 size, const std::optional<QString>& dest);
    // An error text, or nothing when the chunk was written. Every error but
    // "unknown upload" ends the upload and deletes its file.
    std::optional<QString> append(const QUuid& connectionID, const QString& uploadId, qint64 seq,
                                  QByteArrayView data);
    // Ends the upload. Nothing when it is unknown, or when it is short of
    // its declared size (its file is then deleted).
    std::optional<Finished> finish(const QUuid& connectionID, const QString& uploadId);
    // Drops the upload and deletes its file; an unknown pair does nothing.
    void cancel(const QUuid& connectionID, const QString& uploadId);

    int inFlight(const QUuid& connectionID) const;
    int inFlight() const { return int(m_uploads.size()); }

    // A file name safe to create and to type into a terminal: the last
    // component, control characters as "_", no leading dots, never empty.
    static QString sanitize(const QString& filename);

private:
    struct InFlight {
        QUuid sessionID;
        QString session; // its folder's name in the root
        QString name; // the name it takes when whole, unless taken by then
        QString partialName; // where it is written meanwhile
        qint64 declaredSize = 0;
        qint64 written = 0;
        qint64 nextSeq = 0;
        int fd = -1;
        std::optional<QString> dest;
        QString originalFilename;
    };
    using Key = std::pair<QUuid, QString>;

    void discard(InFlight& upload) const;
    static void removeLeftovers(const QString& root);
    bool nameTaken(int folderFd, const InFlight& upload, const QString& name) const;

    QString m_root;
    QHash<Key, InFlight> m_uploads;
};
