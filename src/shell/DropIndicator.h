#pragma once

#include <QWidget>

// The thin bar over the top edge of a drop target that marks where a dragged
// project group will land. It takes no mouse or drag events.
class DropIndicator : public QWidget {
    Q_OBJECT
public:
    explicit DropIndicator(QWidget* target);

    void setActive(bool active);
    bool isActive() const { return isVisible(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();
};
