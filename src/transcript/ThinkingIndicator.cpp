/*
 * A row 12 high showing a spinner and an optional label. The label widget is created the first
 * time a label is set and kept after that; clearing the label hides it rather than deleting it.
 * applyInk gives it the secondary text colour when it is created and on every theme change.
 */
#include "transcript/ThinkingIndicator.h"

#include "widgets/ShellTheme.h"
#include "widgets/SpinningIcon.h"

#include <QHBoxLayout>
#include <QLabel>

ThinkingIndicator::ThinkingIndicator(QWidget* parent) : ThinkingIndicator(std::nullopt, parent) {}

ThinkingIndicator::ThinkingIndicator(const std::optional<QString>& label, QWidget* parent)
    : QWidget(parent), m_spinner(new SpinningIcon(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    setFixedHeight(12);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setLabel(label);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &ThinkingIndicator::applyInk);
}

void ThinkingIndicator::setLabel(const std::optional<QString>& label)
{
    m_label = label;
    if (label && !m_labelView) {
        m_labelView = new QLabel(this);
        m_labelView->setTextFormat(Qt::PlainText);
        m_labelView->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 12));
        // Appended after the spinner in the row the constructor built.
        static_cast<QHBoxLayout*>(layout())->addWidget(m_labelView, 0, Qt::AlignVCenter);
        applyInk();
    }
    if (m_labelView) {
        m_labelView->setVisible(label.has_value());
        // A cleared label also empties its text, so a hidden view keeps no stale words.
        m_labelView->setText(label.value_or(QString()));
    }
    // The policy is fixed, so the widget's width follows whether a label is present.
    adjustSize();
}

void ThinkingIndicator::applyInk()
{
    if (!m_labelView) return;
    QPalette pal = m_labelView->palette();
    pal.setColor(QPalette::WindowText, ShellTheme::textSecondary());
    m_labelView->setPalette(pal);
}
