#pragma once

#include <QObject>
#include <QSettings>
#include <QVariant>
#include <memory>
#include <optional>

// The user-defaults store: one QSettings file in ~/.config/corvanta that keeps
// value types (a text is never read back as a number or as data). The file is
// written atomically on every change, mode 0600 in a 0700 folder, because
// secrets fall back to it when no keyring answers.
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
    // Writes pending changes; every set() already does.
    bool sync();

signals:
    void changed(const QString& key);

private:
    std::unique_ptr<QSettings> m_settings;
};
