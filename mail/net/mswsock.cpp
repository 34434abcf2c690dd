/*
 * Puts POSIX sockets behind the Windows Sockets calling convention: a failing call returns
 * SOCKET_ERROR, and its errno, translated by MapErrno, is kept per thread for WSAGetLastError. The
 * two host lookups and GetInetAddr raise EWinsockError instead. The lookups first try the text as
 * an address and only then ask getaddrinfo, whose result codes go through MapResolverError.
 * Successful calls leave the recorded number alone, so it means something only right after a
 * failure.
 */
#include "mswsock.h"

#include "core/msstrtable.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ms {

TmsWinsock Winsock;

namespace {

constexpr int FirstMailMessageId = 57100;

thread_local int LastError = 0;

// Must run straight after the failed call, since any library call in between could change errno.
int Fail() {
    LastError = TmsWinsock::MapErrno(errno);
    return SOCKET_ERROR;
}

} // namespace

TmsWinsock::TmsWinsock(std::uint16_t Version)
    : WSVersion(Version), HighVersion(Version), Description("POSIX sockets"),
      SystemStatus("Running"), MaxSockets(0xFFFF), MaxUdpDg(0xFFFF) {}

TmsWinsock::~TmsWinsock() = default;

// The code is cut to 16 bits and added to 40000 to get the table entry: 10054 looks up 50054. A
// code of 17100 or more would land at 57100 or beyond and so gets the numbered text, as does a
// number with no entry. For -1 the cut gives 65535, hence "Winsock error no 65535".
std::string TmsWinsock::ErrorText(int Code) {
    const unsigned code16 = static_cast<std::uint16_t>(Code);
    // Only the socket texts count: from entry 57100 on the table holds the mail library's own
    // messages, which are no socket error.
    const int id = 40000 + static_cast<int>(code16);
    if (id < FirstMailMessageId) {
        if (auto text = FindStr(id))
            return *text;
    }
    return "Winsock error no " + std::to_string(code16);
}

// The exception carries the same 16-bit number the text was chosen by, so handlers can test for a
// single error, as TmsPOPClient::Logout does for a reset connection.
void TmsWinsock::RaiseWinsockError(int Code) {
    throw EWinsockError(ErrorText(Code), static_cast<std::uint16_t>(Code));
}

int TmsWinsock::MapErrno(int Errno) {
    switch (Errno) {
    case 0:
        return 0;
    case EINTR:
        return wsa::WSAEINTR;
    case EBADF:
        return wsa::WSAEBADF;
    case EACCES:
    case EPERM:
        return wsa::WSAEACCES;
    case EFAULT:
        return wsa::WSAEFAULT;
    case EINVAL:
        return wsa::WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return wsa::WSAEMFILE;
    case EAGAIN:
        return wsa::WSAEWOULDBLOCK;
    case EINPROGRESS:
        return wsa::WSAEINPROGRESS;
    case EALREADY:
        return wsa::WSAEALREADY;
    case ENOTSOCK:
        return wsa::WSAENOTSOCK;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EOPNOTSUPP:
        return 10045;
    case EPFNOSUPPORT:
        return 10046;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return wsa::WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return wsa::WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return wsa::WSAENETDOWN;
    case ENETUNREACH:
        return wsa::WSAENETUNREACH;
    case ENETRESET:
        return wsa::WSAENETRESET;
    case ECONNABORTED:
        return wsa::WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: // a send after the peer reset the connection
        return wsa::WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return wsa::WSAENOBUFS;
    case EISCONN:
        return wsa::WSAEISCONN;
    case ENOTCONN:
        return wsa::WSAENOTCONN;
    case ESHUTDOWN:
        return wsa::WSAESHUTDOWN;
    case ETOOMANYREFS:
        return 10059;
    case ETIMEDOUT:
        return wsa::WSAETIMEDOUT;
    case ECONNREFUSED:
        return wsa::WSAECONNREFUSED;
    case ELOOP:
        return 10062;
    case ENAMETOOLONG:
        return 10063;
    case EHOSTDOWN:
        return wsa::WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return wsa::WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return 10066;
    case EUSERS:
        return 10068;
    case EDQUOT:
        return 10069;
    case ESTALE:
        return 10070;
    case EREMOTE:
        return 10071;
    default:
        return Errno; // no counterpart: reported with the fallback text
    }
}

