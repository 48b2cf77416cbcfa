/*
 * Builds a pane that centres a word-wrapped plain-text label between two equal stretches, with an
 * optional button under it. The label's font and colour and the pane's background follow the shell
 * theme and are applied again on each theme change.
 */
#include "shell/PanePlaceholder.h"

#include "widgets/Alert.h"

#include "widgets/ShellTheme.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

// An empty button title means no button is made.
PanePlaceholder::PanePlaceholder(const QString& text, QWidget* parent) : PanePlaceholder(text, QString(), {}, parent) {}

PanePlaceholder::PanePlaceholder(const QString& text, const QString& buttonTitle, std::function<void()> action,
                                 QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    m_label = new QLabel(text, this);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setWordWrap(true);
    column->addWidget(m_label);
    if (!buttonTitle.isEmpty()) {
        m_button = new QPushButton(Alert::literalText(buttonTitle), this);
        m_button->setCursor(Qt::PointingHandCursor);
        // The action is checked when clicked, so an empty std::function is accepted.
        connect(m_button, &QPushButton::clicked, this, [action] {
            if (action) action();
        });
        column->addSpacing(10);
        column->addWidget(m_button, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    // Connected first and then applied once, so the pane starts out in the current theme.
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &PanePlaceholder::applyTheme);
    applyTheme();
}

QString PanePlaceholder::text() const { return m_label->text(); }

void PanePlaceholder::applyTheme()
{
    m_label->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 12));
    QPalette pal = m_label->palette();
    pal.setColor(QPalette::WindowText, ShellTheme::textTertiary());
    m_label->setPalette(pal);
    update();
}

void PanePlaceholder::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The background is painted by the pane itself and covers the whole rectangle on each paint.
    p.fillRect(rect(), ShellTheme::background());
}
