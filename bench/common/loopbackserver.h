#pragma once

// A loopback server for the benchmarks: serves any number of sequential sessions, one at a time,
// with the protocol session given, until destroyed. ServeUntilSignalled makes a process of it.

#include "support/loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace benchsupport {

inline void Send(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

class LoopbackServer {
public:
    // Session plays one client's session on the connected socket.
    explicit LoopbackServer(std::function<void(int)> Session) : FSession(std::move(Session)) {
        FListen = testsupport::ListenOnLoopback(64, FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~LoopbackServer() {
        FStop = true;
        FThread.join();
        ::close(FListen);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }

private:
    void Run() {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            FSession(fd);
            // Wait for the client's close, so it never sees a reset.
            char rest[512];
            while (::recv(fd, rest, sizeof rest, 0) > 0) {
            }
            ::close(fd);
        }
    }

    std::function<void(int)> FSession;
    int FListen = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Serves Session on 127.0.0.1 until SIGTERM or SIGINT; prints "127.0.0.1:PORT" first.
inline int ServeUntilSignalled(std::function<void(int)> Session) {
    // Blocked before the server thread starts, so only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    LoopbackServer server(std::move(Session));
    std::printf("%s\n", server.HostPort().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig); // then the destructor stops the server thread
    return 0;
}

} // namespace benchsupport
