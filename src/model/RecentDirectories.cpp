/*
 * Keeps the newest-first folder list in memory and writes it to the user defaults on each add.
 */
#include "model/RecentDirectories.h"

#include "platform/UserDefaults.h"

RecentDirectories::RecentDirectories(UserDefaults* defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults ? defaults : &UserDefaults::standard())
    , m_directories(m_defaults->stringList(key).value_or(QStringList{}))
{
}

void RecentDirectories::setDirectories(const QStringList& directories)
{
    if (m_directories == directories) return;
    m_directories = directories;
    emit directoriesChanged();
}

void RecentDirectories::add(const QString& path)
{
    // With ten entries, adding a new path makes eleven, and the oldest is dropped. Re-adding an
    // existing path only moves it to the front.
    QStringList list = m_directories;
    list.removeAll(path);
    list.prepend(path);
    if (list.size() > maxRecents) list.resize(maxRecents);
    setDirectories(list);
    m_defaults->set(key, list);
}
