/*
 * Builds the card for the agent's plan: a header built once with a "Plan" title and a count label,
 * a divider, then a column with one row per entry. setEntries is the single path from data to
 * widgets; the constructor calls it first and the owner calls it on later updates. Each row holds
 * a status glyph in a fixed slot beside a PaintedRows text whose ink and strike-out follow the
 * status. glyphOfRow and textOfRow find a row's parts again by their object names.
 */
#include "transcript/PlanCard.h"

#include "transcript/CardParts.h"
#include "transcript/CardRules.h"
#include "transcript/PaintedRows.h"
#include "widgets/SpinningIcon.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// Pending steps are secondary, the step in progress uses full text ink, and finished or cancelled
// steps fade to tertiary. The trailing return covers a value outside the enum.
CardParts::Ink inkFor(PlanEntrySnapshot::Status status)
{
    switch (status) {
    case PlanEntrySnapshot::Status::pending: return CardParts::Ink::secondary;
    case PlanEntrySnapshot::Status::inProgress: return CardParts::Ink::text;
    case PlanEntrySnapshot::Status::completed:
    case PlanEntrySnapshot::Status::cancelled: return CardParts::Ink::tertiary;
    }
    return CardParts::Ink::text;
}

// Each glyph is parented to the row's slot. The in-progress step gets the spinner; the other
// states get a 10-point symbol with a 12 passed as the last size argument.
QWidget* glyphFor(PlanEntrySnapshot::Status status, QWidget* parent)
{
    switch (status) {
    case PlanEntrySnapshot::Status::pending:
        return new SymbolGlyph(QStringLiteral("circle"), 10, SymbolIcons::Weight::regular, CardParts::Ink::tertiary, 12,
                               parent);
    case PlanEntrySnapshot::Status::inProgress: return new SpinningIcon(parent);
    case PlanEntrySnapshot::Status::completed:
        return new SymbolGlyph(QStringLiteral("checkmark.circle.fill"), 10, SymbolIcons::Weight::medium,
                               CardParts::Ink::secondary, 12, parent);
    case PlanEntrySnapshot::Status::cancelled:
        return new SymbolGlyph(QStringLiteral("xmark.circle"), 10, SymbolIcons::Weight::regular,
                               CardParts::Ink::tertiary, 12, parent);
    }
    return nullptr;
}

} // namespace

PlanCard::PlanCard(const QList<PlanEntrySnapshot>& entries, QWidget* parent)
    : QWidget(parent), m_list(new QWidget(this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(6);
    row->addWidget(new SymbolGlyph(QStringLiteral("checklist"), 10, SymbolIcons::Weight::medium,
                                   CardParts::Ink::secondary, 0, header));
    auto* title = new ElidedLabel(ShellTheme::mono(ShellTheme::Weight::semibold, 11), CardParts::Ink::secondary, header);
    title->setText(QStringLiteral("Plan"));
    row->addWidget(title);
    row->addStretch(1);
    m_count = new ElidedLabel(ShellTheme::mono(ShellTheme::Weight::medium, 10), CardParts::Ink::tertiary, header);
    row->addWidget(m_count);
    column->addWidget(header);
    // The divider separates the header from the step list.
    column->addWidget(new CardDivider(0.4, this));

    m_listColumn = new QVBoxLayout(m_list);
    m_listColumn->setContentsMargins(10, 8, 10, 8);
    m_listColumn->setSpacing(4);
    column->addWidget(m_list);

    // A theme change repaints the card's background; the rows are not rebuilt for it.
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, qOverload<>(&QWidget::update));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setEntries(entries);
}

void PlanCard::setEntries(const QList<PlanEntrySnapshot>& entries)
{
    // An equal list skips the rebuild, but only while it is empty or its rows already exist. The
    // count label is refreshed either way.
    if (entries == m_entries && (entries.isEmpty() || !m_rows.isEmpty())) {
        m_count->setText(planCountText(entries));
        return;
    }
    m_entries = entries;
    m_count->setText(planCountText(entries));
    // Every update of the plan is a new list: rows are not carried over.
    qDeleteAll(m_rows);
    m_rows.clear();
    const QFont base = ShellTheme::mono(ShellTheme::Weight::regular, 11);
    // The slot is one line of the base font tall, rounded up, so the glyph centres on the first
    // line even when the text wraps. For example, a line spacing of 13.2 gives a 14-pixel slot.
    const int firstLine = int(std::ceil(QFontMetricsF(base).lineSpacing()));
    for (const PlanEntrySnapshot& entry : entries) {
        auto* rowWidget = new QWidget(m_list);
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        // The glyph sits level with the text's first line.
        auto* slot = new QWidget(rowWidget);
        slot->setFixedSize(12, firstLine);
        QWidget* glyph = glyphFor(entry.status, slot);
        glyph->setObjectName(QStringLiteral("planGlyph"));
        // Centres the glyph by its size hint inside the 12-wide slot. A glyph taller or wider than
        // the slot gets a negative offset and overhangs.
        glyph->move((12 - glyph->sizeHint().width()) / 2, (firstLine - glyph->sizeHint().height()) / 2);
        glyph->resize(glyph->sizeHint());
        row->addWidget(slot, 0, Qt::AlignTop);
        QFont font = base;
        const bool struck = entry.status == PlanEntrySnapshot::Status::completed
                            || entry.status == PlanEntrySnapshot::Status::cancelled;
        font.setStrikeOut(struck);
        auto* text = new PaintedRows(font, 0, rowWidget);
        text->setObjectName(QStringLiteral("planText"));
        // A single painted row with offset 0 and no colour of its own; its ink comes from setInk
        // below.
        text->setRows({DiffRow{0, planEntryText(entry), QColor()}});
        text->setInk(inkFor(entry.status));
        row->addWidget(text, 1);
        m_listColumn->addWidget(rowWidget);
        m_rows.append(rowWidget);
    }
    // The number of rows changed, so the card's size hint may have too.
    updateGeometry();
}

QWidget* PlanCard::glyphOfRow(int row) const
{
    // An index outside the rows gives nullptr.
    return row >= 0 && row < m_rows.size() ? m_rows.at(row)->findChild<QWidget*>(QStringLiteral("planGlyph")) : nullptr;
}

PaintedRows* PlanCard::textOfRow(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row)->findChild<PaintedRows*>(QStringLiteral("planText"))
                                           : nullptr;
}


void PlanCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Paints only the card background; the header and rows draw over it.
    CardParts::paintToolCard(p, QRectF(rect()), 0.55);
}
