#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// What the application itself writes into the notes vault: captured files in
// its "raw" inbox and the reaction log _system/feedback.md. Plain functions
// without state; they touch no main-thread object, so any thread may call them.

// One file waiting in the inbox.
struct InboxItem {
    QString id;
    QString name;
    qint64 size = 0;
    double mtime = 0;
    bool operator==(const InboxItem&) const = default;
};

// The five emoji a user may react with, as exact code-point sequences.
const QStringList& ivraReactionEmojis();

// A safe file name for a name the phone sent: its last component, without
// control or format characters, spaces or slashes, never empty, at most 128
// characters and 200 bytes of UTF-8.
QString ivraCaptureFilename(const QString& original);

// Moves the file into the vault's inbox under a safe, unused name. Existing
// files are never replaced, and a link at "raw" fails the move rather than
// leading out of the vault. The new path, or nothing when the move failed (the
// file then stays where it was).
std::optional<QString> ivraMoveToVaultRaw(const QString& assembledPath, const QString& originalFilename,
                                          const QString& vaultPath);

// Whether the first bytes of a file are those of a HEIC/HEIF image.
bool isHEIC(const QByteArray& head);

using IvraJpegConverter = std::function<bool(const QString& input, const QString& output)>;

// How long heif-convert may take before it is ended.
inline constexpr std::chrono::milliseconds kIvraHeifConvertTimeout{30000};
// The time-out of a conversion given none: kIvraHeifConvertTimeout, or what
// a test set in its place (none: back to it). Any thread.
std::chrono::milliseconds ivraHeifConvertTimeout();
void setIvraHeifConvertTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout);

// Converts with heif-convert in a child process (a fault in the decoder cannot
// take the application down); a run past the time-out (none given:
// ivraHeifConvertTimeout()) is ended with its process group and fails. Blocks
// the calling thread: a worker's, never the main one.
bool ivraHeifConvertToJPEG(const QString& input, const QString& output,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                           const QString& program = QStringLiteral("heif-convert"));

// A HEIC file converted beside itself as "<name>-converted.jpg"; nothing when
// it is not HEIC or the conversion failed. The HEIC file is kept.
std::optional<QString> ivraConvertHEICToJPEG(const QString& path,
                                             const IvraJpegConverter& runConverter = [](const QString& input,
                                                                                        const QString& output) {
                                                 return ivraHeifConvertToJPEG(input, output);
                                             });

// One line of the reaction log without its newline; nothing for an emoji
// outside the set.
std::optional<QString> ivraFeedbackLine(const QString& emoji, const QString& question, const QString& timestampISO);

// Appends a reaction to _system/feedback.md, creating it with its header. A
// link at "_system" or at the file fails the write instead of being followed.
bool appendIvraFeedback(const QString& vaultPath, const QString& emoji, const QString& question,
                        const QString& timestampISO);

// Whether the entry at path leads, through any links, to something below the
// folder whose canonical path is given.
bool ivraLeadsBelow(const QString& path, const QString& canonicalFolder);

namespace WikiInboxReader {
// The files directly in the inbox folder, newest first; hidden names,
// folders, broken links and links leading out of the folder skipped (a
// link's target is what is listed); empty when the folder cannot be read.
QList<InboxItem> list(const QString& rawDir);
} // namespace WikiInboxReader
