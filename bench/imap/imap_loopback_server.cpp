// A loopback IMAP server for the benchmark: serves any number of sequential sessions until
// killed (greeting with capabilities, CAPABILITY, AUTHENTICATE PLAIN with or without an initial
// response, LOGIN, STATUS with 1 unseen of 3 messages, LOGOUT); prints "127.0.0.1:PORT" first.

#include "support/loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Sent before login, in the greeting and on CAPABILITY. SASL-IR tells the client that it may put
// its first response on the AUTHENTICATE line.
const char Capabilities[] = "IMAP4rev1 SASL-IR AUTH=PLAIN IDLE";

// MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that would
// end the process; the next ReadLine then notices the loss.
void Send(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// One client line without its line end; false when the client is gone.
bool ReadLine(int fd, std::string& buffer, std::string& line) {
    for (;;) {
        // The buffer is searched before the socket is polled, so commands that arrived together
        // are served without waiting. From "a1 LOGOUT\r\na2 ST" the line is "a1 LOGOUT", and "a2
        // ST" stays for the next call.
        const std::size_t lf = buffer.find('\n');
        if (lf != std::string::npos) {
            line = buffer.substr(0, lf);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            buffer.erase(0, lf + 1);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        // A client silent for ten seconds counts as gone.
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Returns the space-separated word at the zero-based index in upper case, or an empty string when
// there are too few. For "a1 login ann" index 1 gives "LOGIN" and index 3 gives nothing.
std::string Word(const std::string& line, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        start = line.find(' ', start);
        if (start == std::string::npos)
            return {};
        ++start;
    }
    std::string w = line.substr(start, line.find(' ', start) - start);
    for (char& c : w)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
}

void Session(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Send(fd, std::string("* OK [CAPABILITY ") + Capabilities + "] ready\r\n");
    std::string buffer, line;
    while (ReadLine(fd, buffer, line)) {
        const std::string tag = line.substr(0, line.find(' '));
        const std::string command = Word(line, 1);
        if (command == "CAPABILITY") {
            Send(fd, std::string("* CAPABILITY ") + Capabilities + "\r\n" + tag + " OK done\r\n");
        } else if (command == "AUTHENTICATE") {
            // Words 0 to 2 are tag, command and mechanism, so word 3 is the initial response.
            // Without it the client waits for the "+" line before sending one; reading that
            // overwrites the line, but the tag was already copied.
            if (Word(line, 3).empty()) {
                Send(fd, "+ \r\n");
                if (!ReadLine(fd, buffer, line))
                    break;
            }
            Send(fd, tag + " OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n");
        } else if (command == "LOGIN") {
            Send(fd, tag + " OK Logged in\r\n");
        } else if (command == "STATUS") {
            // The answer is the same for whatever mailbox is named. UIDNEXT 4 fits three messages
            // with UIDs 1 to 3.
            Send(fd, "* STATUS INBOX (MESSAGES 3 UNSEEN 1 UIDNEXT 4 UIDVALIDITY 1)\r\n" + tag +
                         " OK Status completed\r\n");
        } else if (command == "LOGOUT") {
            // IMAP wants the untagged BYE before the tagged OK.
            Send(fd, "* BYE Logging out\r\n" + tag + " OK Logout completed\r\n");
            break;
        } else {
            Send(fd, tag + " BAD unknown command\r\n");
        }
    }
    // Wait for the client's close, so it never sees a reset.
    char rest[512];
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
    ::close(fd);
}

} // namespace

int main() {
    // Blocked before the server thread starts, so only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Threads inherit the signal mask of the thread that creates them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::uint16_t port = 0;
    const int listener = testsupport::ListenOnLoopback(64, port);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // The short timeout lets the loop see the stop flag within about 50 ms when no client
            // comes.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                Session(fd);
        }
    });
    std::printf("127.0.0.1:%u\n", port);
    // Output to a pipe is buffered, so without the flush a script waiting for the address would
    // not get it.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    stop = true;
    // The thread uses the listener and the flag by reference, so it must end before the socket is
    // closed and main returns. A running session is finished first.
    server.join();
    ::close(listener);
    return 0;
}
