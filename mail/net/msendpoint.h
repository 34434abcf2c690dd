#pragma once

// The server's end of a connection as a client names it: the protocols' ports, the security
// that moves them, the host text and the pinned certificate. Nothing here needs Qt, so a program
// can work these out before it has loaded the rest of the library.

#include "net/msnetexport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ms {

// How a client protects its connection: not at all (the default), TLS from the first byte, or
// TLS after a protocol command of the derived client (STLS for POP3).
enum class TmsSecurity : std::int32_t { None = 0, SslTls = 1, StartTls = 2 };

// A protocol's well-known ports.
struct TmsWellKnownPorts {
    // Plain, or upgraded in place (STLS, STARTTLS).
    std::int16_t Plain;
    // TLS from the first byte.
    std::int16_t Tls;
    // The port a client of the protocol takes by default with Security.
    constexpr std::int16_t For(TmsSecurity Security) const {
        return Security == TmsSecurity::SslTls ? Tls : Plain;
    }
};
// POP3's: 110 and 995.
constexpr TmsWellKnownPorts POP3Ports{110, 995};
// IMAP's: 143 and 993.
constexpr TmsWellKnownPorts IMAPPorts{143, 993};

// A server text taken apart: the host as written (an IPv6 address keeps its brackets) and the
// port, when the text names one.
struct TmsServerText {
    // The host part as written.
    std::string Host;
    // The port the text names, if it names one.
    std::optional<std::int16_t> Port;
};

// "name:port" and "[v6address]:port" name a port; a port that is no number stands for
// DefaultPort, and of a number only the low 16 bits count. A plain name, a bracketed or a bare
// IPv6 address name none.
MSNET_EXPORT TmsServerText SplitServerText(std::string_view Text, std::int16_t DefaultPort);

// Host without the brackets of an IPv6 address: what is resolved and what TLS verifies.
MSNET_EXPORT std::string UnbracketHost(std::string_view Host);

// "sha256:HEX" in its one form ("sha256:" and 64 lower-case digits); the prefix and the digits
// may come in either case, the digits alone or in pairs parted by colons. Nothing when Text is
// not such a fingerprint.
MSNET_EXPORT std::optional<std::string> NormalizeFingerprint(const std::string& Text);

// The prefix of a certificate fingerprint in that form.
constexpr const char* FingerprintPrefix = "sha256:";

} // namespace ms
