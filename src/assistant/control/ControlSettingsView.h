#pragma once

#include "platform/ScreenInput.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

// The settings pane of "Control my computer": the user's two grants (each
// button grants its permission, or revokes it once granted, at once) and
// whether each permission works, read again whenever the pane appears and
// on "Re-check".
class ControlSettingsView : public QWidget {
    Q_OBJECT
public:
    using Checks = std::function<ScreenInputAccess()>;

    // The two states the shell read when it made the pane (screen first).
    ControlSettingsView(bool screenGranted, bool accessibilityGranted, bool waylandSession = false,
                        QWidget* parent = nullptr);

    // The checks "Re-check" runs; by default the user's grants together
    // with what the desktop can give.
    void setChecks(Checks checks) { m_checks = std::move(checks); }
    static ScreenInputAccess systemChecks();
    // What the desktop can give, narrowed to what the user granted.
    static ScreenInputAccess withGrants(ScreenInputAccess desktop);

    bool screenGranted() const { return m_screenGranted; }
    bool accessibilityGranted() const { return m_accessibilityGranted; }
    bool waylandSession() const { return m_waylandSession; }
    QString summary() const;
    static QString summaryFor(bool screenGranted, bool accessibilityGranted);

    void recheckPermissions();

    QSize sizeHint() const override { return {520, 520}; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Row {
        QLabel* icon = nullptr;
        QPushButton* button = nullptr;
    };
    QWidget* permissionRow(const QString& title, const QString& explain, const QString& name, Row* row,
                           std::function<void()> grant);
    void refresh();
    void applyTheme();
    static void setSymbol(QLabel* label, const QString& symbol, const QColor& color, qreal pointSize);

    bool m_screenGranted;
    bool m_accessibilityGranted;
    bool m_waylandSession;
    Checks m_checks;
    QWidget* m_content = nullptr;
    QLabel* m_summaryIcon = nullptr;
    QLabel* m_summaryText = nullptr;
    Row m_screenRow;
    Row m_accessibilityRow;
};
