#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class UserDefaults;

// Recent project folders, newest first. Loaded once; only add() writes the
// user defaults. Main thread only.
class RecentDirectories : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList directories READ directories WRITE setDirectories NOTIFY directoriesChanged)

public:
    const QString key = QStringLiteral("recentDirectories");
    const int maxRecents = 10;

    // defaults: none for the standard store.
    explicit RecentDirectories(UserDefaults* defaults = nullptr, QObject* parent = nullptr);

    QStringList directories() const { return m_directories; }
    // Stores nothing.
    void setDirectories(const QStringList& directories);

    // Moves the folder to the front (exact text), keeps 10, stores the list.
    void add(const QString& path);

signals:
    void directoriesChanged();

private:
    UserDefaults* m_defaults;
    QStringList m_directories;
};
