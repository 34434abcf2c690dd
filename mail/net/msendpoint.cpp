/*
 * Takes apart and normalizes the texts that name a server and its pinned certificate. It works on
 * the text alone, with no lookup and no shared state. SplitServerText leaves the brackets on an
 * IPv6 host, so its Host goes through UnbracketHost before it is resolved.
 */
#include "net/msendpoint.h"

#include "core/msstrutils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

namespace ms {

TmsServerText SplitServerText(std::string_view Text, std::int16_t DefaultPort) {
    const auto port = [DefaultPort](std::string_view Digits) {
        const auto n = TryStrToInt(Digits);
        // 70000 becomes 4464. A port above 32767 is stored negative, 40000 as -25536, and a cast
        // to uint16_t gives it back.
        return n ? static_cast<std::int16_t>(static_cast<std::uint16_t>(*n)) : DefaultPort;
    };
    const std::size_t close = Text.find(']');
    if (!Text.empty() && Text[0] == '[' && close != std::string_view::npos &&
        (close + 1 == Text.size() || Text[close + 1] == ':')) {
        TmsServerText t{std::string(Text.substr(0, close + 1)), std::nullopt};
        if (close + 1 < Text.size())
            t.Port = port(Text.substr(close + 2));
        return t;
    }
    in6_addr v6{};
    const std::size_t colon = Text.find(':');
    // Without this test the bare address 2001:db8::1 would be split at its first colon into the
    // host "2001" and a port.
    if (colon != std::string_view::npos &&
        ::inet_pton(AF_INET6, std::string(Text).c_str(), &v6) != 1)
        return {std::string(Text.substr(0, colon)), port(Text.substr(colon + 1))};
    // A plain name, or an IPv6 address without brackets: it has no port of its own.
    return {std::string(Text), std::nullopt};
}

std::string UnbracketHost(std::string_view Host) {
    // The size is tested first because front() and back() need a non-empty text.
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
        return std::string(Host.substr(1, Host.size() - 2));
    return std::string(Host);
}

std::optional<std::string> NormalizeFingerprint(const std::string& Text) {
    const std::string prefix = FingerprintPrefix;
    if (Text.size() < prefix.size())
        return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(Text[i])) != prefix[i])
            return std::nullopt;
    // The digits alone, or in pairs parted by colons as certificate tools print them.
    std::string digits;
    const std::string rest = Text.substr(prefix.size());
    const bool paired = rest.find(':') != std::string::npos;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(rest[i]);
        // One colon anywhere selects the paired form, where indexes 2, 5, 8 and so on must be
        // colons: "ab:cdef" fails at index 5.
        if (paired && i % 3 == 2) {
            if (c != ':')
                return std::nullopt;
            continue;
        }
        if (!std::isxdigit(c))
            return std::nullopt;
        digits += static_cast<char>(std::tolower(c));
    }
    // 32 pairs and 31 colons make 95 characters; the length test refuses a trailing colon, which
    // the digit count alone would miss.
    if (digits.size() != 64 || (paired && rest.size() != 32 * 3 - 1))
        return std::nullopt;
    return prefix + digits;
}

} // namespace ms
