#pragma once

// A one-connection loopback server like ScriptedServer that can switch to TLS, for the tests of
// the TLS client side. It records every line the client sent, before and inside TLS.
//
// Each entry of the script is played in turn; before a text entry the server reads one client
// line, except for the first entry and for entries that start with "<now>". Entries:
//   "text"          sent with CR LF
//   "<raw>bytes"    sent exactly as given, in one write (one TLS record once TLS runs)
//   "<bytewise>text" text + CR LF, each byte in a TLS record of its own
//   "<skip>"        reads one client line and sends nothing
//   "<tls>"         the TLS handshake as server, at once (no line read first)
//   "<hello-close>" reads the client's first TLS record (its ClientHello) and closes
//   "<close>"       ends the session: close_notify once TLS runs, then the connection closes
//   "<drop>"        closes the connection without close_notify
//   "<reset>"       resets the connection (RST)
//   "<silent>"      sends nothing more and waits for the client to go
// Every wait is bounded, so a faulty client cannot hang a test.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TlsScriptedServer {
public:
    struct Options {
        std::string CertFile; // server certificate (chain) and key for "<tls>"
        std::string KeyFile;
        int WaitMs = 15000;
        int Family = AF_INET; // AF_INET6 listens on ::1 alone
    };

    TlsScriptedServer(std::vector<std::string> script, Options options)
        : FScript(std::move(script)), FOptions(std::move(options)) {
        FListen = testsupport::ListenOn(FOptions.Family, 4, FPort);
        FThread = std::thread([this] { Run(); });
    }

    ~TlsScriptedServer() {
        Join();
        ::close(FListen);
    }

    TlsScriptedServer(const TlsScriptedServer&) = delete;
    TlsScriptedServer& operator=(const TlsScriptedServer&) = delete;

    std::uint16_t Port() const { return FPort; }
    std::string HostPort(const std::string& host = "127.0.0.1") const {
        return host + ":" + std::to_string(FPort);
    }

    // What the client sent, one entry per line with its line end; waits for the session to end.
    const std::vector<std::string>& Transcript() {
        Join();
        return FTranscript;
    }
    // Whether the handshake completed, and the server's reason when it did not.
    // The name the client sent as SNI, empty for none; waits for the session to end.
    std::string ServerName() {
        Join();
        return FServerName;
    }

    bool HandshakeDone() {
        Join();
        return FHandshakeDone;
    }
    const std::string& HandshakeError() {
        Join();
        return FHandshakeError;
    }
    // Whether "<hello-close>" saw a TLS ClientHello.
    bool HelloSeen() {
        Join();
        return FHelloSeen;
    }
    // Whether the client ended its TLS session with close_notify.
    bool ClientClosedTls() {
        Join();
        return FClientClosedTls;
    }

