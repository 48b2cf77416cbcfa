#include "platform/acp/AcpLineFramer.h"

void AcpLineFramer::append(const QByteArray& bytes)
{
    // Drop consumed bytes only once they dominate the buffer, so many short
    // lines in one read do not each move the rest.
    if (m_pos > 0 && m_pos >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_pos);
        m_scan -= m_pos;
        m_pos = 0;
    }
    m_buffer.append(bytes);
}

bool AcpLineFramer::next(QByteArray& line)
{
    const qsizetype nl = m_buffer.indexOf('\n', m_scan);
    if (nl < 0) {
        m_scan = m_buffer.size();
        return false;
    }
    qsizetype end = nl;
    if (end > m_pos && m_buffer.at(end - 1) == '\r') --end;
    line = m_buffer.mid(m_pos, end - m_pos);
    m_pos = nl + 1;
    m_scan = m_pos;
    return true;
}

QByteArray AcpLineFramer::takeRest()
{
    QByteArray rest = m_buffer.mid(m_pos);
    m_buffer.clear();
    m_pos = 0;
    m_scan = 0;
    return rest;
}
