/*
 * Shows a short-lived label in a capsule just above a screen point, through one shared instance.
 * show removes any current toast and picks a host: none when a compositor runs, which makes the
 * panel a tooltip window of its own, and otherwise the source widget's window, which holds the
 * panel as a child. The panel then fades and slides in, holds for holdMs through a single-shot
 * timer, and fades out before it is deleted. CopyToastPanel paints the shadowed dark capsule at
 * its animated opacity inside a margin left for the shadow. compositing decides from the platform
 * name and, on X11, from the screen's compositing-manager selection, and tests can force its
 * answer.
 */
#include "transcript/CopyToast.h"

#include "widgets/MotionCurves.h"
#include "widgets/ShellTheme.h"
#include "widgets/SoftShadow.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <cmath>

// Xlib last: its macros clash with Qt names.
#include <X11/Xlib.h>

namespace {

// When set, compositing returns this value without asking the platform.
std::optional<bool> g_compositingOverride;

QFont labelFont()
{
    return ShellTheme::system(9.5, ShellTheme::Weight::medium);
}

QSizeF fittedLabelSize(const QString& label)
{
    const QFontMetricsF fm(labelFont());
    // The capsule size and the text rectangle both come from this size, so the two agree.
    return {fm.horizontalAdvance(label), fm.height()};
}

QPropertyAnimation* animate(QObject* target, const char* property, const QVariant& to, int ms, const QEasingCurve& curve,
                            QObject* parent)
{
    // The animation belongs to the given parent, normally its group, and starts from the
    // property's value at the moment it starts.
    auto* a = new QPropertyAnimation(target, property, parent);
    a->setDuration(ms);
    a->setEndValue(to);
    a->setEasingCurve(curve);
    return a;
}

} // namespace

CopyToastPanel::CopyToastPanel(const QString& label, QWidget* overlayParent)
    : QWidget(overlayParent), m_label(label)
{
    // Without a parent the panel is a top-level window: a frameless tooltip that never takes focus
    // or input, with a translucent background so its corners and shadow blend into what lies
    // behind it.
    if (!overlayParent) {
        setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                       Qt::WindowDoesNotAcceptFocus | Qt::WindowStaysOnTopHint);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
    }
    // In both cases, clicks pass through to whatever lies under the toast.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    const QSize capsule = CopyToast::capsuleSize(label);
    // For example, a label of 40.3×13.1 gives a 51×20 capsule, and the panel adds panelMargin on
    // each side for the shadow.
    resize(capsule + QSize(2 * CopyToast::panelMargin, 2 * CopyToast::panelMargin));
}

// The opacity animations set this through the "opacity" property, and each new value repaints the
// panel.
void CopyToastPanel::setOpacity(qreal value)
{
    m_opacity = value;
    update();
}

QRect CopyToastPanel::capsuleRect() const
{
    return rect().adjusted(CopyToast::panelMargin, CopyToast::panelMargin, -CopyToast::panelMargin,
                           -CopyToast::panelMargin);
}

void CopyToastPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    const QRectF capsule = capsuleRect();
    // A radius of half the height gives the capsule fully round ends.
    const qreal radius = capsule.height() / 2;
    paintSoftShadow(p, capsule, radius, 5, QPointF(0, 2), QColor::fromRgbF(0, 0, 0, 0.28f));
    QPainterPath path;
    path.addRoundedRect(capsule, radius, radius);
    p.fillPath(path, QColor::fromRgbF(0.13f, 0.13f, 0.13f, 0.96f));
    p.strokePath(path, QPen(QColor::fromRgbF(0.45f, 0.45f, 0.45f, 0.55f), 0.5));
    p.setFont(labelFont());
    p.setPen(Qt::white);
    const QSizeF label = fittedLabelSize(m_label);
    // The 5 and 2 offsets are half of the 10 and 6 padding that capsuleSize adds, so the text sits
    // centred in the capsule.
    p.drawText(QRectF(capsule.topLeft() + QPointF(5, 2), QSizeF(std::ceil(label.width()), std::ceil(label.height()))),
               Qt::AlignCenter, m_label);
}