// Errno counts only for EAI_SYSTEM, where getaddrinfo leaves the real cause in errno; the callers
// therefore clear errno before the call and hand it over straight after.
int TmsWinsock::MapResolverError(int GaiError, int Errno) {
    switch (GaiError) {
    case 0:
        return 0;
    case EAI_NONAME:
        return wsa::WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return wsa::WSATRY_AGAIN;
    case EAI_FAIL:
        return wsa::WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return wsa::WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return wsa::WSANO_DATA;
#endif
    case EAI_MEMORY:
        return wsa::WSAENOBUFS;
    case EAI_SYSTEM:
        return MapErrno(Errno);
    default:
        return wsa::WSANO_RECOVERY;
    }
}

TSocket TmsWinsock::socket(int AddressFamily, int Type, int Protocol) {
    // Close-on-exec is set in the creating call itself; a later fcntl would leave a gap in which
    // another thread's fork and exec could inherit the socket.
    const int s = ::socket(AddressFamily, Type | SOCK_CLOEXEC, Protocol);
    return s < 0 ? Fail() : s;
}

int TmsWinsock::setsockopt(TSocket S, int Level, int OptName, const void* OptVal, int OptLen) {
    const int r = ::setsockopt(S, Level, OptName, OptVal, static_cast<socklen_t>(OptLen));
    return r < 0 ? Fail() : r;
}

std::uint16_t TmsWinsock::htons(std::uint16_t HostShort) {
    return ::htons(HostShort);
}

std::uint32_t TmsWinsock::inet_addr(const char* Text) {
    const in_addr_t a = ::inet_addr(Text);
    if (a == INADDR_NONE)
        LastError = wsa::WSAEINVAL;
    return a;
}

std::string TmsWinsock::inet_ntoa(std::uint32_t Address) {
    in_addr a{};
    a.s_addr = Address;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int TmsWinsock::ioctlsocket(TSocket S, long Cmd, std::uint32_t* Arg) {
    // Only switching the blocking mode is supported. The Windows command number differs from the
    // system's FIONBIO, so it is compared here and never passed to ioctl.
    if (Cmd != FIONBIO_CMD || Arg == nullptr) {
        LastError = wsa::WSAEINVAL;
        return SOCKET_ERROR;
    }
    int on = *Arg != 0 ? 1 : 0;
    const int r = ::ioctl(S, FIONBIO, &on);
    return r < 0 ? Fail() : 0;
}

// There is no retry on EINTR here, unlike in send and recv. On a non-blocking socket a connection
// still being set up returns SOCKET_ERROR with WSAEINPROGRESS, where Windows itself would report
// WSAEWOULDBLOCK.
int TmsWinsock::connect(TSocket S, const sockaddr* Name, int NameLen) {
    const int r = ::connect(S, Name, static_cast<socklen_t>(NameLen));
    return r < 0 ? Fail() : r;
}

// May take fewer than Len bytes; the caller must go on from the returned count. MSG_NOSIGNAL turns
// a write to a closed connection into EPIPE, which MapErrno reports as WSAECONNRESET.
int TmsWinsock::send(TSocket S, const char* Buf, int Len, int Flags) {
    ssize_t r;
    do
        r = ::send(S, Buf, static_cast<std::size_t>(Len), Flags | MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r < 0 ? Fail() : static_cast<int>(r);
}

// On a stream socket 0 means the peer has finished sending, which is no error and leaves LastError
// alone. With nothing to read on a non-blocking socket the number is WSAEWOULDBLOCK.
int TmsWinsock::recv(TSocket S, char* Buf, int Len, int Flags) {
    ssize_t r;
    do
        r = ::recv(S, Buf, static_cast<std::size_t>(Len), Flags);
    while (r < 0 && errno == EINTR);
    return r < 0 ? Fail() : static_cast<int>(r);
}

int TmsWinsock::shutdown(TSocket S, int How) {
    const int r = ::shutdown(S, How == 0 ? SHUT_RD : How == 1 ? SHUT_WR : SHUT_RDWR);
    return r < 0 ? Fail() : r;
}

int TmsWinsock::closesocket(TSocket S) {
    // On Linux the descriptor is gone even when close reports EINTR; never close it twice.
    const int r = ::close(S);
    // EINTR counts as closed, so no caller is led to retry with a number that another thread's new
    // socket may already have.
    if (r < 0 && errno != EINTR)
        return Fail();
    return 0;
}

int TmsWinsock::WSAGetLastError() {
    return LastError;
}

void TmsWinsock::WSASetLastError(int Code) {
    LastError = Code;
}

std::string TmsWinsock::GetHostAddress(const std::string& Host) {
    // Longer names were cut by the fixed buffers of old; refuse them rather than resolve a
    // different name.
    if (Host.size() > MaxHostLength)
        throw EWinsockError("Host name too long (more than " + std::to_string(MaxHostLength) +
                            " characters)");
    std::string host(Host.c_str()); // as a zero-terminated text
    if (inet_addr(host.c_str()) != INADDR_NONE)
        return host;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A leftover errno must not pass for the cause should getaddrinfo return EAI_SYSTEM.
    errno = 0;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        LastError = rc != 0 ? MapResolverError(rc, errno) : wsa::WSANO_DATA;
        RaiseWinsockError(LastError);
    }
    std::uint32_t address = 0;
    std::memcpy(&address, &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr,
                sizeof address);
    ::freeaddrinfo(list);
    return inet_ntoa(address);
}

// Empty for a family other than IPv4 or IPv6, so also for an address not filled in. An IPv6 zone
// is not part of the text.
std::string TmsSocketAddress::Text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (Family() == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&Address)->sin6_addr, buf,
                    sizeof buf);
    else if (Family() == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&Address)->sin_addr, buf,
                    sizeof buf);
    return buf;
}

