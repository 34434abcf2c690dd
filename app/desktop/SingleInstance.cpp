#include "desktop/SingleInstance.h"

#include "core/msexcept.h"
#include "sys/mssharedmem.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <iterator>
#include <vector>

namespace SingleInstance {

namespace {

constexpr const char* RequestLines[] = {"SHOW\n",   "CHECK\n",       "QUIT\n",
                                        "STATUS\n", "STATUS JSON\n", "FOLLOW JSON\n"};
constexpr char Answer[] = "0\n";

std::string RuntimeFolder() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return dir != nullptr && *dir == '/' ? std::string(dir) : std::string();
}

std::string ErrnoText(int Code) {
    char buffer[256] = {};
    return strerror_r(Code, buffer, sizeof buffer);
}

// Why the private folder Dir cannot be used ("" when it can), creating it when missing.
std::string PreparePrivateFolder(const std::string& Dir) {
    // Created 0700 at once; the umask can only take more away.
    if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST)
        return ErrnoText(errno);
    struct stat st {};
    // lstat: a link planted by someone else must not lead us elsewhere.
    if (::lstat(Dir.c_str(), &st) != 0)
        return ErrnoText(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    if (st.st_uid != ::geteuid())
        return "the folder belongs to another user";
    if ((st.st_mode & 0077) != 0)
        return "the folder is not private (mode 0700)";
    return {};
}

// Makes the folders above Dir that are missing, each 0700; those already there are left as
// they are (they are this user's own home and cache folders).
void MakeParents(const std::string& Dir) {
    for (std::size_t slash = Dir.find('/', 1); slash != std::string::npos;
         slash = Dir.find('/', slash + 1))
        ::mkdir(Dir.substr(0, slash).c_str(), 0700);
}

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/')
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir == '/')
        return found->pw_dir;
    return {};
}

// 64-bit FNV-1a: the same short name for the same folder in every build.
std::string ShortDigest(const std::string& Text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : Text)
        h = (h ^ c) * 1099511628211ull;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// The longest endpoint name a folder must still have room for in a socket address.
constexpr std::size_t LongestEndpoint = sizeof "/mspostwatch-4294967295.sock" - 1;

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

std::string FallbackFolder(const std::string& CacheHome, const std::string& Home) {
    const bool home = !Home.empty() && Home.front() == '/';
    std::string cache;
    if (!CacheHome.empty() && CacheHome.front() == '/')
        cache = CacheHome;
    else if (home)
        cache = Home + "/.cache";
    else
        return {};
    const auto fits = [](const std::string& Dir) {
        return Dir.size() + LongestEndpoint < sizeof(sockaddr_un::sun_path);
    };
    std::string dir = cache + "/Kestrava/Postwatch/run";
    if (fits(dir))
        return dir;
    if (!home)
        return {};
    // A socket address has room for about a hundred bytes: a short name of its own in the home.
    const std::string shorter = Home + "/.mspostwatch-" + ShortDigest(dir);
    return fits(shorter) ? shorter : std::string();
}

std::string StateFolder() {
    std::string problems;
    std::string runtime = RuntimeFolder();
    if (!runtime.empty()) {
        const std::string why = ms::TSharedMemory::CheckFolder(runtime);
        if (why.empty())
            return runtime;
        problems = runtime + ": " + why + "; ";
    }
    // Not a shared folder such as /tmp: another user could take a name there first.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const std::string home = HomeFolder();
    std::string dir = FallbackFolder(cache != nullptr ? cache : "", home);
    if (dir.empty())
        throw ms::EOSError("No safe folder for the single-instance state: " + problems +
                               "no home folder with room for a socket name",
                           EACCES);
    MakeParents(dir);
    const std::string why = PreparePrivateFolder(dir);
    if (why.empty())
        return dir;
    throw ms::EOSError(
        "No safe folder for the single-instance state: " + problems + dir + ": " + why, EACCES);
}

std::string InstanceBlockName() {
    return StateFolder() + "/mspostwatch";
}

std::string EndpointPath(std::uint32_t Value) {
    return StateFolder() + "/mspostwatch-" + std::to_string(Value) + ".sock";
}

std::unique_ptr<ms::TSharedMemory> OpenBlock(const std::string& Name) {
    struct stat st {};
    if (::lstat(Name.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0))
        ::unlink(Name.c_str());
    return std::make_unique<ms::TSharedMemory>(Name, 4);
}

std::uint32_t FindInstanceWindow(const std::string& Name) {
    // The block is left in place even when it holds 0: another start may have opened it an
    // instant ago and be about to publish in it, and removing the name then would hide that
    // instance from every later start. A zero block costs nothing; its owner removes it at exit.
    return OpenBlock(Name)->ReadValue();
}

