#pragma once

#include "core/msexcept.h"
#include "core/msshortstring.h"
#include "net/mserrors.h"
#include "net/msnetexport.h"
#include "net/mssockethandle.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Optimised builds define the byte-order helpers as macros, which would rewrite the wrapper of
// that name; the plain functions stay available.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace ms {

// The binding's failure values (the handle type is in mssockethandle.h, EWinsockError in
// mserrors.h).
constexpr TSocket INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr std::uint32_t INADDR_NONE_VALUE = 0xFFFFFFFFu;

// Windows Sockets error numbers the library reports (the error texts are keyed by them).
namespace wsa {
// The error numbers, by their Windows Sockets names.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;
} // namespace wsa

// One address to connect to, IPv4 or IPv6, with its port.
struct MSNET_EXPORT TmsSocketAddress {
    // The address as connect takes it, its length, its family and a pointer for connect.
    sockaddr_storage Address{};
    socklen_t Length = 0;
    int Family() const { return Address.ss_family; }
    const sockaddr* Data() const { return reinterpret_cast<const sockaddr*>(&Address); }
    // The numeric text, without port or brackets.
    std::string Text() const;
};

// The socket binding. On this base it is a table of direct POSIX calls; every failure is recorded
// as a Windows Sockets error number for the calling thread, so WSAGetLastError() and the error
// texts behave as the rest of the library expects. Holds no state that changes after start-up.
class MSNET_EXPORT TmsWinsock {
public:
    // The binding; Version is the Windows Sockets version asked for.
    explicit TmsWinsock(std::uint16_t Version = 0x0101);
    ~TmsWinsock();
    TmsWinsock(const TmsWinsock&) = delete;
    TmsWinsock& operator=(const TmsWinsock&) = delete;

    // Informational start-up data.
    std::uint16_t WSVersion = 0;
    std::uint16_t HighVersion = 0;
    ShortString Description;
    ShortString SystemStatus;
    std::uint16_t MaxSockets = 0;
    std::uint16_t MaxUdpDg = 0;

    // Always true: the calls are linked in.
    bool IsLoaded() const { return true; }

    // The message for a socket error number: the string-table text, else "Winsock error no N".
    static std::string ErrorText(int Code);
    [[noreturn]] static void RaiseWinsockError(int Code);

    // Maps an errno value or a getaddrinfo result onto the Windows Sockets numbers.
    static int MapErrno(int Errno);
    static int MapResolverError(int GaiError, int Errno);

    // The wrappers. Each returns what the call returns and records the error number on failure.
    // socket() always asks for close-on-exec; send() never raises SIGPIPE.
    TSocket socket(int AddressFamily, int Type, int Protocol);
    int setsockopt(TSocket S, int Level, int OptName, const void* OptVal, int OptLen);
    std::uint16_t htons(std::uint16_t HostShort);
    std::uint32_t inet_addr(const char* Text);
    std::string inet_ntoa(std::uint32_t Address);
    int ioctlsocket(TSocket S, long Cmd, std::uint32_t* Arg);
    int connect(TSocket S, const sockaddr* Name, int NameLen);
    int send(TSocket S, const char* Buf, int Len, int Flags);
    int recv(TSocket S, char* Buf, int Len, int Flags);
    int shutdown(TSocket S, int How);
    int closesocket(TSocket S);
    // The calling thread's last Windows Sockets error number (0 after a success of getaddrinfo).
    int WSAGetLastError();
    void WSASetLastError(int Code);

    // Unpacking of a notification parameter.
    static int WSAGetSelectError(std::uint32_t LParam) { return static_cast<int>(LParam >> 16); }
    static int WSAGetSelectEvent(std::uint32_t LParam) { return static_cast<int>(LParam); }

    // Dotted text of Host: returned unchanged when it already is a dotted address, otherwise the
    // first IPv4 address the resolver gives. Host texts over MaxHostLength characters are refused.
    static constexpr std::size_t MaxHostLength = 127;
    std::string GetHostAddress(const std::string& Host);
    // inet_addr of Text; raises for a text that is not a dotted address.
    std::uint32_t GetInetAddr(const std::string& Text);
    // Every address of Host for Port, in the resolver's order: a dotted IPv4 address or an IPv6
    // literal as it is (without the resolver), a name through getaddrinfo for both families.
    // Raises as GetHostAddress does for a long text or a name that does not resolve.
    std::vector<TmsSocketAddress> GetHostAddresses(const std::string& Host, std::uint16_t Port);
};

// The one process-wide binding.
extern MSNET_EXPORT TmsWinsock Winsock;

// FIONBIO for ioctlsocket.
constexpr long FIONBIO_CMD = static_cast<long>(0x8004667E);

} // namespace ms
