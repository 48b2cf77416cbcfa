#pragma once

#include "model/ChatRuntime.h"

#include <QWidget>

// The chat header's context-use capsule: percentage, tokens and, when the
// agent reports one, the cost so far. Not clickable.
class UsagePill : public QWidget {
    Q_OBJECT
public:
    explicit UsagePill(QWidget* parent = nullptr);

    void setUsage(const UsageReport& usage);
    const UsageReport& usage() const { return m_usage; }

    // The parts as shown, for tests and the layout.
    QString percentText() const;
    QColor percentColor() const;
    QString tokenText() const;
    // Empty without a cost.
    QString costText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    UsageReport m_usage;
};
