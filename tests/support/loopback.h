#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace testsupport {

// A listening TCP socket on the loopback address of Family (AF_INET: 127.0.0.1, AF_INET6: ::1
// alone) at Port, or at a port the system picks when Port is 0; the servers of the tests and
// benchmarks accept on it. Returns the descriptor and sets Port.
inline int ListenOn(int Family, int Backlog, std::uint16_t& Port) {
    const int fd = ::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_storage s{};
    socklen_t len = 0;
    if (Family == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(Port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(Port);
        len = sizeof *a;
    }
    auto* sa = reinterpret_cast<sockaddr*>(&s);
    if (::bind(fd, sa, len) < 0 || ::listen(fd, Backlog) < 0 || ::getsockname(fd, sa, &len) < 0) {
        ::close(fd);
        throw std::runtime_error(Family == AF_INET6 ? "bind/listen on ::1"
                                                    : "bind/listen on 127.0.0.1");
    }
    Port = ntohs(Family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    return fd;
}

// A listening TCP socket on 127.0.0.1 with a port the system picks.
inline int ListenOnLoopback(int Backlog, std::uint16_t& Port) {
    Port = 0;
    return ListenOn(AF_INET, Backlog, Port);
}

// A listener whose backlog is full drops further SYNs, so a connect to it never completes: a
// black hole on loopback.
class FullListener {
public:
    explicit FullListener(int Family = AF_INET, std::uint16_t Port = 0) : FPort(Port) {
        FListener = ListenOn(Family, 0, FPort);
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&s), &len);
        for (int i = 0; i < 4; ++i) {
            const int f = ::socket(Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // Non-blocking: the connection is still in progress when this returns.
            (void)::connect(f, reinterpret_cast<sockaddr*>(&s), len);
            FFillers.push_back(f);
        }
    }
    ~FullListener() {
        for (int f : FFillers)
            ::close(f);
        ::close(FListener);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    std::uint16_t Port() const { return FPort; }

private:
    int FListener = -1;
    std::uint16_t FPort = 0;
    std::vector<int> FFillers;
};

// Whether a client has connected to the listening socket ListenFd (and since gone, perhaps):
// takes the connection, without waiting, and closes it.
inline bool TookConnection(int ListenFd) {
    pollfd p{ListenFd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1)
        return false;
    const int fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace testsupport
