#pragma once

#include <QWidget>

class QVariantAnimation;

// A small indeterminate progress spinner: twelve spokes fading round a
// circle, one turn a second while it is on screen. Still with Reduce Motion.
class ActivitySpinner : public QWidget {
    Q_OBJECT
public:
    explicit ActivitySpinner(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {16, 16}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool isSpinning() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* m_animation;
};
