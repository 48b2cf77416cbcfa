/*
 * A foldable card for one tool call: ToolCallHeader on top, and under it a body showing a diff,
 * the output text or "No output". DiffView paints the file path above the diff rows, removals in
 * red and additions in green. setCall keeps the latest snapshot and refills the body only while it
 * is unfolded and its diff or output changed. setExpanded fills the body on opening, so a folded
 * card lays out no text.
 */
#include "transcript/ToolCallCard.h"

#include "transcript/CardParts.h"
#include "transcript/CardRules.h"
#include "transcript/PaintedRows.h"
#include "transcript/ToolCallHeader.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {
QColor removedRed() { return QColor::fromRgbF(0.85f, 0.32f, 0.32f); }
QColor addedGreen() { return QColor::fromRgbF(0.3f, 0.7f, 0.4f); }
} // namespace

DiffView::DiffView(QWidget* parent)
    : QWidget(parent),
      m_path(new PaintedRows(ShellTheme::mono(ShellTheme::Weight::semibold, 11), 0, this)),
      m_rows(new PaintedRows(ShellTheme::mono(ShellTheme::Weight::regular, 11), rowsCap, this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_path->setInk(CardParts::Ink::secondary);
    column->addWidget(m_path);
    column->addWidget(m_rows);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void DiffView::setDiff(const DiffSnapshot& diff)
{
    m_path->setRows({DiffRow{0, diff.path, QColor()}});
    QList<DiffRow> rows;
    // Removed lines come first, and only when old text exists and is not empty. A new file
    // therefore shows additions alone.
    if (diff.oldText && !diff.oldText->isEmpty())
        rows = diffLines(*diff.oldText, QStringLiteral("- "), removedRed());
    rows.append(diffLines(diff.newText, QStringLiteral("+ "), addedGreen()));
    m_rows->setRows(rows);
}


ToolCallCard::ToolCallCard(const ToolCallSnapshot& call, QWidget* parent)
    : QWidget(parent), m_header(new ToolCallHeader(false, this)), m_bodyFrame(new QWidget(this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_header);
    auto* bodyColumn = new QVBoxLayout(m_bodyFrame);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    bodyColumn->addWidget(new CardDivider(1.0, m_bodyFrame));
    auto* padded = new QWidget(m_bodyFrame);
    auto* paddedColumn = new QVBoxLayout(padded);
    paddedColumn->setContentsMargins(10, 10, 10, 10);
    paddedColumn->setSpacing(0);
    bodyColumn->addWidget(padded);
    m_bodyFrame->hide();
    column->addWidget(m_bodyFrame);
    connect(m_header, &ClickableRow::clicked, this, &ToolCallCard::toggle);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        // "No output" is the only body part whose colour is set here, so it is recoloured on a
        // theme change.
        if (m_noOutput) {
            QPalette pal = m_noOutput->palette();
            pal.setColor(QPalette::WindowText, ShellTheme::textTertiary());
            m_noOutput->setPalette(pal);
        }
        update();
    });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setCall(call);
}

void ToolCallCard::setCall(const ToolCallSnapshot& call)
{
    // A default snapshot has a null id and title, which marks the constructor's first call. That
    // call always counts as changed.
    const bool first = m_call.id.isNull() && m_call.title.isNull();
    const bool bodyChanged = first || call.diff != m_call.diff || call.outputText != m_call.outputText;
    m_call = call;
    m_header->setCall(call);
    // The body is made when it is shown: a folded card costs no text layout.
    if (bodyChanged && m_expanded) fillBody();
}

void ToolCallCard::fillBody()
{
    // Item 0 of the body column is the divider and item 1 the padded widget, following the
    // constructor's order.
    QWidget* padded = m_bodyFrame->layout()->itemAt(1)->widget();
    auto* column = static_cast<QVBoxLayout*>(padded->layout());
    // A diff takes precedence over output: a call carrying both shows only the diff. Empty output
    // with no diff shows "No output".
    enum class Shown { diff, output, none } shown = m_call.diff ? Shown::diff
                                                   : !m_call.outputText.isEmpty() ? Shown::output
                                                                                  : Shown::none;
    // Views of the other kinds are deleted, so at most one of the three stays in the column.
    if (shown != Shown::diff && m_diff) { delete m_diff; m_diff = nullptr; }
    if (shown != Shown::output && m_output) { delete m_output; m_output = nullptr; }
    if (shown != Shown::none && m_noOutput) { delete m_noOutput; m_noOutput = nullptr; }
    switch (shown) {
    case Shown::diff:
        if (!m_diff) { m_diff = new DiffView(padded); column->addWidget(m_diff); }
        m_diff->setDiff(*m_call.diff);
        break;
    case Shown::output:
        if (!m_output) {
            m_output = new CappedTextView(ShellTheme::mono(ShellTheme::Weight::regular, 11), CardParts::Ink::text,
                                          outputCap, 0, padded);
            column->addWidget(m_output);
        }
        m_output->setShownText(m_call.outputText);
        break;
    case Shown::none:
        if (!m_noOutput) {
            m_noOutput = new QLabel(QStringLiteral("No output"), padded);
            m_noOutput->setTextFormat(Qt::PlainText);
            m_noOutput->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 11));
            column->addWidget(m_noOutput);
        }
        // The colour is set on every fill, not only on creation, so a reused label picks up the
        // current theme.
        QPalette pal = m_noOutput->palette();
        pal.setColor(QPalette::WindowText, ShellTheme::textTertiary());
        m_noOutput->setPalette(pal);
        break;
    }
}

void ToolCallCard::toggle() { setExpanded(!m_expanded, true); }

void ToolCallCard::setExpanded(bool expanded, bool animated)
{
    if (expanded == m_expanded) return;
    m_expanded = expanded;
    m_header->setExpanded(m_expanded);
    if (m_expanded) fillBody();
    // The header's chevron and the body are switched together; a duration of 0 folds at once.
    CardParts::foldBody(m_bodyFrame, m_expanded, width(), animated ? toggleDurationMs : 0);
    updateGeometry();
}


void ToolCallCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Paints only the card background; the header and body draw over it.
    CardParts::paintToolCard(p, QRectF(rect()), 0.6);
}
