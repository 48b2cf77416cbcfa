#pragma once

#include <QByteArray>

// Splits a byte stream into newline-terminated lines. Bytes are appended as
// they arrive; scanning resumes where it stopped, so a line of many megabytes
// that arrives in small reads costs linear time.
class AcpLineFramer {
public:
    void append(const QByteArray& bytes);
    // The next complete line without its "\n" (and without a "\r" before it).
    bool next(QByteArray& line);
    // What is left after the last "\n" (an unterminated last line).
    QByteArray takeRest();
    qsizetype buffered() const { return m_buffer.size() - m_pos; }

private:
    QByteArray m_buffer;
    qsizetype m_pos = 0;  // start of the first unconsumed line
    qsizetype m_scan = 0; // where the search for "\n" resumes
};
