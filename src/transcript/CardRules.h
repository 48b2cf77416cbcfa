#pragma once

#include "model/PlanEntrySnapshot.h"

#include <QColor>
#include <QList>
#include <QString>

// The choices the transcript cards make from their values, apart from any
// drawing.

// One row of a diff side: the prefix and one line of the text.
struct DiffRow {
    int id = 0; // position within its side
    QString text;
    QColor color;
    bool operator==(const DiffRow&) const = default;
};

// The rows of one side of a diff: one per line-feed separated piece, empty
// pieces kept (an empty text is one empty row). A carriage return that ends a
// piece is dropped, so text written with CR LF line ends shows no stray
// control character.
QList<DiffRow> diffLines(const QString& text, const QString& prefix, const QColor& color);

// "completed / total": only completed entries count as done.
QString planCountText(const QList<PlanEntrySnapshot>& entries);
// The active form for an entry in progress that has a non-empty one, else
// the content.
QString planEntryText(const PlanEntrySnapshot& entry);

// Seconds since 1 January 2001 UTC for milliseconds since 1970.
double secondsSinceReferenceDate(qint64 msecsSinceEpoch);
// The opacity of a pulsing title: 1 when not active, 0.7 when motion is
// reduced, else swinging between 0.55 and 1 with the clock.
double pulseOpacity(bool active, bool reduceMotion, qint64 msecsSinceEpoch);
