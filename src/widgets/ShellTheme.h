#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QString>

#include <optional>

// The colours, fonts and motion setting the shell's views draw with, read
// from the appearance settings at the time a view paints. One object emits
// `changed` whenever any of them may have changed, so views repaint.
class ShellTheme : public QObject {
    Q_OBJECT
public:
    enum class Weight { regular, medium, semibold, bold };

    static ShellTheme& shared();

    static bool isDark();
    // Reduce Motion: the desktop's setting, or the override tests put in.
    static bool reduceMotion();
    static void setReduceMotionOverride(std::optional<bool> value);

    static QColor background();      // window background
    static QColor sidebarBackground();
    static QColor border();
    static QColor text();
    static QColor textSecondary();
    static QColor textTertiary();
    static QColor accent();
    static QColor hex(const QString& darkHex, const QString& lightHex);

    // Geist Mono / Geist at a weight and a size in points.
    static QFont mono(Weight weight, qreal pointSize);
    static QFont sans(Weight weight, qreal pointSize);
    // The platform's user-interface font at a size.
    static QFont system(qreal pointSize, Weight weight = Weight::regular);

    // Gives the whole application a palette of the current appearance (the
    // dialogs, scroll bars and text fields drawn by the style), and keeps it
    // in step with later changes.
    static void installApplicationPalette();
    static QPalette palette();

signals:
    void changed();

private:
    ShellTheme();
};
