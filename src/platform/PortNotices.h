#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class Notifications;

// Tells the user that a local server could not hold its port: one desktop
// notice per failure (not one per retry), and a state the server's settings
// can show while it lasts. A server reports recovered() once it listens
// again; a later failure is then shown again.
class PortNotices : public QObject {
    Q_OBJECT
public:
    explicit PortNotices(Notifications* notifications = nullptr, QObject* parent = nullptr);

    static PortNotices& shared();
    static void setShared(PortNotices* p);

    // key names the server ("remote", "browser-mcp", "control-mcp");
    // serverName is what the user calls it ("Remote access"); detail is the
    // cause in plain words (for example the socket's error text).
    void failed(const QString& key, const QString& serverName, quint16 port, const QString& detail);
    void recovered(const QString& key);

    bool isFailing(const QString& key) const { return m_failing.contains(key); }
    // The one-line text of the current failure, empty when none.
    QString failureText(const QString& key) const { return m_failing.value(key); }

    static QString text(const QString& serverName, quint16 port, const QString& detail);

signals:
    void changed(const QString& key);

private:
    Notifications* notifications();

    Notifications* m_notifications = nullptr;
    QHash<QString, QString> m_failing;
};
