#pragma once

#include "model/ToolCallSnapshot.h"

#include <QWidget>

class SpinningIcon;
class SymbolGlyph;

// A call's status as one glyph: the turning spinner while pending or
// running, a grey check when completed, a red cross when failed.
class ToolCallStatusBadge : public QWidget {
    Q_OBJECT
public:
    explicit ToolCallStatusBadge(ToolCallSnapshot::Status status, QWidget* parent = nullptr);
    void setStatus(ToolCallSnapshot::Status status);
    ToolCallSnapshot::Status status() const { return m_status; }

    // The shown glyph: the spinner, or the symbol (name and ink).
    SpinningIcon* spinner() const { return m_spinner; }
    SymbolGlyph* glyph() const { return m_glyph; }

private:
    ToolCallSnapshot::Status m_status;
    SpinningIcon* m_spinner = nullptr;
    SymbolGlyph* m_glyph = nullptr;
};
