#pragma once

// How the client socket starts a connect attempt, shared with the connection started early.

#include "net/mswsock.h"

#include <vector>

namespace ms {

// One connect attempt as a client socket starts it: a socket that is closed on exec, does not
// linger and does not block, connecting to an address. The errors are Windows Sockets numbers;
// a socket that failed is closed.
struct TmsConnectAttempt {
    TSocket Socket = INVALID_SOCKET; // under way or connected; INVALID_SOCKET on a failure
    int SetUpError = 0;              // the socket could not be made or set up
    int ConnectError = 0;            // connect failed at once
    int ConnectResult = 0;           // what connect returned
};
TmsConnectAttempt StartConnectAttempt(const TmsSocketAddress& Address);

// What a connection started early has done: the host's addresses in the resolver's order, and
// the attempt on the first of them.
struct TmsEarlyAttempt {
    std::vector<TmsSocketAddress> Addresses;
    TmsConnectAttempt First;
};

} // namespace ms
