// Serves the benchmark's POP3 sessions on 127.0.0.1 until killed; prints the port first.

#include "loopbackserver.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

int main() {
    // Blocked before the server thread starts, so only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    benchsupport::LoopbackPOPServer server;
    std::printf("%s\n", server.HostPort().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig); // then the destructor stops the server thread
    return 0;
}
