/*
 * Serves the agent's file read and write requests on the local disk, answering each through its
 * AcpReply once, either with a result or with an AcpError. A read checks the path, decodes the
 * whole file as UTF-8 and then cuts out the requested line window with sliceLines. A write
 * replaces the file through QSaveFile, so the target changes only when commit succeeds. Bad paths
 * get invalidParams, a missing file gets resourceNotFound, and I/O failures get internalError with
 * Qt's error text.
 */
#include "platform/acp/AcpFileSystemHandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace {

AcpError notAbsolute(const QString& path)
{
    return AcpError::remote(AcpError::invalidParams, QStringLiteral("Path must be absolute: ") + path);
}

} // namespace

QString AcpFileSystemHandler::sliceLines(const QString& text, std::optional<qint64> line, std::optional<qint64> limit)
{
    // With no bounds the whole text comes back unchanged.
    if (!line && !limit) return text;
    const qint64 first = std::max<qint64>(1, line.value_or(1));
    qsizetype start = 0;
    for (qint64 n = 1; n < first; ++n) {
        const qsizetype nl = text.indexOf(u'\n', start);
        if (nl < 0) return QString();
        start = nl + 1;
    }
    if (!limit) return text.mid(start);
    // A zero or negative limit reads nothing.
    if (*limit <= 0) return QString();
    qsizetype end = start;
    for (qint64 n = 0; n < *limit; ++n) {
        const qsizetype nl = text.indexOf(u'\n', end);
        // A limit that runs past the end returns everything from start, including an unterminated
        // last line.
        if (nl < 0) return text.mid(start);
        end = nl + 1;
    }
    return text.mid(start, end - start);
}

void AcpFileSystemHandler::readTextFile(const acp::ReadTextFileRequest& request,
                                        AcpReply<acp::ReadTextFileResponse> reply) const
{
    if (!QDir::isAbsolutePath(request.path)) {
        reply.fail(notAbsolute(request.path));
        return;
    }
    QFile file(request.path);
    if (!file.exists()) {
        reply.fail(AcpError::remote(AcpError::resourceNotFound, QStringLiteral("File not found: ") + request.path));
        return;
    }
    // Only plain files: a pipe or a device (a FIFO, /dev/zero) would block or
    // never end, and with it every other request of the session.
    if (!QFileInfo(request.path).isFile()) {
        reply.fail(AcpError::remote(AcpError::invalidParams, QStringLiteral("Not a regular file: ") + request.path));
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        reply.fail(AcpError::remote(AcpError::internalError,
                                    QStringLiteral("Cannot read %1: %2").arg(request.path, file.errorString())));
        return;
    }
    QStringDecoder decode(QStringDecoder::Utf8);
    // The whole file is read into memory before slicing. QStringDecoder replaces invalid UTF-8
    // sequences by default instead of failing the read.
    const QString text = decode(file.readAll());
    reply(acp::ReadTextFileResponse{sliceLines(text, request.line, request.limit)});
}

void AcpFileSystemHandler::writeTextFile(const acp::WriteTextFileRequest& request,
                                         AcpReply<acp::EmptyResponse> reply) const
{
    if (!QDir::isAbsolutePath(request.path)) {
        reply.fail(notAbsolute(request.path));
        return;
    }
    // The result of mkpath is not checked. A folder that cannot be made shows up as a failure of
    // open() or commit() below.
    QDir().mkpath(QFileInfo(request.path).absolutePath());
    QSaveFile file(request.path);
    if (!file.open(QIODevice::WriteOnly)) {
        reply.fail(AcpError::remote(AcpError::internalError,
                                    QStringLiteral("Cannot write %1: %2").arg(request.path, file.errorString())));
        return;
    }
    file.write(request.content.toUtf8());
    // Until commit succeeds the existing file is left as it was. On failure nothing is replaced.
    if (!file.commit()) {
        reply.fail(AcpError::remote(AcpError::internalError,
                                    QStringLiteral("Cannot write %1: %2").arg(request.path, file.errorString())));
        return;
    }
    reply(acp::EmptyResponse{});
}
