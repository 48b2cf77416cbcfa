#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <memory>

class QDBusPendingCallWatcher;

// The desktop's dark preference and reduce-motion setting, read from the
// settings portal (org.freedesktop.portal.Settings) over D-Bus. Reads are
// asynchronous: until the portal answers, and when no portal answers at all,
// the answers are light and no reduced motion. Changes the portal announces
// update the cached answers.
class DesktopPortal : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool prefersDark READ prefersDark NOTIFY prefersDarkChanged)
    Q_PROPERTY(bool reducedMotion READ reducedMotion NOTIFY reducedMotionChanged)
public:
    static constexpr const char* serviceName = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* interfaceName = "org.freedesktop.portal.Settings";

    // Not attached to any bus: the fallback answers only.
    explicit DesktopPortal(QObject* parent = nullptr);
    // Reads from the portal on the given bus, starting at once.
    explicit DesktopPortal(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DesktopPortal() override;

    // The process-wide reader on the session bus, made on first use; no bus
    // is started when the session has none. Tests may replace it.
    static DesktopPortal& shared();
    static void setShared(DesktopPortal* portal);
    // Until connectShared(), a shared reader made meanwhile waits for the bus
    // instead of connecting to it: the launch connects on a worker and does
    // not block on the bus daemon here.
    static void holdSharedConnection();
    // Attaches a held shared reader to the session bus and starts its reads.
    static void connectShared();

    bool prefersDark() const { return m_prefersDark; }
    bool reducedMotion() const { return m_reducedMotion; }
    // True once the portal answered at least one of the reads.
    bool hasAnswered() const { return m_answered; }

    // Reads both settings again.
    void refresh();

signals:
    void prefersDarkChanged();
    void reducedMotionChanged();
    // All reads started by refresh() have been answered or have failed.
    void settled();

private slots:
    void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void attach(const QDBusConnection& bus);
    void read(const QString& nameSpace, const QString& key, bool legacy);
    void apply(const QString& nameSpace, const QString& key, const QVariant& value);
    void setPrefersDark(bool v);
    void setReducedMotion(bool v);

    std::unique_ptr<QDBusConnection> m_bus;
    bool m_prefersDark = false;
    bool m_reducedMotion = false;
    bool m_answered = false;
    int m_pending = 0;
    // The portal's own reduced-motion key wins over the GNOME animation switch.
    bool m_haveReducedMotionKey = false;
};
