#include "SingleInstance.h"

#include "core/msexcept.h"
#include "sys/mssharedmem.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace SingleInstance {

namespace {

constexpr char ShowRequest[] = "SHOW\n";
constexpr char Answer[] = "0\n";

std::string RuntimeFolder() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return dir != nullptr && *dir == '/' ? std::string(dir) : std::string();
}

std::uint32_t Fnv1a(const std::string& Text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : Text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

bool FillAddress(const std::string& Path, sockaddr_un& Address) {
    std::memset(&Address, 0, sizeof Address);
    Address.sun_family = AF_UNIX;
    if (Path.size() >= sizeof Address.sun_path)
        return false;
    std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
    return true;
}

// Waits at most TimeoutMs for Fd to become ready.
bool WaitFor(int Fd, short Events, int TimeoutMs) {
    pollfd p{Fd, Events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, TimeoutMs);
        if (r >= 0)
            return r > 0;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

std::string InstanceBlockName() {
    const std::string uid = std::to_string(::geteuid());
    const std::string runtime = RuntimeFolder();
    std::string name = "/mspostwatch-" + uid;
    if (!runtime.empty() && runtime != "/run/user/" + uid) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "-%08x", Fnv1a(runtime));
        name += tag;
    }
    return name;
}

std::string EndpointFolder() {
    std::string dir = RuntimeFolder();
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/mspostwatch-" +
              std::to_string(::geteuid());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            ms::RaiseLastOSError();
    }
    // Only a folder of our own that nobody else may write to is trusted with the endpoint.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        ms::RaiseLastOSError();
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0)
        ms::RaiseOSError(EACCES);
    return dir;
}

std::string EndpointPath(std::uint32_t Value) {
    return EndpointFolder() + "/mspostwatch-" + std::to_string(Value) + ".sock";
}

std::uint32_t FindInstanceWindow(const std::string& Name) {
    // The block is left in place even when it holds 0: another start may have opened it an
    // instant ago and be about to publish in it, and removing the name then would hide that
    // instance from every later start. A zero block costs nothing; its owner removes it at exit.
    ms::TSharedMemory block(Name, 4);
    return block.ReadValue();
}

bool HandOver(std::uint32_t Value, int TimeoutMs) {
    sockaddr_un address{};
    if (!FillAddress(EndpointPath(Value), address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool delivered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, ShowRequest, sizeof ShowRequest - 1, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(sizeof ShowRequest - 1)) {
        delivered = true;
        // The answer comes once the window is shown; a hung instance does not hold us longer.
        char reply[8];
        if (WaitFor(fd, POLLIN, TimeoutMs)) {
            [[maybe_unused]] const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        }
    }
    ::close(fd);
    return delivered;
}

void CheckSingleInstance() {
    const std::uint32_t value = FindInstanceWindow(InstanceBlockName());
    if (value == 0)
        return;
    if (!HandOver(value))
        return; // left behind by an instance that no longer runs
    std::exit(0);
}

} // namespace SingleInstance

using SingleInstance::Answer;
using SingleInstance::ShowRequest;

TInstanceEndpoint::TInstanceEndpoint(std::uint32_t Value)
    : FPath(SingleInstance::EndpointPath(Value)) {
    sockaddr_un address{};
    if (!SingleInstance::FillAddress(FPath, address))
        throw ms::Exception("Endpoint path too long: " + FPath);
    FSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FSocket < 0)
        ms::RaiseLastOSError();
    // A socket file of a killed instance with the same value stands in the way.
    ::unlink(FPath.c_str());
    const mode_t old = ::umask(0077);
    const int rc = ::bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int err = errno;
    ::umask(old);
    if (rc != 0 || ::listen(FSocket, 4) != 0) {
        const int e = rc != 0 ? err : errno;
        ::close(FSocket);
        ms::RaiseOSError(e);
    }
    FNotifier = std::make_unique<QSocketNotifier>(FSocket, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { Accept(); });
}

TInstanceEndpoint::~TInstanceEndpoint() {
    FNotifier.reset();
    ::close(FSocket);
    ::unlink(FPath.c_str());
}

void TInstanceEndpoint::Accept() {
    for (;;) {
        const int fd = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Only the same user may ask; anything but the request is dropped.
        ucred cred{};
        socklen_t len = sizeof cred;
        char request[sizeof ShowRequest] = {};
        const bool ours =
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
        bool asked = false;
        if (ours && SingleInstance::WaitFor(fd, POLLIN, 1000)) {
            const ssize_t n = ::recv(fd, request, sizeof request - 1, 0);
            asked = n == static_cast<ssize_t>(sizeof ShowRequest - 1) &&
                    std::memcmp(request, ShowRequest, sizeof ShowRequest - 1) == 0;
        }
        if (asked && OnShow)
            OnShow();
        if (asked)
            ::send(fd, Answer, sizeof Answer - 1, MSG_NOSIGNAL);
        ::close(fd);
    }
}
