// Account discovery: the IMAP and POP3 servers of an e-mail address, found the way mail readers
// find them and each confirmed by connecting before it is offered.
#pragma once

#include "discover/msdiscoverexport.h"
#include "discover/msdiscoverparse.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ms {

// The bounds and the optional step of a search.
struct MSDISCOVER_EXPORT TmsDiscoveryOptions {
    // Each HTTPS fetch and each DNS lookup.
    std::chrono::milliseconds StepTimeOut{5000};
    // Each confirming connection, from the connect to the end of TLS.
    std::chrono::milliseconds ProbeTimeOut{6000};
    // The whole search.
    std::chrono::milliseconds TotalTimeOut{25000};
    // The public database of provider settings is asked only when this is set and DatabaseUrl
    // is an https address; the domain is put after it ("https://host/path/" + domain).
    bool UseDatabase = false;
    std::string DatabaseUrl;
    // Set from any thread: the search ends soon after, with what was confirmed until then.
    const std::atomic<bool>* Cancel = nullptr;
    // Each step's progress in plain words ("SRV _imaps._tcp.example.org: none"), on the thread
    // of the search.
    std::function<void(const std::string& Line)> OnProgress;
    // Confirms one server or raises why not, bounded by TimeOut and Deadline; empty means
    // ConfirmServer on a client socket of its own. Runs on a thread of its own, which the search
    // leaves behind at its deadline (a name lookup cannot be interrupted): it must own what it
    // uses.
    std::function<void(const TmsFoundServer& Server, std::chrono::milliseconds TimeOut,
                       std::chrono::steady_clock::time_point Deadline)>
        Confirm;
};

// The servers found for Address, best first, all of them confirmed: a connection was made and
// TLS started (from the first byte, or after STLS / STARTTLS) with a verified certificate; no
// credentials are ever sent and nothing else is read than the greeting and the reply to the
// request for TLS. The steps, in this order, the first with a confirmed server giving the result:
//  1. the domain's configuration file, at autoconfig.DOMAIN and under DOMAIN/.well-known
//     (HTTPS with a verified certificate only; a redirect to plain HTTP is not followed);
//  2. its SRV records (_imaps, _imap, _pop3s, _pop3), TLS from the first byte preferred; a
//     service whose record says "." is not offered, neither here nor by the guess;
//  3. the configuration file of the provider domain of its MX host;
//  4. the public database, when turned on;
//  5. a guess: imap.DOMAIN, pop.DOMAIN, pop3.DOMAIN and mail.DOMAIN on the standard ports,
//     TLS from the first byte, then STARTTLS, never plain text.
// The lookups of steps 1 to 4 run side by side, as do the connections of one step. The search
// ends by TotalTimeOut even when a connection hangs in the system's name lookup: a confirmation
// still under way then is abandoned (its thread finishes by itself and reports nothing). Runs its
// own event loop, so it may be called on any thread; raises ms::Exception for an Address that
// is not an address of a local part and a domain.
MSDISCOVER_EXPORT std::vector<TmsFoundServer> DiscoverAccount(const std::string& Address,
                                                              const TmsDiscoveryOptions& Options);

// Waits up to Bound for the confirming connections that searches let go (at their deadline or a
// cancel) to finish by themselves; true when none is left. A program that ends right after a
// search calls it, so that no connection is cut off half-way at the exit.
MSDISCOVER_EXPORT bool WaitForAbandonedConfirmations(std::chrono::milliseconds Bound);

// One confirming connection to Server (see DiscoverAccount) on Client, a blocking client
// socket not yet connected, bounded by TimeOut and Deadline; raises what went wrong (the
// socket's, the TLS layer's or the server's refusal). Ends with QUIT or LOGOUT.
MSDISCOVER_EXPORT void ConfirmServer(TmsClientSocket& Client, const TmsFoundServer& Server,
                                     std::chrono::milliseconds TimeOut,
                                     std::chrono::steady_clock::time_point Deadline);

} // namespace ms
