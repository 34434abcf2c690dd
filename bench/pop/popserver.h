#pragma once

// The POP3 side of the benchmarks' loopback server: greeting, USER/PASS accepted, "+OK 3 1234"
// for STAT and a QUIT reply.

#include "common/loopbackserver.h"

#include <cstddef>

namespace benchsupport {

inline void POPSession(int fd) {
    static const char* const replies[] = {"+OK\r\n", "+OK Logged in.\r\n", "+OK 3 1234\r\n",
                                          "+OK Logging out.\r\n"};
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
}

// Serves the POP3 sessions until destroyed.
class LoopbackPOPServer : public LoopbackServer {
public:
    LoopbackPOPServer() : LoopbackServer(POPSession) {}
};

} // namespace benchsupport
