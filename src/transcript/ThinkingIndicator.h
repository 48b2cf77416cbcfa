#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class SpinningIcon;

// The working row at the end of a transcript: the turning glyph and an
// optional label, 12 points high.
class ThinkingIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ThinkingIndicator(QWidget* parent = nullptr);
    explicit ThinkingIndicator(const std::optional<QString>& label, QWidget* parent = nullptr);

    void setLabel(const std::optional<QString>& label);
    std::optional<QString> label() const { return m_label; }
    SpinningIcon* spinner() const { return m_spinner; }

private:
    void applyInk();

    SpinningIcon* m_spinner;
    QLabel* m_labelView = nullptr;
    std::optional<QString> m_label;
};
