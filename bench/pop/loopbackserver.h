#pragma once

// A loopback POP3 server for the benchmarks: answers any number of sequential sessions with
// greeting, USER/PASS accepted, "+OK 3 1234" for STAT and a QUIT reply, until destroyed.

#include "support/loopback.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace benchsupport {

// Serves any number of sequential sessions until stopped.
class LoopbackPOPServer {
public:
    LoopbackPOPServer() {
        FListen = testsupport::ListenOnLoopback(64, FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~LoopbackPOPServer() {
        FStop = true;
        FThread.join();
        ::close(FListen);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }

private:
    static void Send(int fd, const char* text) {
        ::send(fd, text, std::char_traits<char>::length(text), MSG_NOSIGNAL);
    }

    static void Session(int fd) {
        static const char* const replies[] = {"+OK\r\n", "+OK Logged in.\r\n", "+OK 3 1234\r\n",
                                              "+OK Logging out.\r\n"};
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Send(fd, "+OK POP3 ready.\r\n");
        std::size_t answered = 0;
        char buf[512];
        while (answered < 4) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n && answered < 4; ++i)
                if (buf[i] == '\n')
                    Send(fd, replies[answered++]);
        }
        // Wait for the client's close, so it never sees a reset.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }

    void Run() {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                Session(fd);
        }
    }

    int FListen = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace benchsupport
