/*
 * A mutex guards the sink, so setSink, close and send may race across threads; send calls the sink
 * while holding the lock, so two lines never interleave.
 */
#include "platform/acp/AcpWire.h"

#include <QJsonDocument>

void AcpWire::setSink(Sink sink)
{
    QMutexLocker lock(&m_mutex);
    m_sink = std::move(sink);
}

void AcpWire::close()
{
    QMutexLocker lock(&m_mutex);
    m_sink = nullptr;
}

bool AcpWire::send(const QByteArray& line)
{
    QMutexLocker lock(&m_mutex);
    if (!m_sink) return false;
    m_sink(line);
    return true;
}

QByteArray AcpWire::encode(const QJsonObject& message)
{
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}