// Tries three readings in turn: IPv4 text, IPv6 literal, then a name for both families. The result
// is never empty, since finding nothing raises.
std::vector<TmsSocketAddress> TmsWinsock::GetHostAddresses(const std::string& Host,
                                                           std::uint16_t Port) {
    if (Host.size() > MaxHostLength)
        throw EWinsockError("Host name too long (more than " + std::to_string(MaxHostLength) +
                            " characters)");
    const std::string host(Host.c_str());
    std::vector<TmsSocketAddress> result;
    // The forms inet_addr takes ("127.1" too) stay IPv4 literals, as they always were.
    const std::uint32_t v4 = inet_addr(host.c_str());
    if (v4 != INADDR_NONE) {
        TmsSocketAddress a;
        auto* in = reinterpret_cast<sockaddr_in*>(&a.Address);
        in->sin_family = AF_INET;
        in->sin_port = ::htons(Port);
        in->sin_addr.s_addr = v4;
        a.Length = sizeof(sockaddr_in);
        result.push_back(a);
        return result;
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // An IPv6 literal (with a zone, too) never goes to the resolver.
    hints.ai_family = AF_INET6;
    // With this flag getaddrinfo only parses, so a name fails here at once without a lookup.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // No AI_ADDRCONFIG: it would hide ::1 on a machine whose only IPv6 address is loopback.
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = 0;
        list = nullptr;
        errno = 0;
        rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    }
    if (rc != 0 || list == nullptr) {
        LastError = rc != 0 ? MapResolverError(rc, errno) : wsa::WSANO_DATA;
        RaiseWinsockError(LastError);
    }
    for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
        if ((i->ai_family != AF_INET && i->ai_family != AF_INET6) ||
            i->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        TmsSocketAddress a;
        std::memcpy(&a.Address, i->ai_addr, i->ai_addrlen);
        a.Length = i->ai_addrlen;
        // getaddrinfo got no service name, so the entries carry port 0 until it is set here.
        if (i->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&a.Address)->sin_port = ::htons(Port);
        else
            reinterpret_cast<sockaddr_in6*>(&a.Address)->sin6_port = ::htons(Port);
        result.push_back(a);
    }
    ::freeaddrinfo(list);
    if (result.empty()) {
        LastError = wsa::WSANO_DATA;
        RaiseWinsockError(LastError);
    }
    return result;
}

// inet_addr has just recorded WSAEINVAL, so a bad text raises error 10022.
std::uint32_t TmsWinsock::GetInetAddr(const std::string& Text) {
    const std::uint32_t a = inet_addr(Text.c_str());
    if (a == INADDR_NONE)
        RaiseWinsockError(WSAGetLastError());
    return a;
}

} // namespace ms
