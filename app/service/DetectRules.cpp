/*
 * Turns a protocol's port pair into an ordered list of connection attempts, and an attempt back
 * into the server text to keep. The pair comes from the library's constants or, through
 * DetectPortsFromEnvironment, from an override. HostOf takes the host out of what the user
 * entered, also for IsLoopbackHost; ServerFor puts a port back on in a form HostOf can split
 * again. Nothing is kept between calls.
 */
#include "service/DetectRules.h"

#include "core/msstrutils.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace {

TSecurePorts PortsOf(const ms::TmsWellKnownPorts& Ports) {
    return {static_cast<std::uint16_t>(Ports.Tls), static_cast<std::uint16_t>(Ports.Plain)};
}

} // namespace

TSecurePorts Pop3Ports() {
    return PortsOf(ms::POP3Ports);
}

TSecurePorts ImapPorts() {
    return PortsOf(ms::IMAPPorts);
}

// The override counts as a whole or not at all: "1995:1110" gives {1995, 1110}, while "1995" or
// "0:1110" gives Default, so a bad half is never mixed with a standard port.
TSecurePorts DetectPortsFromEnvironment(const TSecurePorts& Default) {
    const char* text = std::getenv("POSTWATCH_DETECT_PORTS");
    if (text == nullptr)
        return Default;
    const std::string value(text);
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos)
        return Default;
    const auto port = [](std::string_view s) -> std::optional<std::uint16_t> {
        const std::optional<std::int32_t> n = ms::TryStrToInt(s);
        // Checked before the cast, since 65536 would wrap to 0 in 16 bits.
        if (!n || *n < 1 || *n > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(*n);
    };
    const auto tls = port(std::string_view(value).substr(0, colon));
    const auto plain = port(std::string_view(value).substr(colon + 1));
    if (!tls || !plain)
        return Default;
    return {*tls, *plain};
}

// With 995 and 110, a Typed 2995 gives SslTls 2995, StartTls 2995, SslTls 995, StartTls 110. A
// Typed 110 adds nothing, so the result has two entries or four.
std::vector<TDetectAttempt> DetectionOrder(const TSecurePorts& Ports,
                                           std::optional<std::uint16_t> Typed) {
    std::vector<TDetectAttempt> order;
    // A port the user typed is where the server most likely is; a standard one keeps its place.
    if (Typed && *Typed != Ports.Tls && *Typed != Ports.Plain)
        order = {{ms::TmsSecurity::SslTls, *Typed}, {ms::TmsSecurity::StartTls, *Typed}};
    order.push_back({ms::TmsSecurity::SslTls, Ports.Tls});
    order.push_back({ms::TmsSecurity::StartTls, Ports.Plain});
    return order;
}

std::string HostOf(const std::string& Server) {
    if (!Server.empty() && Server.front() == '[') {
        // "[::1]:995" has its bracket at 4, so three characters from 1 on give "::1". Without a
        // closing bracket the rest of the text is taken.
        const std::size_t end = Server.find(']');
        return end == std::string::npos ? Server.substr(1) : Server.substr(1, end - 1);
    }
    const std::size_t colon = Server.find(':');
    // More than one colon is a bare IPv6 address.
    if (colon == std::string::npos || Server.find(':', colon + 1) != std::string::npos)
        return Server;
    return Server.substr(0, colon);
}

bool IsLoopbackHost(const std::string& Server) {
    // The inner Trim lets HostOf see a leading '['; inet_pton below needs the address without
    // brackets.
    std::string host = ms::LowerCase(ms::Trim(HostOf(ms::Trim(Server))));
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    // A size above 10 asks for a label before ".localhost" and keeps the subtraction from wrapping
    // on short names.
    if (host == "localhost" ||
        (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

std::string ServerFor(const std::string& Host, const TDetectAttempt& Attempt,
                      const TSecurePorts& Defaults) {
    const std::uint16_t implied =
        Attempt.Security == ms::TmsSecurity::SslTls ? Defaults.Tls : Defaults.Plain;
    if (Attempt.Port == implied)
        return Host;
    // An IPv6 host needs brackets, or its port would read as one more group: "::1" with 1995
    // becomes "[::1]:1995".
    const bool v6 = Host.find(':') != std::string::npos;
    return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Attempt.Port);
}

const char* SecurityName(ms::TmsSecurity Security) {
    switch (Security) {
    case ms::TmsSecurity::SslTls:
        return "SSL/TLS";
    case ms::TmsSecurity::StartTls:
        return "STARTTLS";
    case ms::TmsSecurity::None:
        break;
    }
    return "None";
}
