#pragma once

#include "platform/NulRecords.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

// What a proposal never carries, decided on the raw bytes of the paths git
// stages ("git diff --cached --raw -z --no-renames"): gitlinks and links;
// hidden files and files that instruct or set up later runs; and names that
// would not show as themselves (git quotes them, or they hold characters
// that draw as something else, as nothing, as a slash or as a parent
// folder, as Unicode's data tells) or that the diff's
// header would be misread from (" b/", or too long for the header's bound).
// Any thread.
namespace IngestLeaveOut {

bool isLeftOut(QByteArrayView newMode, QByteArrayView path);

// Reads the staged list as it arrives, keeping only the paths to leave out.
// One at a time.
class StagedReader {
public:
    void feed(QByteArrayView piece);
    // The paths to leave out, in the list's order; the reader is empty afterwards.
    QList<QByteArray> finish();

private:
    void field(const QByteArray& field);

    NulRecords m_fields;
    QByteArray m_newMode;
    bool m_atPath = false;
    QList<QByteArray> m_found;
};

// A path as the summary shows it: itself, or, when it holds characters that
// do not draw as themselves where they stand (controls, format and
// default-ignorable characters, line or paragraph separators, unassigned
// code points, what reads as a slash, a part that reads as "." or ".."),
// quotes, backslashes or bytes that are not UTF-8, in double quotes with C
// escapes (octal bytes for what is not drawn as itself).
QString escaped(QByteArrayView path);

// A shown path as a message names it: its first 1,024 characters (one less
// where the last would be half of a surrogate pair) and "…" when it is longer.
QString shortened(const QString& shown);

// The summary with the "Left out:" note of the (escaped) paths, if any: the
// first ten, each cut at 1,024 characters, and how many more.
QString withNote(const QString& summary, const QStringList& paths);

} // namespace IngestLeaveOut
