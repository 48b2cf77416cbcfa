#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

// Reads one IMAP answer as its bytes arrive and keeps a bounded part of it.
// The answer ends at the CR LF of the first line that begins with the tag, a
// space and "OK", "NO" or "BAD". Literals ("{n}" or "{n+}" before a CR LF)
// are taken by their byte count, so nothing inside one ends the answer.
//
// What is kept is bounded, not what is read: of each literal (a message) its
// headers and at most `maxMessageText` bytes after them; the rest is read
// through and dropped. Lines outside literals may be at most `maxLine` bytes
// long; all that is kept of one answer counts against `maxKept`. Every byte
// fed is searched once: nothing already passed is looked at again.
class IMAPAnswerScanner {
public:
    struct Limits {
        qsizetype maxLine = 64 * 1024;
        qint64 maxMessageText = 1024 * 1024;
        qint64 maxKept = 64 * 1024 * 1024;
    };

    // Takes what is kept of each literal once it has been read through
    // (`cut`: some of its text was dropped) and gives the number of bytes
    // it keeps of it, which count against maxKept. Without one, the kept
    // part of each literal stays in text() after the line announcing it.
    using LiteralSink = std::function<qint64(QByteArray literal, bool cut)>;

    enum class Status { more, complete, tooLarge };

    explicit IMAPAnswerScanner(QByteArray tag);
    IMAPAnswerScanner(QByteArray tag, Limits limits, LiteralSink sink = {});

    // The next bytes received; gives how many of them belong to this answer
    // (all of them until it is complete or too large).
    qsizetype feed(QByteArrayView bytes);

    Status status() const { return m_status; }
    // With tooLarge: which bound was broken, in words.
    const QString& failure() const { return m_failure; }
    // The lines outside literals (CR LF included) and, without a sink, the
    // kept part of each literal.
    const QByteArray& text() const { return m_text; }
    QByteArray takeText() { return std::move(m_text); }
    qint64 kept() const { return m_kept; }
    // Bytes searched so far: never more than the bytes fed.
    qint64 bytesSearched() const { return m_searched; }

    // The length a line announces when it ends in "{n}" or "{n+}" (the line
    // without its CR LF); nothing otherwise. Too many digits for 64 bits
    // read as the largest count.
    static std::optional<qint64> literalAtEnd(QByteArrayView line);

    static QString lineTooLong(qsizetype maxLine);
    static QString answerTooLarge(qint64 maxKept);

private:
    qsizetype feedLine(QByteArrayView bytes);
    qsizetype feedLiteral(QByteArrayView bytes);
    void lineEnded();
    void literalEnded();
    bool keep(qint64 n);
    void fail(QString why);

    QByteArray m_tagSpace;
    Limits m_limits;
    LiteralSink m_sink;
    Status m_status = Status::more;
    QString m_failure;
    QByteArray m_text;
    QByteArray m_line;          // the line being read
    bool m_atLineStart = true;  // false right after a literal: the line goes on
    qint64 m_literalLeft = 0;   // bytes of the current literal still to come
    bool m_inLiteral = false;
    QByteArray m_literal;       // what is kept of it
    bool m_inHeaders = true;
    int m_breaks = 0;           // 1 after LF, 2 after LF CR: a second LF ends the headers
    qint64 m_textKept = 0;
    bool m_cut = false;
    qint64 m_kept = 0;
    qint64 m_searched = 0;
};
