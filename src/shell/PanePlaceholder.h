#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

// A plain pane standing where a view of a later part of the application will
// go (the chat transcript, the reclaim pane, the side panels), so the layout
// around it is already the real one.
class PanePlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit PanePlaceholder(const QString& text, QWidget* parent = nullptr);
    // With one button under the text.
    PanePlaceholder(const QString& text, const QString& buttonTitle, std::function<void()> action,
                    QWidget* parent = nullptr);

    QString text() const;
    QPushButton* button() const { return m_button; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyTheme();

    QLabel* m_label;
    QPushButton* m_button = nullptr;
};
