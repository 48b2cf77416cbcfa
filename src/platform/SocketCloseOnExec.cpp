#include "platform/SocketCloseOnExec.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SocketCloseOnExec {

int markLoopbackListener(quint16 port)
{
    // Descriptors from 4096 up are not scanned, and 0 to 2 are skipped as the standard streams.
    const int limit = std::min(::getdtablesize(), 4096);
    int marked = 0;
    for (int fd = 3; fd < limit; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local {};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        if (local.ss_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
        if (in->sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(in->sin_port) != port) continue;
        sockaddr_storage peer {};
        socklen_t peerLen = sizeof peer;
        // A socket with a peer is an accepted or connected one, not the listener.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;
        if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) continue;
        ++marked;
    }
    return marked;
}

} // namespace SocketCloseOnExec