namespace {

// Connected to the endpoint of the running instance, -1 when none answers.
int ConnectInstance() {
    std::uint32_t value = 0;
    try {
        // Asking leaves nothing behind: no block is made where none is.
        const std::string name = InstanceBlockName();
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0)
            return -1;
        value = FindInstanceWindow(name);
    } catch (const ms::EOSError&) {
        return -1;
    }
    sockaddr_un address{};
    if (value == 0 || !FillAddress(EndpointPath(value), address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int Fd, const char* Data, std::size_t Size) {
    while (Size > 0) {
        const ssize_t n = ::write(Fd, Data, Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

TStatusAnswer PrintStatus(TRequest Request, int OutFd, int TimeoutMs) {
    const int fd = ConnectInstance();
    if (fd < 0)
        return TStatusAnswer::NoInstance;
    const char* line = RequestLines[static_cast<int>(Request)];
    const std::size_t length = std::strlen(line);
    if (::send(fd, line, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
        ::close(fd);
        return TStatusAnswer::NoInstance;
    }
    // A follower waits as long as the instance runs; its end closes the connection.
    const bool follow = Request == TRequest::FollowJson;
    bool any = false;
    for (;;) {
        if (!follow && !WaitFor(fd, POLLIN, TimeoutMs))
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        any = true;
        if (!WriteAll(OutFd, buffer, static_cast<std::size_t>(n)))
            break;
    }
    ::close(fd);
    return any ? TStatusAnswer::Printed : TStatusAnswer::NoAnswer;
}

bool HandOver(std::uint32_t Value, TRequest Request, int TimeoutMs) {
    sockaddr_un address{};
    if (!FillAddress(EndpointPath(Value), address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const char* line = RequestLines[static_cast<int>(Request)];
    const ssize_t length = static_cast<ssize_t>(std::strlen(line));
    bool delivered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, line, static_cast<std::size_t>(length), MSG_NOSIGNAL) == length) {
        delivered = true;
        // The answer comes once the request is done; a hung instance does not hold us longer.
        char reply[8];
        if (WaitFor(fd, POLLIN, TimeoutMs)) {
            [[maybe_unused]] const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        }
    }
    ::close(fd);
    return delivered;
}

void CheckSingleInstance(TRequest Request) {
    std::uint32_t value = 0;
    try {
        value = FindInstanceWindow(InstanceBlockName());
    } catch (const ms::EOSError&) {
        return; // no safe place: nobody can have published there either
    }
    if (value == 0)
        return;
    if (!HandOver(value, Request))
        return; // left behind by an instance that no longer runs
    std::exit(0);
}

void Publish(std::uint32_t Value, std::unique_ptr<ms::TSharedMemory>& Block,
             std::unique_ptr<TInstanceEndpoint>& Endpoint) {
    try {
        auto block = OpenBlock(InstanceBlockName());
        // The endpoint listens before the block names it, so a second start can always reach it.
        auto endpoint = std::make_unique<TInstanceEndpoint>(Value);
        block->WriteValue(Value);
        Block = std::move(block);
        Endpoint = std::move(endpoint);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "postwatch: running without the single-instance check: %s\n",
                     e.what());
    }
}

} // namespace SingleInstance

using SingleInstance::Answer;
using SingleInstance::RequestLines;
using SingleInstance::TRequest;

// A status connection: its answer, or a follower's lines, on their way out.
struct TInstanceEndpoint::TReader {
    int Fd = -1;
    bool Follow = false;
    // The rest of the line on its way, then the whole lines waiting behind it.
    std::string Sending;
    std::deque<std::string> Waiting;
    std::size_t WaitingBytes = 0;
    std::unique_ptr<QSocketNotifier> Readable;
    std::unique_ptr<QSocketNotifier> Writable;
};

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
        throw ms::EOSError(FPath + ": " + SingleInstance::ErrnoText(e), e);
    }
    FNotifier = std::make_unique<QSocketNotifier>(FSocket, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { Accept(); });
}

TInstanceEndpoint::~TInstanceEndpoint() {
    FNotifier.reset();
    ::close(FSocket);
    ::unlink(FPath.c_str());
    // The followers learn that the instance has ended.
    for (const auto& reader : FReaders) {
        reader->Readable.reset();
        reader->Writable.reset();
        if (reader->Fd >= 0)
            ::close(reader->Fd);
    }
    for (int fd : FQuitters) {
        ::send(fd, Answer, sizeof Answer - 1, MSG_NOSIGNAL);
        ::close(fd);
    }
}

void TInstanceEndpoint::Accept() {
    for (;;) {
        const int fd = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Only the same user may ask; anything but a request is dropped.
        ucred cred{};
        socklen_t len = sizeof cred;
        const bool ours =
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
        int asked = -1;
        if (ours && SingleInstance::WaitFor(fd, POLLIN, 1000)) {
            char request[16] = {};
            const ssize_t n = ::recv(fd, request, sizeof request - 1, 0);
            for (int i = 0; i < static_cast<int>(std::size(RequestLines)) && n > 0; ++i)
                if (std::strlen(RequestLines[i]) == static_cast<std::size_t>(n) &&
                    std::memcmp(request, RequestLines[i], static_cast<std::size_t>(n)) == 0)
                    asked = i;
        }
        if (asked < 0) {
            ::close(fd);
            continue;
        }
        const TRequest request = static_cast<TRequest>(asked);
        if (request == TRequest::Status || request == TRequest::StatusJson ||
            request == TRequest::FollowJson) {
            AnswerStatus(fd, request);
            continue;
        }
        const std::function<void()>* handler = &OnShow;
        switch (request) {
        case TRequest::Show:
            handler = &OnShow;
            break;
        case TRequest::CheckNow:
            handler = &OnCheckNow;
            break;
        case TRequest::Quit:
            handler = &OnQuit;
            break;
        default:
            break;
        }
        if (*handler)
            (*handler)();
        if (static_cast<TRequest>(asked) == TRequest::Quit && *handler) {
            // Answered when the instance has ended (the destructor).
            FQuitters.push_back(fd);
            continue;
        }
        ::send(fd, Answer, sizeof Answer - 1, MSG_NOSIGNAL);
        ::close(fd);
    }
}

void TInstanceEndpoint::AnswerStatus(int Fd, TRequest Request) {
    Sweep();
    if (!OnStatus || FReaders.size() >= MaxReaders ||
        ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(Fd);
        return;
    }
    // What a reader does not take costs little memory in the kernel as well.
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &SocketBuffer, sizeof SocketBuffer);
    const bool json = Request != TRequest::Status;
    std::string text = OnStatus(json);
    if (json)
        text += '\n';
    auto reader = std::make_unique<TReader>();
    TReader* r = reader.get();
    r->Fd = Fd;
    r->Follow = Request == TRequest::FollowJson;
    // The reader's end (or anything it sends) is seen at once, so its place is free again.
    r->Readable = std::make_unique<QSocketNotifier>(Fd, QSocketNotifier::Read);
    QObject::connect(r->Readable.get(), &QSocketNotifier::activated, [this, r] {
        char buffer[256];
        const ssize_t n = ::recv(r->Fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            Drop(*r);
    });
    r->Writable = std::make_unique<QSocketNotifier>(Fd, QSocketNotifier::Write);
    r->Writable->setEnabled(false);
    QObject::connect(r->Writable.get(), &QSocketNotifier::activated, [this, r] { Flush(*r); });
    FReaders.push_back(std::move(reader));
    Queue(*r, text);
}

void TInstanceEndpoint::Queue(TReader& Reader, const std::string& Text) {
    if (Reader.Fd < 0)
        return;
    // Each line is the whole state: the oldest waiting ones make room, so a reader that does
    // not read loses lines, and one that reads again gets the newest state.
    while (!Reader.Waiting.empty() &&
           Reader.Sending.size() + Reader.WaitingBytes + Text.size() > FollowerBuffer) {
        Reader.WaitingBytes -= Reader.Waiting.front().size();
        Reader.Waiting.pop_front();
    }
    Reader.Waiting.push_back(Text);
    Reader.WaitingBytes += Text.size();
    Flush(Reader);
}

void TInstanceEndpoint::Flush(TReader& Reader) {
    while (Reader.Fd >= 0 && (!Reader.Sending.empty() || !Reader.Waiting.empty())) {
        if (Reader.Sending.empty()) {
            Reader.Sending = std::move(Reader.Waiting.front());
            Reader.Waiting.pop_front();
            Reader.WaitingBytes -= Reader.Sending.size();
        }
        const ssize_t n = ::send(Reader.Fd, Reader.Sending.data(), Reader.Sending.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            Reader.Sending.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Reader.Writable->setEnabled(true);
            return;
        } else {
            Drop(Reader);
            return;
        }
    }
    if (Reader.Fd < 0)
        return;
    Reader.Writable->setEnabled(false);
    if (!Reader.Follow)
        Drop(Reader);
}

void TInstanceEndpoint::Drop(TReader& Reader) {
    if (Reader.Fd < 0)
        return;
    // Called from the reader's own notifiers: they go once control is back in the loop.
    for (auto* notifier : {Reader.Readable.release(), Reader.Writable.release()}) {
        notifier->setEnabled(false);
        QObject::disconnect(notifier, nullptr, nullptr, nullptr);
        notifier->deleteLater();
    }
    ::close(Reader.Fd);
    Reader.Fd = -1;
    Reader.Sending.clear();
    Reader.Waiting.clear();
    Reader.WaitingBytes = 0;
}

void TInstanceEndpoint::Sweep() {
    std::erase_if(FReaders, [](const std::unique_ptr<TReader>& Reader) { return Reader->Fd < 0; });
}

void TInstanceEndpoint::Broadcast(const std::string& Line) {
    Sweep();
    for (const auto& reader : FReaders)
        if (reader->Follow)
            Queue(*reader, Line);
}

std::size_t TInstanceEndpoint::Followers() const {
    std::size_t n = 0;
    for (const auto& reader : FReaders)
        n += reader->Fd >= 0 && reader->Follow ? 1 : 0;
    return n;
}

std::size_t TInstanceEndpoint::Pending() const {
    std::size_t n = 0;
    for (const auto& reader : FReaders)
        n += reader->Sending.size() + reader->WaitingBytes;
    return n;
}