private:
    void Join() {
        if (FThread.joinable())
            FThread.join();
    }

    bool WaitFor(short events) {
        pollfd p{FFd, events, 0};
        return ::poll(&p, 1, FOptions.WaitMs) > 0;
    }

    // One byte from the client, plain or through TLS; false when it closed or failed.
    bool ReadByte(char& c) {
        if (FSsl != nullptr)
            return SSL_read(FSsl, &c, 1) == 1;
        return WaitFor(POLLIN) && ::recv(FFd, &c, 1, 0) == 1;
    }

    bool ReadClientLine() {
        std::string line;
        char c;
        while (ReadByte(c)) {
            line += c;
            if (c == '\n') {
                FTranscript.push_back(line);
                return true;
            }
        }
        if (!line.empty())
            FTranscript.push_back(line);
        return false;
    }

    bool ReadExactly(unsigned char* out, std::size_t n) {
        for (std::size_t got = 0; got < n;) {
            if (!WaitFor(POLLIN))
                return false;
            const ssize_t r = ::recv(FFd, out + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    void Send(const std::string& data) {
        if (FSsl != nullptr) {
            if (!data.empty())
                SSL_write(FSsl, data.data(), static_cast<int>(data.size()));
            return;
        }
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(FFd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    bool Handshake() {
        FCtx = SSL_CTX_new(TLS_server_method());
        if (FCtx == nullptr ||
            SSL_CTX_use_certificate_chain_file(FCtx, FOptions.CertFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(FCtx, FOptions.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            FHandshakeError = "cannot load the server certificate";
            return false;
        }
        FSsl = SSL_new(FCtx);
        SSL_set_fd(FSsl, FFd);
        ERR_clear_error();
        if (SSL_accept(FSsl) != 1) {
            char text[256] = "no reason";
            if (const unsigned long e = ERR_get_error())
                ERR_error_string_n(e, text, sizeof text);
            FHandshakeError = text;
            SSL_free(FSsl);
            FSsl = nullptr;
            return false;
        }
        FHandshakeDone = true;
        if (const char* sni = SSL_get_servername(FSsl, TLSEXT_NAMETYPE_host_name))
            FServerName = sni;
        return true;
    }

    // Returns false when the entry ended the session.
    bool Play(const std::string& entry) {
        if (entry == "<close>")
            return false;
        if (entry == "<drop>" || entry == "<reset>") {
            if (entry == "<reset>") {
                linger l{1, 0};
                ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            ::close(FFd);
            FFd = -1;
            SSL_free(FSsl);
            FSsl = nullptr;
            return false;
        }
        if (entry == "<silent>") {
            while (ReadClientLine()) {
            }
            return false;
        }
        if (entry == "<skip>")
            return ReadClientLine();
        if (entry == "<tls>")
            return Handshake();
        if (entry == "<hello-close>") {
            // A record header: type 22 (handshake), version, length; then the body, whose
            // first byte is the handshake type, 1 for ClientHello.
            unsigned char header[5];
            if (ReadExactly(header, sizeof header) && header[0] == 22) {
                std::vector<unsigned char> body((header[3] << 8) | header[4]);
                FHelloSeen = !body.empty() && ReadExactly(body.data(), body.size()) && body[0] == 1;
            }
            return false;
        }
        if (entry.rfind("<raw>", 0) == 0) {
            Send(entry.substr(5));
        } else if (entry.rfind("<bytewise>", 0) == 0) {
            for (char c : entry.substr(10) + "\r\n")
                Send(std::string(1, c));
        } else {
            Send(entry + "\r\n");
        }
        return true;
    }

    void Run() {
        // A write of OpenSSL to a closed connection would raise SIGPIPE in this thread.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        pollfd p{FListen, POLLIN, 0};
        if (::poll(&p, 1, FOptions.WaitMs) <= 0)
            return;
        FFd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (FFd < 0)
            return;
        int one = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Bounds the blocking reads and writes of OpenSSL too.
        timeval tv{FOptions.WaitMs / 1000, (FOptions.WaitMs % 1000) * 1000};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        bool open = true;
        for (std::size_t i = 0; i < FScript.size() && open; ++i) {
            std::string entry = FScript[i];
            const bool now = entry.rfind("<now>", 0) == 0;
            if (now)
                entry.erase(0, 5);
            const bool control = !entry.empty() && entry[0] == '<' &&
                                 entry.rfind("<raw>", 0) != 0 && entry.rfind("<bytewise>", 0) != 0;
            if (i > 0 && !now && !control && !ReadClientLine()) {
                open = false;
                break;
            }
            open = Play(entry);
        }
        if (open) {
            while (ReadClientLine()) {
            }
        }
        if (FSsl != nullptr) {
            FClientClosedTls = (SSL_get_shutdown(FSsl) & SSL_RECEIVED_SHUTDOWN) != 0;
            SSL_shutdown(FSsl);
            SSL_free(FSsl);
        }
        SSL_CTX_free(FCtx);
        if (FFd >= 0)
            ::close(FFd);
    }

    std::vector<std::string> FScript;
    Options FOptions;
    int FListen = -1;
    int FFd = -1;
    std::uint16_t FPort = 0;
    std::thread FThread;
    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
    std::vector<std::string> FTranscript;
    bool FHandshakeDone = false;
    std::string FServerName;
    bool FHelloSeen = false;
    bool FClientClosedTls = false;
    std::string FHandshakeError;
};

} // namespace testsupport
