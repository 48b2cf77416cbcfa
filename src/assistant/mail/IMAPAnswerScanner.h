#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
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
// fed is searched once: nothing already passed is looked at again, but for
// the held start of a line found to be a long SEARCH line (below).
//
// A line beginning "* SEARCH" may be longer than `maxLine`: a busy mailbox
// answers with one number for each of many thousand messages. Such a line is
// read as it comes and only its last `searchNumbers` numbers are kept (the
// pieces between spaces that read as decimal integers); it stays in text() as
// "* SEARCH" and those numbers, and the literal it announces if it ends in
// one. It may be at most `maxSearchLine` bytes long.
class IMAPAnswerScanner {
public:
    struct Limits {
        qsizetype maxLine = 64 * 1024;
        qint64 maxMessageText = 1024 * 1024;
        qint64 maxKept = 64 * 1024 * 1024;
        qint64 maxSearchLine = 64 * 1024 * 1024;
        qsizetype searchNumbers = 200;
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
    static QString searchLineTooLong(qint64 maxSearchLine);

private:
    qsizetype feedLine(QByteArrayView bytes);
    qsizetype feedLiteral(QByteArrayView bytes);
    qsizetype feedSearch(QByteArrayView bytes);
    bool beginsSearch(QByteArrayView more) const;
    void startSearch();
    qsizetype searchBytes(QByteArrayView bytes);
    void searchByte(char c);
    void searchPieceEnded();
    void searchEnded();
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

    // A long SEARCH line, read as it comes.
    bool m_inSearch = false;
    qint64 m_searchLength = 0;     // bytes of the line so far
    qsizetype m_searchSkip = 0;    // bytes of "* SEARCH" still to come
    bool m_searchCR = false;       // a CR that ends the line if an LF follows
    QList<qint64> m_numbers;       // the last ones, from m_numbersNext on once full
    qsizetype m_numbersNext = 0;
    qsizetype m_pieceLength = 0;   // the piece since the last space
    bool m_pieceNumber = true;     // it may still read as a decimal integer
    bool m_pieceNegative = false;
    bool m_pieceDigits = false;
    quint64 m_pieceValue = 0;
    int m_literalState = 0;        // how far the line's end reads as "{n}" or "{n+}": 4 when whole
    qint64 m_literalCount = 0;
};
