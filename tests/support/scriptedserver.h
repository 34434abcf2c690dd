#pragma once

// A one-connection loopback server that plays a script and records what the client sent.
//
// The first entry of the script is sent on accept (the greeting); before each further entry the
// server reads one line from the client. After the script it keeps reading the client's lines
// until the client closes. Entries:
//   "text"        sent with CR LF (or LF only with Options::LfOnly)
//   "<raw>bytes"  sent exactly as given
//   "<close>"     the server closes the connection
//   "<reset>"     the server resets the connection (RST)
//   "<silent>"    the server stops answering and waits for the client to go
//   "<drip>bytes" the bytes one at a time, Options::DripMs apart, over and over, until the
//                 client goes; a server that is never silent for long and never done
//   "<endless>text" text with its line end, over and over as fast as the client takes it,
//                 until the client goes
// Both of the last two end the session, at the latest after Options::WaitMs.
// An entry that starts with "<now>" is played without reading a client line first.
// Every wait of the server is bounded, so a faulty client cannot hang a test.

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedServer {
public:
    struct Options {
        bool OneByte = false;   // each byte its own send, with a short pause
        bool LfOnly = false;    // lines end with LF alone
        int WaitMs = 15000;     // bound of every wait of the server
        int DripMs = 1000;      // pause between the bytes of "<drip>"
        int Family = AF_INET;   // AF_INET6 listens on ::1 alone
        std::uint16_t Port = 0; // 0: one the system picks
    };

    explicit ScriptedServer(std::vector<std::string> script)
        : ScriptedServer(std::move(script), {}) {}
    ScriptedServer(std::vector<std::string> script, Options options)
        : FScript(std::move(script)), FOptions(options) {
        FPort = FOptions.Port;
        FListen = testsupport::ListenOn(FOptions.Family, 4, FPort);
        FThread = std::thread([this] { Run(); });
    }

    ~ScriptedServer() {
        Join();
        ::close(FListen);
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const { return FPort; }
    std::string HostPort() const {
        return (FOptions.Family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(FPort);
    }

    // What the client sent, one entry per line with its line end; waits for the session to end.
    const std::vector<std::string>& Transcript() {
        Join();
        return FTranscript;
    }

private:
    void Join() {
        if (FThread.joinable())
            FThread.join();
    }

    bool WaitFor(int fd, short events) {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, FOptions.WaitMs) > 0;
    }

    // One line from the client, or false when it closed (a partial line is recorded too).
    bool ReadClientLine(int fd) {
        std::string line;
        for (;;) {
            if (!WaitFor(fd, POLLIN))
                return false;
            char c;
            const ssize_t n = ::recv(fd, &c, 1, 0);
            if (n <= 0) {
                if (!line.empty())
                    FTranscript.push_back(line);
                return false;
            }
            line += c;
            if (c == '\n') {
                FTranscript.push_back(line);
                return true;
            }
        }
    }

    void SendAll(int fd, const std::string& data) {
        if (FOptions.OneByte) {
            for (char c : data) {
                if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            return;
        }
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // Waits WaitMs; true as soon as the client has closed its end. Data the client sends
    // meanwhile is left unread and does not end the wait.
    static bool ClientGone(int fd, int waitMs) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, waitMs) > 0;
    }

    void Drip(int fd, const std::string& bytes) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(FOptions.WaitMs);
        for (std::size_t i = 0; !bytes.empty() && std::chrono::steady_clock::now() < end; ++i) {
            if (::send(fd, &bytes[i % bytes.size()], 1, MSG_NOSIGNAL) != 1 ||
                ClientGone(fd, FOptions.DripMs))
                return;
        }
    }

    void Endless(int fd, const std::string& line) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(FOptions.WaitMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, FOptions.WaitMs) <= 0 || (p.revents & (POLLHUP | POLLERR)) != 0 ||
                ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0)
                return;
        }
    }

    // Returns false when the entry ended the session.
    bool Play(int& fd, const std::string& entry) {
        if (entry == "<close>") {
            ::close(fd);
            fd = -1;
            return false;
        }
        if (entry == "<reset>") {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(fd);
            fd = -1;
            return false;
        }
        if (entry == "<silent>") {
            // Wait for the client to give up; what it sends meanwhile is still recorded.
            while (ReadClientLine(fd)) {
            }
            return false;
        }
        if (entry.rfind("<drip>", 0) == 0) {
            Drip(fd, entry.substr(6));
            return false;
        }
        if (entry.rfind("<endless>", 0) == 0) {
            Endless(fd, entry.substr(9) + (FOptions.LfOnly ? "\n" : "\r\n"));
            return false;
        }
        if (entry.rfind("<raw>", 0) == 0)
            SendAll(fd, entry.substr(5));
        else
            SendAll(fd, entry + (FOptions.LfOnly ? "\n" : "\r\n"));
        return true;
    }

    void Run() {
        if (!WaitFor(FListen, POLLIN))
            return;
        int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool open = true;
        for (std::size_t i = 0; i < FScript.size() && open; ++i) {
            std::string entry = FScript[i];
            const bool now = entry.rfind("<now>", 0) == 0;
            if (now)
                entry.erase(0, 5);
            if (i > 0 && !now && entry != "<silent>" && !ReadClientLine(fd)) {
                open = false;
                break;
            }
            open = Play(fd, entry);
        }
        if (open) {
            while (ReadClientLine(fd)) {
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    std::vector<std::string> FScript;
    Options FOptions;
    int FListen = -1;
    std::uint16_t FPort = 0;
    std::thread FThread;
    std::vector<std::string> FTranscript;
};

} // namespace testsupport
