/*
 * Resolves a host and starts a non-blocking connect to its first address, then holds the result
 * until someone takes it. Start fills the object and TakeAttempt moves the attempt out, after
 * which the caller must close its socket. Socket failures are kept as numbers inside the attempt,
 * a resolver failure as a number beside it.
 */
#include "net/msearlyconnect.h"

#include "net/msconnectattempt.h"
#include "net/mserrors.h"

#include <sys/socket.h>

#include <utility>

namespace ms {

namespace {

constexpr int SOCK_STREAM_VALUE = 1;

bool IsPending(int Error) {
    // The base reports a connection under way as EINPROGRESS where Windows said would-block.
    return Error == wsa::WSAEWOULDBLOCK || Error == wsa::WSAEINPROGRESS;
}

} // namespace

TmsConnectAttempt StartConnectAttempt(const TmsSocketAddress& Address) {
    TmsConnectAttempt attempt;
    const TSocket s = Winsock.socket(Address.Family(), SOCK_STREAM_VALUE, 0);
    if (s == INVALID_SOCKET) {
        attempt.SetUpError = Winsock.WSAGetLastError();
        return attempt;
    }
    linger l{};
    std::uint32_t on = 1;
    // Non-blocking mode must be set before connect, which would otherwise wait for the server.
    if (Winsock.setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == SOCKET_ERROR ||
        Winsock.ioctlsocket(s, FIONBIO_CMD, &on) == SOCKET_ERROR) {
        // Read before closesocket, which may change the last error.
        attempt.SetUpError = Winsock.WSAGetLastError();
        Winsock.closesocket(s);
        return attempt;
    }
    attempt.ConnectResult = Winsock.connect(s, Address.Data(), static_cast<int>(Address.Length));
    // A connect under way also returns SOCKET_ERROR: ConnectResult then keeps that value while
    // ConnectError stays 0 and Socket is valid.
    if (attempt.ConnectResult == SOCKET_ERROR && !IsPending(Winsock.WSAGetLastError())) {
        attempt.ConnectError = Winsock.WSAGetLastError();
        Winsock.closesocket(s);
        return attempt;
    }
    attempt.Socket = s;
    return attempt;
}

TmsEarlyConnection::TmsEarlyConnection() = default;

TmsEarlyConnection::TmsEarlyConnection(TmsEarlyConnection&& Other) noexcept {
    *this = std::move(Other);
}

TmsEarlyConnection& TmsEarlyConnection::operator=(TmsEarlyConnection&& Other) noexcept {
    if (this != &Other) {
        // TSocket is a plain number, so freeing the old attempt would not close it.
        if (FAttempt && FAttempt->First.Socket != INVALID_SOCKET)
            Winsock.closesocket(FAttempt->First.Socket);
        FHost = std::exchange(Other.FHost, {});
        FPort = Other.FPort;
        FResolveError = Other.FResolveError;
        FAttempt = Other.TakeAttempt();
    }
    return *this;
}

TmsEarlyConnection::~TmsEarlyConnection() {
    if (FAttempt && FAttempt->First.Socket != INVALID_SOCKET)
        Winsock.closesocket(FAttempt->First.Socket);
}

TmsEarlyConnection TmsEarlyConnection::Start(const std::string& Host, std::uint16_t Port) {
    TmsEarlyConnection c;
    // A text the client socket refuses before it resolves anything is refused there again.
    if (Host.empty() || Host.size() > TmsWinsock::MaxHostLength)
        return c;
    auto attempt = std::make_unique<TmsEarlyAttempt>();
    try {
        attempt->Addresses = Winsock.GetHostAddresses(Host, Port);
    } catch (const EWinsockError& e) {
        // ResolveError() uses 0 for success, so a failure without a number leaves the connection
        // empty: FHost is not set yet.
        if (e.ErrorCode() == 0)
            return c;
        c.FResolveError = e.ErrorCode();
    }
    c.FHost = Host;
    c.FPort = Port;
    if (c.FResolveError == 0) {
        // An attempt that failed at once is stored too, with its error and INVALID_SOCKET.
        attempt->First = StartConnectAttempt(attempt->Addresses.front());
        c.FAttempt = std::move(attempt);
    }
    return c;
}

std::unique_ptr<TmsEarlyAttempt> TmsEarlyConnection::TakeAttempt() {
    // Leaves FAttempt null, so the destructor closes nothing.
    return std::move(FAttempt);
}

} // namespace ms
