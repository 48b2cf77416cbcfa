/*
 * Shows a call's status as a single child in a zero-margin row: a SpinningIcon for pending or
 * in-progress calls, and a SymbolGlyph for finished ones. setStatus keeps at most one of the two
 * alive. A spinning state deletes the glyph, and a finished state deletes the spinner and reuses
 * an existing glyph by changing its name and ink.
 */
#include "transcript/ToolCallStatusBadge.h"

#include "transcript/CardParts.h"
#include "widgets/SpinningIcon.h"

#include <QHBoxLayout>

ToolCallStatusBadge::ToolCallStatusBadge(ToolCallSnapshot::Status status, QWidget* parent)
    : QWidget(parent), m_status(status)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Clicks go through to whatever row holds the badge.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // m_status already equals status here, but neither child exists yet, so the early return in
    // setStatus is skipped and the first child is built.
    setStatus(status);
}

void ToolCallStatusBadge::setStatus(ToolCallSnapshot::Status status)
{
    // Returns early only when the status is unchanged and a child already shows it.
    if (status == m_status && (m_spinner || m_glyph)) return;
    m_status = status;
    const bool spinning = status == ToolCallSnapshot::Status::pending || status == ToolCallSnapshot::Status::inProgress;
    auto* row = static_cast<QHBoxLayout*>(layout());
    if (spinning) {
        delete m_glyph;
        m_glyph = nullptr;
        if (!m_spinner) {
            m_spinner = new SpinningIcon(this);
            row->addWidget(m_spinner, 0, Qt::AlignCenter);
        }
    } else {
        delete m_spinner;
        m_spinner = nullptr;
        const bool failed = status == ToolCallSnapshot::Status::failed;
        const QString name = failed ? QStringLiteral("xmark") : QStringLiteral("checkmark");
        const CardParts::Ink ink = failed ? CardParts::Ink::failure : CardParts::Ink::secondary;
        if (!m_glyph) {
            m_glyph = new SymbolGlyph(name, 10, SymbolIcons::Weight::bold, ink);
            row->addWidget(m_glyph, 0, Qt::AlignCenter);
        } else {
            m_glyph->setName(name);
            m_glyph->setInk(ink);
        }
    }
    // A swapped child may have a different size hint, so the layout must read it again.
    updateGeometry();
}
