#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

// One line of plain text, cut with an ellipsis when it does not fit; it never
// asks for more width than it gets.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideRight);

    void setText(const QString& text);
    QString text() const { return m_text; }
    void setColor(const QColor& color);
    QColor color() const { return m_color; }
    // The letter spacing in pixels.
    void setTracking(qreal tracking);
    void setTextFont(const QFont& font);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QColor m_color;
    Qt::TextElideMode m_mode;
};