CopyToast& CopyToast::shared()
{
    static CopyToast* toast = new CopyToast;  // lives for the whole process
    return *toast;
}

QSize CopyToast::capsuleSize(const QString& label)
{
    const QSizeF s = fittedLabelSize(label);
    // This pads the label by 5 px on the left and right and by 3 px on the top and bottom.
    return {int(std::ceil(s.width())) + 10, int(std::ceil(s.height())) + 6};
}

void CopyToast::setCompositingOverride(std::optional<bool> value)
{
    g_compositingOverride = value;
}

bool CopyToast::compositing()
{
    if (g_compositingOverride) return *g_compositingOverride;
    const QString platform = QGuiApplication::platformName();
    // Wayland is always composited; any platform other than Wayland and xcb counts as not
    // composited.
    if (platform == u"wayland") return true;
    if (platform != u"xcb") return false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return false;
    // The selection named by EWMH for the default screen, for example "_NET_WM_CM_S0" for screen
    // 0; it has an owner while a compositing manager runs.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
    const Atom atom = XInternAtom(display, name.constData(), False);
    return XGetSelectionOwner(display, atom) != 0;
}

void CopyToast::show(QPoint at, const QString& label, QWidget* source)
{
    // A pending dismissal is stopped so its fade cannot act once the panel is replaced.
    if (m_dismissal) {
        m_dismissal->stop();
        delete m_dismissal;
    }
    if (m_panel) {
        // Removed at once, without a fade; its animations go with it.
        m_panel->hide();
        m_panel->deleteLater();
        m_panel = nullptr;
    }
    QWidget* host = nullptr;
    if (!compositing()) {
        // Without compositing the toast needs the source's window as its host; with no source,
        // nothing is shown, although the previous toast has already been removed.
        if (!source || !source->window()) return;
        host = source->window();
    }
    auto* panel = new CopyToastPanel(label, host);
    const QSize size = panel->size();
    // The origin is placed so the capsule's bottom edge sits gap pixels above at and the capsule
    // is centred on at.x.
    QPoint origin(at.x() - size.width() / 2, at.y() - gap - (size.height() - 2 * panelMargin) - panelMargin);
    // A child panel needs coordinates local to its host; a top-level panel keeps global ones.
    if (host) origin = host->mapFromGlobal(origin);
    // Read when shown: with Reduce Motion the toast only fades.
    const int m = ShellTheme::reduceMotion() ? 0 : 1;
    // The panel starts rise pixels lower and slides up to the origin while it fades in.
    panel->move(origin + QPoint(0, rise * m));
    panel->setOpacity(0);
    panel->show();
    panel->raise();
    m_panel = panel;

    auto* fadeIn = new QParallelAnimationGroup(panel);
    fadeIn->addAnimation(animate(panel, "opacity", 1.0, fadeInMs, MotionCurves::easeOut(), fadeIn));
    fadeIn->addAnimation(animate(panel, "pos", origin, fadeInMs, MotionCurves::easeOut(), fadeIn));
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);

    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5 % early
    m_dismissal = timer;
    // A newer call to show may delete this panel before the timer fires; the QPointer then reads
    // null.
    QPointer<CopyToastPanel> shown = panel;
    connect(timer, &QTimer::timeout, this, [this, timer, shown, origin, m] {
        timer->deleteLater();
        if (!shown) return;
        auto* fadeOut = new QParallelAnimationGroup(shown);
        fadeOut->addAnimation(animate(shown, "opacity", 0.0, fadeOutMs, MotionCurves::easeIn(), fadeOut));
        // The toast drifts up by drift pixels while it fades out, or only fades when m is 0.
        fadeOut->addAnimation(animate(shown, "pos", origin - QPoint(0, drift * m), fadeOutMs, MotionCurves::easeIn(), fadeOut));
        connect(fadeOut, &QAbstractAnimation::finished, this, [this, shown] {
            if (!shown) return;
            shown->hide();
            shown->deleteLater();
            // A newer toast shown meanwhile stays.
            if (m_panel == shown) m_panel = nullptr;
        });
        fadeOut->start(QAbstractAnimation::DeleteWhenStopped);
    });
    timer->start(holdMs);
}
