#pragma once

#include <QToolButton>

// A tool button that draws only its icon, centred: no frame, no panel, no
// hover or pressed background. The sidebar holds dozens of these; drawing
// them directly keeps style sheets (slow to polish) off every row.
class IconButton : public QToolButton {
    Q_OBJECT
public:
    explicit IconButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
