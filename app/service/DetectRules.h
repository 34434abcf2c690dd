// The rules of Detect, as pure functions: the ports of each protocol, the order of the attempts,
// and the host and server texts around them.
#pragma once

#include "net/mssocket.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The ports of a protocol: TLS from the first byte, and the plain port where STARTTLS is asked.
struct TSecurePorts {
    std::uint16_t Tls = 995;
    std::uint16_t Plain = 110;
    bool operator==(const TSecurePorts&) const = default;
};

// POP3's ports; POSTWATCH_DETECT_PORTS ("tls:plain") replaces them for Detect only, so that a
// test server on free ports can be found.
TSecurePorts Pop3Ports();
// 993 with TLS from the first byte, 143 with STARTTLS.
TSecurePorts ImapPorts();
TSecurePorts DetectPortsFromEnvironment(const TSecurePorts& Default);

// One attempt of Detect.
struct TDetectAttempt {
    ms::TmsSecurity Security = ms::TmsSecurity::SslTls;
    std::uint16_t Port = 0;
    bool operator==(const TDetectAttempt&) const = default;
};

// What Detect tries, in order: TLS from the first byte on the TLS port, then STARTTLS on the
// plain port, both first on a Typed port that is neither of them. None is never among them.
std::vector<TDetectAttempt> DetectionOrder(const TSecurePorts& Ports,
                                           std::optional<std::uint16_t> Typed = {});

// The host of "host", "host:port" or "[address]:port".
std::string HostOf(const std::string& Server);
// True for localhost (and names under .localhost), 127.0.0.0/8 and ::1; names are not resolved.
bool IsLoopbackHost(const std::string& Server);
// The server text for an attempt that worked: the host alone when the port is the one the
// security implies for the protocol (Defaults), else host:port.
std::string ServerFor(const std::string& Host, const TDetectAttempt& Attempt,
                      const TSecurePorts& Defaults);
// "None", "SSL/TLS", "STARTTLS", as the dialogs name them.
const char* SecurityName(ms::TmsSecurity Security);
