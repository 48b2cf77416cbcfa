#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;
class QAbstractButton;

// What the detail area shows with no session selected: the title, and, when
// there are recent folders, those folders and "Open folder".
class WelcomeScreen : public QWidget {
    Q_OBJECT
public:
    WelcomeScreen(std::function<void(const QString&)> openRecent, std::function<void()> openFolder,
                  QWidget* parent = nullptr);

    void setRecents(const QStringList& directories);
    QStringList recents() const { return m_recents; }

    QLabel* title() const { return m_title; }
    // The recent-folder buttons, then "Open folder"; empty without recents.
    QList<QAbstractButton*> buttons() const;
    bool showsRecentBlock() const;

private:
    void rebuild();
    void applyTheme();

    std::function<void(const QString&)> m_openRecent;
    std::function<void()> m_openFolder;
    QStringList m_recents;
    QLabel* m_title;
    QWidget* m_block;
    QVBoxLayout* m_blockLayout;
    QLabel* m_recentLabel;
};
