// The pure parts of account discovery: what a mail server found for an address looks like,
// the configuration files mail readers publish, and the order of DNS SRV records.
#pragma once

#include "checker/mscheck.h"
#include "discover/msdiscoverexport.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ms {

// Where a server was learnt from.
enum class TmsDiscoverySource : std::int32_t {
    ConfigFile, // https://autoconfig.DOMAIN/mail/config-v1.1.xml
    WellKnown,  // https://DOMAIN/.well-known/autoconfig/mail/config-v1.1.xml
    Srv,        // the domain's SRV records
    MxProvider, // the configuration file of the domain that hosts the domain's MX
    Database,   // the public database of provider settings (only when turned on)
    Guess,      // imap.DOMAIN, pop.DOMAIN, pop3.DOMAIN, mail.DOMAIN
};

// How the user signs in, as a configuration file says.
enum class TmsDiscoveryAuth : std::int32_t { Password, OAuth2, Other };

// One incoming server offered for an address.
struct MSDISCOVER_EXPORT TmsFoundServer {
    // What the dialogs and mailsetup show of it; compared field by field.
    TmsMailProtocol Protocol = TmsMailProtocol::Imap;
    std::string Host;
    std::uint16_t Port = 0;
    TmsSecurity Security = TmsSecurity::SslTls;
    std::string UserName;
    TmsDiscoveryAuth Auth = TmsDiscoveryAuth::Password;
    TmsDiscoverySource Source = TmsDiscoverySource::Guess;
    bool operator==(const TmsFoundServer&) const = default;
};

// "imap", "pop3"; "SSL/TLS", "STARTTLS"; "password", "oauth2", "other"; "config-file",
// "well-known", "srv", "mx-provider", "database", "guess".
MSDISCOVER_EXPORT const char* ProtocolName(TmsMailProtocol Protocol);
MSDISCOVER_EXPORT const char* DiscoverySecurityName(TmsSecurity Security);
MSDISCOVER_EXPORT const char* AuthName(TmsDiscoveryAuth Auth);
MSDISCOVER_EXPORT const char* SourceName(TmsDiscoverySource Source);

// The two halves of an address: the local part as given, the domain in lower case without a
// final ".".
struct TmsAddressParts {
    // "jo" and "example.org" of jo@example.org.
    std::string Local;
    std::string Domain;
};

// The local part and the domain of "local@domain" (the last "@" splits); nullopt when either
// is empty or the domain is no plausible host name (letters, digits, "-" and "." only, no empty
// label), so that nothing odd is ever put into a URL or a DNS name.
MSDISCOVER_EXPORT std::optional<TmsAddressParts> SplitAddress(std::string_view Address);

// Pattern with %EMAILADDRESS%, %EMAILLOCALPART% and %EMAILDOMAIN% replaced.
MSDISCOVER_EXPORT std::string ExpandPlaceholders(std::string_view Pattern,
                                                 std::string_view Address);

// The incoming IMAP and POP3 servers of a configuration file (config-v1.1.xml), in the
// file's order, with their user names expanded for Address and Source set. Servers of other
// types, with a plain socket type, without a host or with a bad port are left out; so is
// everything of a file that is not well-formed XML (nothing at all is returned then).
MSDISCOVER_EXPORT std::vector<TmsFoundServer>
ParseAutoconfig(std::string_view Xml, std::string_view Address, TmsDiscoverySource Source);

// One SRV record; Target "." (or empty) says the service is not offered.
struct MSDISCOVER_EXPORT TmsSrvRecord {
    // As the DNS answer holds them; compared field by field.
    std::uint16_t Priority = 0;
    std::uint16_t Weight = 0;
    std::uint16_t Port = 0;
    std::string Target;
    bool operator==(const TmsSrvRecord&) const = default;
};

// The order in which to try the records of one service (RFC 2782): lowest priority first and,
// among records of one priority, drawn one after another by weight: Pick(n) returns a number
// in [0, n] (random in use, fixed in tests), and the first record whose running sum of weights
// reaches it comes next, records of weight 0 ahead in the running sum. A lone record with the
// target "." means the service is not offered: nullopt. Records with "." among others are
// dropped, as are records without a port.
MSDISCOVER_EXPORT std::optional<std::vector<TmsSrvRecord>>
OrderSrvRecords(std::vector<TmsSrvRecord> Records,
                const std::function<std::uint32_t(std::uint32_t)>& Pick);

// The domains whose configuration files may describe a domain hosted by MxHost: the host
// without its first label, then its last two labels when that differs; none equal to Own
// (the address's own domain was asked already) and none with fewer than two labels.
MSDISCOVER_EXPORT std::vector<std::string> ProviderDomains(std::string_view MxHost,
                                                           std::string_view Own);

} // namespace ms
