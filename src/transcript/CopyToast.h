#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class QTimer;

// The capsule of one toast: a rounded label with a soft shadow, drawn with
// the toast's current opacity. It takes no focus and no mouse events.
class CopyToastPanel : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)
public:
    CopyToastPanel(const QString& label, QWidget* overlayParent);
    qreal opacity() const { return m_opacity; }
    void setOpacity(qreal value);
    bool isOverlay() const { return parentWidget() != nullptr; }
    // The capsule within the panel: 8 points of room on every side for its shadow.
    QRect capsuleRect() const;
    QString label() const { return m_label; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_label;
    qreal m_opacity = 0;
};

// "Copied!" for a moment just above what was copied. One shared toast: a new
// one removes the one still showing at once. Main thread only.
class CopyToast : public QObject {
    Q_OBJECT
public:
    static constexpr int fadeInMs = 180;
    static constexpr int holdMs = 700;  // from the show to the start of the fade-out
    static constexpr int fadeOutMs = 280;
    static constexpr int rise = 8;
    static constexpr int drift = 10;
    static constexpr int gap = 6;       // between the capsule's lower edge and the point
    static constexpr int panelMargin = 8;

    static CopyToast& shared();

    // `at` is in global coordinates (y down); the capsule's lower edge sits
    // `gap` above it, centred on it. `source` is a widget of the window that
    // holds what was copied: without a compositing manager the capsule is
    // drawn inside that window instead of in a window of its own.
    void show(QPoint at, const QString& label, QWidget* source);
    CopyToastPanel* panel() const { return m_panel; }

    // The capsule for a label: its fitted size plus 10 by 6.
    static QSize capsuleSize(const QString& label);
    // Whether translucent top-level windows are composited here; tests may
    // decide it.
    static bool compositing();
    static void setCompositingOverride(std::optional<bool> value);

private:
    CopyToast() = default;
    QPointer<CopyToastPanel> m_panel;
    QPointer<QTimer> m_dismissal;
};
