#pragma once

#include <QtGlobal>

// Keeps loopback listeners out of child processes: a terminal shell or agent
// that inherited the socket would keep the port open after we quit.
namespace SocketCloseOnExec {

// Sets close-on-exec on every listening socket (bound, no peer) of this
// process that is bound to 127.0.0.1:port. Returns how many it marked.
int markLoopbackListener(quint16 port);

} // namespace SocketCloseOnExec
