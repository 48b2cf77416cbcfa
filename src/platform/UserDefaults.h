#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QObject>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

// The user-defaults store: one JSON file in ~/.config/corvanta that keeps
// value types (a text is never read back as a number or as data), mode 0600
// in a 0700 folder, because secrets fall back to it when no keyring answers.
// Values are held in memory; every change schedules a write of the whole file
// on a writer thread (atomic replace, at most one in flight, the latest state
// wins), so a slow disk never stalls the caller. sync() waits for the file;
// the quit step and the destructor write what is pending. Safe to use from
// any thread; `changed` is emitted on the store's own thread.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    explicit UserDefaults(const QString& filePath, QObject* parent = nullptr);
    ~UserDefaults() override;

    // The process-wide store, made on first use; tests may replace it.
    static UserDefaults& standard();
    static void setStandard(UserDefaults* defaults);
    static QString defaultFilePath();

    QString filePath() const;
    bool contains(const QString& key) const;
    QVariant object(const QString& key) const;

    std::optional<QString> string(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QStringList> stringList(const QString& key) const;
    // Boolean reading of the platform's defaults: Booleans and numbers as they
    // are, texts "YES"/"TRUE"/"1"… (case-insensitive) true, absent false.
    bool boolValue(const QString& key) const;
    // The same, but absent when the key holds nothing convertible.
    std::optional<bool> optionalBool(const QString& key) const;

    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);
    // Waits until the file holds every change made before the call. False
    // when the deadline passed first or the last write failed.
    bool sync(const QDeadlineTimer& deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // The quit step's write: every other background write first (they may
    // still change values here), then this file's.
    bool finalWrite(const QDeadlineTimer& deadline);

    // Runs on the writing thread before each write of this file: tests stand
    // in for a slow disk with it. Shared by every store of the same file.
    using WriteHook = std::function<void()>;
    void setWriteHook(WriteHook hook);

    struct FileWriter;

signals:
    void changed(const QString& key);

private:
    void scheduleWrite();
    void announce(const QString& key);

    QString m_path;
    mutable QMutex m_mutex;
    QVariantMap m_values;
    std::shared_ptr<FileWriter> m_writer;
};
