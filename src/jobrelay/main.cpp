// corvanta-job-relay SOCKET [PORT ...] -- PROGRAM [ARG ...]
//
// Runs inside a confined assistant job, whose network namespace has nothing
// but loopback. It listens on 127.0.0.1 at a free port and passes every
// connection there on to the application's proxy at the Unix socket SOCKET
// (the program reaches it as HTTPS_PROXY). For each PORT it also listens on
// 127.0.0.1:PORT and tunnels each connection there to 127.0.0.1:PORT outside
// through a CONNECT of its own, so that a model endpoint on loopback keeps
// working; a PORT below 1024 takes the right to bind it, which bubblewrap
// grants the relay alone: it gives up every capability before PROGRAM
// starts. Then it runs PROGRAM as its child and exits with its status.
//
// Its standard input is the application's lifeline. At its end of file (the
// application cancelled the job or ended) every other process of the job's
// process namespace gets SIGTERM, the program up to 2 s to exit, then all
// of them SIGKILL, and the relay exits; the namespace's first process then
// ends, and with it the namespace. The program reads /dev/null and writes
// its standard error there; the relay's own reports go to its. The relay
// cannot be traced by the job's processes (it is not dumpable); one they
// stop with a signal is outlasted by the application, which ends the
// namespace itself shortly after the lifeline closed.
// No Qt: it is small and starts before the program.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxConnections = 64;
constexpr size_t kMaxAnswerHead = 4096;

std::string g_socket;
std::atomic<int> g_open{0};
int g_wake[2] = {-1, -1};

