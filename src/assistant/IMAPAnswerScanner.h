#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// Finds where an IMAP answer ends while its bytes arrive: at the CR LF of the
// first line that begins with the tag, a space and "OK", "NO" or "BAD".
// Literals ("{n}" or "{n+}" before a CR LF) are skipped by their byte count,
// and scanning resumes where the last call stopped, so feeding an answer of
// any size in pieces costs one pass over it.
class IMAPAnswerScanner {
public:
    explicit IMAPAnswerScanner(QByteArray tag);

    // `received` is every byte of this answer so far; each call passes the
    // same bytes with more appended. Gives the length of the whole answer
    // once its tagged line is complete.
    std::optional<qsizetype> scan(QByteArrayView received);

    // Where the search has got to: nothing before this will be read again.
    qsizetype position() const { return m_lineStart; }
    // Bytes of a literal still to come (the count it announced, at most what
    // fits in 64 bits).
    qint64 literalRemaining() const { return m_literalLeft; }

    // The length a line announces when it ends in "{n}" or "{n+}" (the line
    // without its CR LF); nothing otherwise. Too many digits for 64 bits
    // read as the largest count.
    static std::optional<qint64> literalAtEnd(QByteArrayView line);

private:
    QByteArray m_tagSpace;
    qsizetype m_lineStart = 0;   // start of the segment being scanned
    qsizetype m_searchFrom = 0;  // where to look for the next CR LF
    bool m_atLineStart = true;   // false right after a literal: the line goes on
    qint64 m_literalLeft = 0;
};
