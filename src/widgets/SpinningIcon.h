#pragma once

#include "widgets/SymbolIcons.h"

#include <QWidget>

class QVariantAnimation;

// The work-in-progress glyph: one circular-arrows symbol turning clockwise,
// one full turn a second, for as long as it is on screen. With Reduce Motion
// on when it comes on screen it stands still and upright.
class SpinningIcon : public QWidget {
    Q_OBJECT
public:
    explicit SpinningIcon(QWidget* parent = nullptr);

    static constexpr const char* symbolName = "arrow.trianglehead.2.clockwise";
    // The symbol it turns, at its size.
    static SymbolIcons::Request symbol(qreal devicePixelRatio);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    bool isSpinning() const { return m_spinning; }
    // Current rotation in degrees, 0 when not spinning.
    qreal angle() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* m_animation;
    bool m_spinning = false;
};
