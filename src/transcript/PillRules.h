#pragma once

#include "model/ChatRuntime.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

// The display rules of the chat header's pills, apart from any widget.
namespace PillRules {

// The label of a mode or model picker: an em dash without a current id, the
// name of the first entry with exactly that id, else the id itself.
QString currentName(const QList<SessionModeInfo>& modes, const std::optional<QString>& currentId);
QString currentName(const QList<ModelInfoEntry>& models, const std::optional<QString>& currentId);

// used / size × 100 truncated toward zero, uncapped; 0 when size is below 1.
// Reports too large for a 64-bit integer are clamped first.
qint64 usagePercent(qint64 used, qint64 size);
// What the pill shows: the percentage, at most 100, and "%".
QString percentText(qint64 used, qint64 size);

enum class Tone { secondary, warning, alarm };
Tone percentTone(qint64 used, qint64 size);
// Secondary is the appearance's own secondary text colour, given by the caller.
QColor toneColor(Tone tone, const QColor& secondary);

// "45.3k / 200.0k".
QString tokenText(qint64 used, qint64 size);
// "Context window: 300000 / 200000 tokens".
QString usageTooltip(qint64 used, qint64 size);

} // namespace PillRules