void onChild(int)
{
    const int saved = errno;
    const char b = 0;
    (void)!::write(g_wake[1], &b, 1);
    errno = saved;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

int connectProxy()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (g_socket.size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, g_socket.c_str(), g_socket.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The proxy's answer to our CONNECT: true on a 2xx status. Reads no byte
// past the head, so that what follows belongs to the tunnel.
bool tunnelOpened(int proxy)
{
    std::string head;
    char c;
    while (head.size() < kMaxAnswerHead) {
        const ssize_t n = ::recv(proxy, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        head.push_back(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return head.size() > 12 && head.compare(0, 5, "HTTP/") == 0 && head.find(' ') != std::string::npos
        && head[head.find(' ') + 1] == '2';
}

// Copies both ways until both sides have closed; a half-close is passed on.
void pump(int a, int b)
{
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open[2] = {true, true};
    char buffer[16384];
    while (open[0] || open[1]) {
        fds[0].events = open[0] ? POLLIN : 0;
        fds[1].events = open[1] ? POLLIN : 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open[i] = false;
                ::shutdown(fds[1 - i].fd, SHUT_WR);
                if (n < 0) return;
                continue;
            }
            if (!writeAll(fds[1 - i].fd, buffer, size_t(n))) return;
        }
    }
}

void serve(int client, int tunnelPort)
{
    const int proxy = connectProxy();
    if (proxy >= 0) {
        bool ready = true;
        if (tunnelPort > 0) {
            const std::string request = "CONNECT 127.0.0.1:" + std::to_string(tunnelPort) + " HTTP/1.1\r\nHost: 127.0.0.1:"
                + std::to_string(tunnelPort) + "\r\n\r\n";
            ready = writeAll(proxy, request.data(), request.size()) && tunnelOpened(proxy);
        }
        if (ready) pump(client, proxy);
        ::close(proxy);
    }
    ::close(client);
    --g_open;
}

int listenOn(int family, int port, int* chosen)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(uint16_t(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(uint16_t(port));
        in6->sin6_addr = in6addr_loopback;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        length = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    if (chosen) {
        sockaddr_in bound{};
        socklen_t size = sizeof(bound);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
        *chosen = ntohs(bound.sin_port);
    }
    return fd;
}

// Neither the relay nor anything it starts keeps a capability: the
// program's execve cannot gain one either (no new privileges), also as root.
bool dropCapabilities()
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0 || ::syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto& d : data)
        if (d.effective || d.permitted || d.inheritable) return false;
    // Set again, as a change of credentials may reset it.
    ::prctl(PR_SET_DUMPABLE, 0);
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: corvanta-job-relay SOCKET [PORT ...] -- PROGRAM [ARG ...]\n");
    return 127;
}

// True when the relay runs as the first child of bubblewrap's first process
// in a process namespace of its own: only then does kill(-1, ...) reach the
// job's processes alone.
bool inOwnNamespace()
{
    if (::getppid() != 1) return false;
    char comm[32] = {};
    const int fd = ::open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, comm, sizeof(comm) - 1);
    ::close(fd);
    return n > 0 && std::strncmp(comm, "bwrap\n", 6) == 0;
}

[[noreturn]] void exitLike(int status)
{
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    ::_exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

// The lifeline ended: everything of the job goes, the program first given
// the chance to end on its own.
[[noreturn]] void endAll(pid_t program)
{
    const bool everything = inOwnNamespace();
    auto signalAll = [&](int sig) {
        if (everything) ::kill(-1, sig);
        else ::kill(program, sig);
    };
    signalAll(SIGTERM);
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 2000 && !ended; waited += 20) {
        ended = ::waitpid(program, &status, WNOHANG) == program;
        if (!ended) ::usleep(20 * 1000);
    }
    signalAll(SIGKILL);
    if (!ended) {
        ::waitpid(program, &status, 0);
    }
    exitLike(status);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return usage();
    // Same user as the program: without this, the program could trace the
    // relay and hold it, or read and change its memory. Reset for the
    // program by its exec.
    ::prctl(PR_SET_DUMPABLE, 0);
    g_socket = argv[1];
    std::vector<int> ports;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        char* end = nullptr;
        const long p = std::strtol(argv[i], &end, 10);
        if (!end || *end || p < 1 || p > 65535) return usage();
        ports.push_back(int(p));
    }
    if (i + 1 >= argc) return usage();
    char** program = argv + i + 1;

    // Each listener with the port it tunnels to (0: the proxy port itself).
    struct Listener {
        int fd;
        int tunnel;
    };
    std::vector<Listener> listeners;
    int proxyPort = 0;
    const int proxyFd = listenOn(AF_INET, 0, &proxyPort);
    if (proxyFd < 0) {
        std::perror("corvanta-job-relay: listen");
        return 127;
    }
    listeners.push_back({proxyFd, 0});
    for (int port : ports) {
        const int v4 = listenOn(AF_INET, port, nullptr);
        if (v4 < 0) {
            std::perror("corvanta-job-relay: listen");
            return 127;
        }
        listeners.push_back({v4, port});
        // "localhost" may name ::1 first; without IPv6 there is nothing to do.
        const int v6 = listenOn(AF_INET6, port, nullptr);
        if (v6 >= 0) listeners.push_back({v6, port});
    }
    if (!dropCapabilities()) {
        std::perror("corvanta-job-relay: cannot give up its capabilities");
        return 127;
    }
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"})
        ::setenv(name, proxyUrl.c_str(), 1);

    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return 127;
    struct sigaction child {};
    child.sa_handler = onChild;
    child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &child, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const pid_t pid = ::fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
        // The lifeline stays with the relay: a program that reads a piped
        // standard input would wait on it. Its standard error goes nowhere
        // too: the job's carries only why it could not start, which the
        // application reads.
        const int report = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(127);
        if (null != STDIN_FILENO && null != STDERR_FILENO) ::close(null);
        ::execv(program[0], program);
        if (report >= 0) ::dprintf(report, "corvanta-job-relay: cannot run %s: %s\n", program[0], std::strerror(errno));
        ::_exit(127);
    }

    std::vector<pollfd> fds;
    for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    fds.push_back({g_wake[0], POLLIN, 0});
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    const size_t lifeline = fds.size() - 1;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) exitLike(status);
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) endAll(pid);
        char drain[64];
        while (::read(g_wake[0], drain, sizeof(drain)) > 0) {}
        if (fds[lifeline].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            const ssize_t n = ::read(STDIN_FILENO, drain, sizeof(drain));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) endAll(pid);
        }
        for (size_t k = 0; k < listeners.size(); ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            const int client = ::accept4(listeners[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (g_open.load() >= kMaxConnections) {
                ::close(client);
                continue;
            }
            ++g_open;
            std::thread(serve, client, listeners[k].tunnel).detach();
        }
    }
}
