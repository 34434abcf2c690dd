#pragma once

// A private Dovecot POP3 (or IMAP) server for tests, on 127.0.0.1 and a free port, driven
// through dovecot-fixture.sh; started by the constructor, stopped (and its folder removed) by the
// destructor.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

class DovecotServer {
public:
    // Users as name and password. Throws std::runtime_error (with the server's log) on failure.
    explicit DovecotServer(const std::vector<std::pair<std::string, std::string>>& users);
    // With TLS required: Port() takes STLS (nothing is accepted before it), TlsPort() speaks
    // TLS from the first byte. Cert may hold the chain; Key is unencrypted PEM.
    struct TlsFiles {
        std::string Cert;
        std::string Key;
    };
    DovecotServer(const std::vector<std::pair<std::string, std::string>>& users,
                  const TlsFiles& tls);
    // IMAP in place of POP3: Port() takes STARTTLS when Tls is given (a login from 127.0.0.1
    // passes without it too), TlsPort() speaks TLS from the first byte.
    // Proxied: Port() expects a PROXY protocol header first (from a relay of the test, which
    // can name a source address other than loopback).
    enum class TProtocol { POP3, IMAP };
    DovecotServer(const std::vector<std::pair<std::string, std::string>>& users,
                  const TlsFiles* tls, TProtocol protocol, bool proxied = false);
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    std::uint16_t Port() const { return FPort; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
    std::uint16_t TlsPort() const { return FTlsPort; }
    std::string TlsHostPort() const { return "127.0.0.1:" + std::to_string(FTlsPort); }
    const std::string& Dir() const { return FDir; }

    // Delivers a message (lines are sent with CR LF) and returns its size as POP3 counts it.
    std::int64_t AddMessage(const std::string& user, std::string_view text);
    // Sets the seen flag of one message that does not have it yet, as a mail reader would.
    void MarkSeen(const std::string& user);

    // The fixture script; runs it with the arguments and returns its standard output.
    static std::string Run(const std::vector<std::string>& args);

private:
    void Start(const std::vector<std::pair<std::string, std::string>>& users, const TlsFiles* tls,
               TProtocol protocol = TProtocol::POP3, bool proxied = false);

    std::string FDir;
    std::uint16_t FPort = 0;
    std::uint16_t FTlsPort = 0;
};

} // namespace testsupport
