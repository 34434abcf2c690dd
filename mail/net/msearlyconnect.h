#pragma once

// A connection started before the client socket that uses it exists. A server takes a few
// milliseconds to greet a new connection; a program that has much to load before it can talk
// (the checking tools, whose start is mostly the loading of Qt and the TLS library) opens the
// connection first thing, and the greeting is on its way while the rest loads. Nothing here needs
// Qt.

#include "net/msnetexport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ms {

struct TmsEarlyAttempt;

// The host resolved and the first attempt under way, handed to TmsClientSocket::
// SetEarlyConnection. Its Connect takes it over in place of resolving the host and starting that
// attempt when Host and Port are the ones it connects to; from there on everything (the other
// addresses, the waits, the errors) is as without it. Owns its socket until then.
class MSNET_EXPORT TmsEarlyConnection {
public:
    TmsEarlyConnection();
    // Takes over what Other holds; Other is left empty.
    TmsEarlyConnection(TmsEarlyConnection&& Other) noexcept;
    // Closes what this one holds, then takes over what Other holds.
    TmsEarlyConnection& operator=(TmsEarlyConnection&& Other) noexcept;
    TmsEarlyConnection(const TmsEarlyConnection&) = delete;
    TmsEarlyConnection& operator=(const TmsEarlyConnection&) = delete;
    ~TmsEarlyConnection();

    // Resolves Host (a name or an address without brackets) as a client socket does and starts
    // the attempt on its first address. A name that does not resolve is kept as its error,
    // raised where Connect would have raised it, and so is an attempt that failed at once. A
    // text Connect refuses before resolving it leaves the connection empty.
    static TmsEarlyConnection Start(const std::string& Host, std::uint16_t Port);

    // False for an empty one.
    bool Started() const { return !FHost.empty(); }
    const std::string& Host() const { return FHost; }
    std::uint16_t Port() const { return FPort; }
    // The resolver's failure (a Windows Sockets number), 0 when the host resolved.
    int ResolveError() const { return FResolveError; }
    // For the client socket: the addresses and the attempt, with its socket; nothing when the
    // host did not resolve or they were taken.
    std::unique_ptr<TmsEarlyAttempt> TakeAttempt();

private:
    std::string FHost;
    std::uint16_t FPort = 0;
    int FResolveError = 0;
    std::unique_ptr<TmsEarlyAttempt> FAttempt;
};

} // namespace ms
