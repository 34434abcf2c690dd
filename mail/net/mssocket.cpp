#include "mssocket.h"

#include "net/msconnectattempt.h"

#include "core/msprocess.h"
#include "core/msstrutils.h"
#include "net/mswsock.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace ms {

namespace {

constexpr int SD_SEND = 1;

void PollSleep(std::int32_t Delay) {
    if (Delay >= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(Delay));
}

using Clock = std::chrono::steady_clock;

// Milliseconds from now until End, for poll and QTimer: rounded up, so that a wait never ends
// early, and at most what an int holds (a longer wait passes in parts).
int MillisecondsUntil(Clock::time_point End) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(End - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

Clock::time_point SaturatingAdd(Clock::time_point From, Clock::duration Span) {
    return Span >= Clock::time_point::max() - From ? Clock::time_point::max() : From + Span;
}

// Counts an operation's inactivity from its start to its end, whichever way it ends.
class TimeOutCount {
public:
    // Reset also clears an expired count; a plain start leaves it expired.
    explicit TimeOutCount(TmsSocketBase& Socket, bool Reset = false) : FSocket(Socket) {
        if (Reset)
            FSocket.ResetTimeOut();
        else
            FSocket.StartTimeOut();
    }
    ~TimeOutCount() { Stop(); }
    TimeOutCount(const TimeOutCount&) = delete;
    TimeOutCount& operator=(const TimeOutCount&) = delete;

    void Stop() {
        if (FRunning) {
            FRunning = false;
            FSocket.StopTimeOut();
        }
    }

private:
    TmsSocketBase& FSocket;
    bool FRunning = true;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// TmsSocketBase

TmsSocketBase::TmsSocketBase(QObject* AOwner)
    : QObject(AOwner), FTimeCounter(std::make_unique<TmsTimeCounter>()) {}

TmsSocketBase::~TmsSocketBase() {
    DropNotifiers();
    FTimeCounter.reset();
    if (FSocket != INVALID_SOCKET)
        Winsock.closesocket(FSocket);
}

void TmsSocketBase::DropNotifiers() {
    FReadNotifier.reset();
    FWriteNotifier.reset();
}

void TmsSocketBase::ApplyBlocking(bool Value) {
    std::uint32_t arg = Value ? 0 : 1;
    if (Value) {
        DropNotifiers();
        if (Winsock.ioctlsocket(FSocket, FIONBIO_CMD, &arg) == SOCKET_ERROR)
            RaiseSocketError(Winsock.WSAGetLastError());
        FTimeCounter.reset();
    } else {
        if (Winsock.ioctlsocket(FSocket, FIONBIO_CMD, &arg) == SOCKET_ERROR)
            RaiseSocketError(Winsock.WSAGetLastError());
        if (!FTimeCounter) {
            FTimeCounter = std::make_unique<TmsTimeCounter>();
            FTimeCounter->SetLimit(FTimeOut);
        }
    }
    FBlocking = Value;
}

void TmsSocketBase::StartTimeOut() {
    if (FTimeCounter)
        FTimeCounter->Start();
}

void TmsSocketBase::StopTimeOut() {
    if (FTimeCounter)
        FTimeCounter->Stop();
}

void TmsSocketBase::ResetTimeOut() {
    if (FTimeCounter)
        FTimeCounter->Reset();
}

bool TmsSocketBase::TimedOut() const {
    return FTimeCounter && FTimeCounter->TimedOut();
}

void TmsSocketBase::RaiseSocketError(int Code) const {
    TmsWinsock::RaiseWinsockError(Code);
}

// ---------------------------------------------------------------------------------------------
// TmsSocket

TmsSocket::TmsSocket(QObject* AOwner) : TmsSocketBase(AOwner) {}

TmsSocket::~TmsSocket() {
    DropNotifiers();
}

void TmsSocket::SetTimeOut(std::int32_t Value) {
    FTimeOut = Value;
    if (FTimeCounter)
        FTimeCounter->SetLimit(Value);
}

void TmsSocket::SetCancelRequested(bool Value) {
    FCancelRequested.store(Value);
    if (Value) {
        if (QAbstractEventDispatcher* d = FDispatcher.load())
            d->wakeUp();
    }
}

void TmsSocket::ApplyLinger() {
    linger l{};
    l.l_onoff = 0;
    l.l_linger = 0;
    if (Winsock.setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l) == SOCKET_ERROR)
        RaiseSocketError(Winsock.WSAGetLastError());
}

void TmsSocket::EnsureEventLoop() {
    if (QCoreApplication::instance() == nullptr)
        throw Exception("Non-blocking mode needs a Qt application object");
    if (QAbstractEventDispatcher::instance() == nullptr) {
        QEventLoop makesDispatcher; // creates the thread's dispatcher as a side effect
    }
    QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
    if (d == nullptr)
        throw Exception("Non-blocking mode needs an event loop on this thread");
    FDispatcher.store(d);
}

void TmsSocket::SelectEvents() {
    if (FBlocking)
        return;
    DropNotifiers();
    FReadNotifier = std::make_unique<QSocketNotifier>(FSocket, QSocketNotifier::Read);
    FReadNotifier->setEnabled(false);
    QObject::connect(FReadNotifier.get(), &QSocketNotifier::activated, this,
                     [this] { OnReadReady(); });
    FWriteNotifier = std::make_unique<QSocketNotifier>(FSocket, QSocketNotifier::Write);
    FWriteNotifier->setEnabled(false);
    QObject::connect(FWriteNotifier.get(), &QSocketNotifier::activated, this,
                     [this] { OnWriteReady(); });
}

void TmsSocket::OnReadReady() {
    if (FReadNotifier)
        FReadNotifier->setEnabled(false);
    if (FSocket == INVALID_SOCKET)
        return;
    // Look without taking anything: a peek would also take a pending error, and the next
    // receive must still report a reset as one.
    pollfd p{};
    p.fd = FSocket;
    p.events = POLLIN | POLLRDHUP;
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLERR) != 0)
        return;
    int available = 0;
    if (::ioctl(FSocket, FIONREAD, &available) == 0 && available > 0)
        WndProc(TmsSocketEvent::Read, 0);
    else if ((p.revents & (POLLRDHUP | POLLHUP)) != 0)
        WndProc(TmsSocketEvent::Close, 0);
}

void TmsSocket::OnWriteReady() {
    if (FWriteNotifier)
        FWriteNotifier->setEnabled(false);
    if (FSocket == INVALID_SOCKET)
        return;
    WndProc(TmsSocketEvent::Write, 0);
}

void TmsSocket::WndProc(TmsSocketEvent Event, int Error) {
    // Runs inside the event loop: an exception from a handler is kept and raised by the wait.
    try {
        FAsyncError = static_cast<std::uint16_t>(Error);
        if (Error != 0)
            return;
        if (Event == TmsSocketEvent::Connect) {
            FConnected = true;
            if (OnConnected)
                OnConnected(this);
        } else if (Event == TmsSocketEvent::Close) {
            FPeerClosed = true;
            if (OnDisconnected)
                OnDisconnected(this);
        }
    } catch (...) {
        if (!FEventError)
            FEventError = std::current_exception();
    }
}

void TmsSocket::ResetState() {
    FAheadPos = FAheadEnd = 0;
    FTls.reset();
    FTlsWant = TmsTlsWant::None;
    FConnected = false;
    FPeerClosed = false;
    FCancelRequested.store(false);
    FAsyncError = 0;
    FConnectError = 0;
    FEventError = nullptr;
    // A blocking connection counts no time: the counter goes now (ApplyBlocking would drop it
    // anyway), so a blocking check never needs a timer.
    if (FBlocking)
        FTimeCounter.reset();
    ResetTimeOut();
}

// ---------------------------------------------------------------------------------------------
// The wait seam: the only code that differs between the modes.

void TmsSocket::Wait(TmsWaitFor What) {
    // Each wait starts after progress (or at the start of an operation), so bounding it by
    // TimeOut bounds the inactivity.
    const auto idleEnd = FTimeOut > 0 ? SaturatingAdd(Clock::now(), std::chrono::seconds(FTimeOut))
                                      : Clock::time_point::max();
    WaitAny(&FSocket, 1, What, Clock::time_point::max(), idleEnd);
}

void TmsSocket::WaitAny(const TSocket* Sockets, std::size_t Count, TmsWaitFor What,
                        Clock::time_point WakeAt, Clock::time_point IdleEnd) {
    if (Clock::now() >= FDeadline)
        throw EmsTimedOutError();
    if (FBlocking)
        PollWait(Sockets, Count, What, WakeAt, IdleEnd);
    else
        EventWait(Sockets, Count, What, WakeAt);
}

void TmsSocket::PollWait(const TSocket* Sockets, std::size_t Count, TmsWaitFor What,
                         Clock::time_point WakeAt, Clock::time_point IdleEnd) {
    const auto limit = std::min(FDeadline, IdleEnd);
    const auto end = std::min(limit, WakeAt);
    // The one socket of a connection needs no allocation on every wait.
    pollfd one{};
    std::vector<pollfd> many(Count > 1 ? Count : 0);
    pollfd* fds = Count > 1 ? many.data() : &one;
    for (std::size_t i = 0; i < Count; ++i) {
        fds[i].fd = Sockets[i];
        fds[i].events = What == TmsWaitFor::Write ? POLLOUT : POLLIN;
    }
    for (;;) {
        const int r = ::poll(fds, static_cast<nfds_t>(Count),
                             end == Clock::time_point::max() ? -1 : MillisecondsUntil(end));
        if (r > 0)
            return; // ready, or an error the next call reports
        if (r == 0) {
            const auto now = Clock::now();
            if (now >= limit)
                throw EmsTimedOutError();
            if (now >= WakeAt)
                return;
            continue; // a wait longer than poll can take passes in parts
        }
        if (errno != EINTR)
            RaiseSocketError(TmsWinsock::MapErrno(errno));
    }
}

void TmsSocket::EventWait(const TSocket* Sockets, std::size_t Count, TmsWaitFor What,
                          Clock::time_point WakeAt) {
    // The connection's own notifiers report its events; other sockets (connect attempts) only
    // need to wake the loop.
    std::vector<std::unique_ptr<QSocketNotifier>> others;
    for (std::size_t i = 0; i < Count; ++i) {
        if (FSocket != INVALID_SOCKET && Sockets[i] == FSocket) {
            if (FReadNotifier)
                FReadNotifier->setEnabled(true);
            if (FWriteNotifier && What == TmsWaitFor::Write)
                FWriteNotifier->setEnabled(true);
        } else {
            auto n = std::make_unique<QSocketNotifier>(Sockets[i], What == TmsWaitFor::Write
                                                                       ? QSocketNotifier::Write
                                                                       : QSocketNotifier::Read);
            QObject::connect(n.get(), &QSocketNotifier::activated, n.get(),
                             [p = n.get()] { p->setEnabled(false); });
            others.push_back(std::move(n));
        }
    }
    if (FDeadline != Clock::time_point::max()) {
        if (!FDeadlineTimer) {
            FDeadlineTimer = std::make_unique<QTimer>();
            FDeadlineTimer->setSingleShot(true);
        }
        FDeadlineTimer->start(MillisecondsUntil(FDeadline));
    }
    if (WakeAt != Clock::time_point::max()) {
        if (!FWakeTimer) {
            FWakeTimer = std::make_unique<QTimer>();
            FWakeTimer->setSingleShot(true);
        }
        FWakeTimer->start(MillisecondsUntil(WakeAt));
    }
    // Blocks until an event arrives: readiness, the counter's one-second tick, the deadline, the
    // next attempt's time or a wake-up from SetCancelRequested. Never spins.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (FDeadlineTimer)
        FDeadlineTimer->stop();
    if (FWakeTimer)
        FWakeTimer->stop();
    others.clear();
    if (FReadNotifier)
        FReadNotifier->setEnabled(false);
    if (FWriteNotifier)
        FWriteNotifier->setEnabled(false);
    if (FEventError) {
        std::exception_ptr e = std::exchange(FEventError, nullptr);
        std::rethrow_exception(e);
    }
    if (Clock::now() >= FDeadline)
        throw EmsTimedOutError();
}

void TmsSocket::Transferred() {
    ResetTimeOut();
    if (!FBlocking)
        ProcessMessages();
}

void TmsSocket::RaiseIfInterrupted() const {
    if (TimedOut())
        throw EmsTimedOutError();
    if (CancelRequested())
        throw EmsCanceledError();
}

int TmsSocket::TrySend(const char* Buffer, int Count) {
    return FTls ? FTls->Write(Buffer, Count, FTlsWant)
                : Winsock.send(FSocket, Buffer, Count, MSG_DONTWAIT);
}

int TmsSocket::TryReceive(char* Buffer, int Count) {
    return FTls ? FTls->Read(Buffer, Count, FTlsWant)
                : Winsock.recv(FSocket, Buffer, Count, MSG_DONTWAIT);
}

// ---------------------------------------------------------------------------------------------
// The operations, each once for both modes.

void TmsSocket::SendBuffer(const char* Buffer, int Count) {
    TimeOutCount count(*this);
    int sent = 0;
    bool done = false;
    do {
        const int n = TrySend(Buffer + sent, Count - sent);
        FLastCallResult = n;
        if (n == SOCKET_ERROR) {
            const int err = Winsock.WSAGetLastError();
            if (err == wsa::WSAEWOULDBLOCK)
                Wait(WaitDirection(TmsWaitFor::Write));
            else if (!Interrupted())
                RaiseSocketError(err);
        } else {
            sent += n;
            done = sent == Count;
            Transferred();
        }
        PollSleep(FPollDelay);
    } while (!done && !Interrupted());
    count.Stop();
    RaiseIfInterrupted();
}

int TmsSocket::ReceiveBuffer(char* Buffer, int Count) {
    if (Count > 0 && FAheadPos < FAheadEnd) {
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(Count), FAheadEnd - FAheadPos);
        std::memcpy(Buffer, FAhead.data() + FAheadPos, n);
        Consume(n);
        return static_cast<int>(n);
    }
    // One call in non-blocking mode; blocking mode waits for something to take, as a blocking
    // recv does, bounded like every wait.
    for (;;) {
        const int n = TryReceive(Buffer, Count);
        if (!FBlocking || n != SOCKET_ERROR || Winsock.WSAGetLastError() != wsa::WSAEWOULDBLOCK)
            return n;
        Wait(WaitDirection(TmsWaitFor::Read));
    }
}

void TmsSocket::Consume(std::size_t Count) {
    FAheadPos += std::min(Count, FAheadEnd - FAheadPos);
    if (FAheadPos == FAheadEnd)
        FAheadPos = FAheadEnd = 0;
}

int TmsSocket::ReceiveAhead() {
    // What is kept moves to the front, so that the longest line always fits behind it.
    if (FAheadPos > 0) {
        std::memmove(FAhead.data(), FAhead.data() + FAheadPos, FAheadEnd - FAheadPos);
        FAheadEnd -= FAheadPos;
        FAheadPos = 0;
    }
    const std::size_t size =
        FReadAhead ? std::max<std::size_t>(ReadAheadSize, FAheadEnd + 1) : FAheadEnd + 1;
    if (FAhead.size() < size)
        FAhead.resize(size);
    const std::size_t want = FReadAhead ? FAhead.size() - FAheadEnd : 1;
    const int n = TryReceive(FAhead.data() + FAheadEnd, static_cast<int>(want));
    if (n > 0)
        FAheadEnd += static_cast<std::size_t>(n);
    return n;
}

void TmsSocket::SendLine(const std::string& Text) {
    SendLine(Text, Text);
}

void TmsSocket::SendLine(const std::string& Text, std::string_view TraceText) {
    // The line goes out up to its first zero byte, as the zero-terminated buffer of old did.
    std::string line(Text.c_str());
    TraceLine(true, std::string(TraceText));
    line += "\r\n";
    SendBuffer(line.data(), static_cast<int>(line.size()));
}

void TmsSocket::ReadLine(std::string& Line) {
    // The line is looked for in what was read ahead, then in what each receive adds: one byte at
    // a time with read-ahead off (nothing after the line's LF is ever taken from the socket), a
    // block with it on.
    constexpr std::size_t longest = MaxLineBytes;
    std::size_t scanned = 0; // bytes kept that hold no LF
    std::size_t take = 0;    // bytes of the line with its LF, once known
    bool done = false;
    bool tooLong = false;
    TimeOutCount count(*this);
    const auto look = [&] {
        const std::string_view kept = Buffered();
        const std::size_t window = std::min(kept.size(), longest + 1);
        // The line ends at its LF even when a zero byte came before it. An empty view may have
        // no data at all, which memchr must not be given.
        const void* lf =
            window > scanned ? std::memchr(kept.data() + scanned, '\n', window - scanned) : nullptr;
        if (lf != nullptr) {
            take = static_cast<std::size_t>(static_cast<const char*>(lf) - kept.data()) + 1;
            tooLong = take > longest;
            return true;
        }
        scanned = window;
        if (kept.size() > longest) {
            take = longest + 1;
            tooLong = true;
            return true;
        }
        return false;
    };
    if (look()) {
        // Served from what was read ahead: progress as a receive that moved it would be.
        done = true;
        ResetTimeOut();
        if (CancelRequested())
            throw EmsCanceledError();
    }
    while (!done && !Interrupted()) {
        const int n = ReceiveAhead();
        FLastCallResult = n;
        if (CancelRequested())
            throw EmsCanceledError();
        if (n == SOCKET_ERROR) {
            const int err = Winsock.WSAGetLastError();
            if (err == wsa::WSAEWOULDBLOCK)
                Wait(WaitDirection(TmsWaitFor::Read));
            else if (!Interrupted())
                RaiseSocketError(err);
        } else {
            if (n == 0) {
                FPeerClosed = true;
                take = FAheadEnd - FAheadPos;
                done = true;
            } else {
                done = look();
            }
            Transferred();
        }
        PollSleep(FPollDelay);
    }
    PollSleep(FPollDelay);
    count.Stop();
    RaiseIfInterrupted();
    if (tooLong) {
        // As many bytes go as the byte-wise read would have taken.
        Consume(longest + 1);
        throw EmsTooMuchDataError();
    }

    // The text before the LF, cut at a zero byte; then the first CR goes, wherever it stands.
    const std::string_view line = Buffered().substr(0, take);
    const std::size_t lf = line.find('\n');
    const std::size_t end = lf == std::string_view::npos ? line.size() : lf;
    Line.assign(line.data(), ::strnlen(line.data(), end));
    Consume(take);
    const std::size_t cr = Line.find('\r');
    if (cr != std::string::npos)
        Line.erase(cr, 1);
    TraceLine(false, Line);
}

void TmsSocket::Disconnect() {
    if (FSocket == INVALID_SOCKET)
        return;
    DropNotifiers();
    FAheadPos = FAheadEnd = 0;
    if (FTls) {
        FTls->Shutdown();
        FTls.reset();
    }
    int r = Winsock.shutdown(FSocket, SD_SEND);
    FLastCallResult = r;
    // After a reset this base reports "not connected" where Windows did not: nothing to shut
    // down then, so go on and close.
    if (r == SOCKET_ERROR && Winsock.WSAGetLastError() != wsa::WSAENOTCONN)
        RaiseSocketError(Winsock.WSAGetLastError());
    r = Winsock.closesocket(FSocket);
    FLastCallResult = r;
    if (r == SOCKET_ERROR) {
        // The descriptor is released even when close fails; never close it a second time.
        const int err = Winsock.WSAGetLastError();
        FSocket = INVALID_SOCKET;
        RaiseSocketError(err);
    }
    if (OnDisconnected)
        OnDisconnected(this);
    FSocket = INVALID_SOCKET;
}

void TmsSocket::CloseSocket() noexcept {
    DropNotifiers();
    FAheadPos = FAheadEnd = 0;
    if (FTls) {
        FTls->Shutdown();
        FTls.reset();
    }
    if (FSocket != INVALID_SOCKET) {
        Winsock.closesocket(FSocket);
        FSocket = INVALID_SOCKET;
    }
}

void TmsSocket::StartTLS(const std::string& ServerName) {
    if (FSocket == INVALID_SOCKET)
        RaiseSocketError(wsa::WSAENOTCONN);
    FTls.reset();
    FTlsWant = TmsTlsWant::None;
    FPeerCertificate.reset();
    if (FAheadPos < FAheadEnd) {
        // Read along with the reply that let TLS start, so sent before it: nothing vouches for
        // these bytes, and neither the handshake nor a later read may take them.
        FAheadPos = FAheadEnd = 0;
        throw EmsTlsError("TLS handshake failed: the server sent data before TLS started");
    }
    auto session = std::make_unique<TmsTlsSession>(FSocket, ServerName, FTrust);
    TimeOutCount count(*this, true);
    TmsTlsWant want = TmsTlsWant::None;
    try {
        while (!session->Handshake(want)) {
            Wait(want == TmsTlsWant::Write ? TmsWaitFor::Write : TmsWaitFor::Read);
            RaiseIfInterrupted();
        }
    } catch (...) {
        FPeerCertificate = session->PeerCertificate();
        throw;
    }
    FPeerCertificate = session->PeerCertificate();
    count.Stop();
    FTls = std::move(session);
}

void TmsSocket::TraceLine(bool Outgoing, const std::string& Line) {
    if (OnTrace)
        OnTrace(this, Outgoing, Line);
}

// ---------------------------------------------------------------------------------------------
// TmsClientSocket

TmsClientSocket::TmsClientSocket(QObject* AOwner) : TmsSocket(AOwner) {}

TmsClientSocket::~TmsClientSocket() = default;

void TmsClientSocket::SetHost(const ShortString& Value) {
    TmsServerText t = SplitServerText(Value.str(), FDefaultPort);
    FHost = std::move(t.Host);
    if (t.Port)
        FPort = *t.Port;
    else if (FDefaultPort > 0)
        FPort = FDefaultPort;
}

std::string TmsClientSocket::ServerName() const {
    return UnbracketHost(FHost.str());
}

int TmsClientSocket::ReplyCode(const std::string&) {
    return 1;
}

namespace {

// Connect attempts still under way; those not kept are closed.
struct Attempts {
    std::vector<TSocket> Sockets;
    Attempts() = default;
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;
    ~Attempts() {
        for (TSocket s : Sockets)
            Winsock.closesocket(s);
    }
    void Drop(std::size_t Index) {
        Winsock.closesocket(Sockets[Index]);
        Sockets.erase(Sockets.begin() + static_cast<std::ptrdiff_t>(Index));
    }
};

// False while the connect of S is under way, else true with its outcome in Error (a Windows Sockets
// number, 0 for connected).
bool ConnectDone(TSocket S, int& Error) {
    pollfd p{};
    p.fd = S;
    p.events = POLLOUT;
    if (::poll(&p, 1, 0) <= 0)
        return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(S, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
    Error = TmsWinsock::MapErrno(err);
    return true;
}

// The addresses of Host and the attempt already made on the first of them, from Early when it
// was started for Host and Port; else resolved here, with no attempt made. One started for
// another server is closed unused.
std::optional<TmsConnectAttempt> TakeEarlyAttempt(TmsEarlyConnection Early, const std::string& Host,
                                                  std::uint16_t Port,
                                                  std::vector<TmsSocketAddress>& Addresses) {
    const bool own = Early.Started() && Early.Host() == Host && Early.Port() == Port;
    if (own && Early.ResolveError() != 0) {
        Winsock.WSASetLastError(Early.ResolveError());
        TmsWinsock::RaiseWinsockError(Early.ResolveError());
    }
    // Its attempt may have been taken by whoever holds it.
    std::unique_ptr<TmsEarlyAttempt> attempt = own ? Early.TakeAttempt() : nullptr;
    if (!attempt) {
        Addresses = Winsock.GetHostAddresses(Host, Port);
        return std::nullopt;
    }
    Addresses = std::move(attempt->Addresses);
    return attempt->First;
}

} // namespace

void TmsClientSocket::Connect() {
    // First of all: restarting the counter in ResetState already needs this thread's dispatcher.
    if (!FBlocking)
        EnsureEventLoop();
    // What an earlier connection (or a failed attempt) still holds would leak otherwise.
    CloseSocket();
    ResetState();
    if (!FBlocking && !FTimeCounter) {
        FTimeCounter = std::make_unique<TmsTimeCounter>();
        FTimeCounter->SetLimit(FTimeOut);
    }
    if (OnConnecting)
        OnConnecting(this);
    std::vector<TmsSocketAddress> addresses;
    const std::optional<TmsConnectAttempt> early = TakeEarlyAttempt(
        std::move(FEarly), ServerName(), static_cast<std::uint16_t>(FPort), addresses);

    // Every attempt connects without blocking, in either mode, so that its wait is bounded like
    // any other; the next one starts when the one before failed or has not connected in time.
    Attempts pending;
    TSocket winner = INVALID_SOCKET;
    int lastError = 0;
    std::size_t next = 0;
    const auto idleEnd = FTimeOut > 0 ? SaturatingAdd(Clock::now(), std::chrono::seconds(FTimeOut))
                                      : Clock::time_point::max();
    auto nextStart = Clock::now();
    const auto record = [&](const TmsConnectAttempt& Attempt) {
        ++next;
        if (Attempt.SetUpError != 0)
            RaiseSocketError(Attempt.SetUpError);
        FLastCallResult = Attempt.ConnectResult;
        if (Attempt.Socket == INVALID_SOCKET)
            lastError = Attempt.ConnectError;
        else
            pending.Sockets.push_back(Attempt.Socket);
        nextStart = SaturatingAdd(Clock::now(), AttemptDelay);
    };
    if (early)
        record(*early);
    {
        TimeOutCount count(*this);
        while (winner == INVALID_SOCKET && !Interrupted()) {
            if (next < addresses.size() && (pending.Sockets.empty() || Clock::now() >= nextStart)) {
                record(StartConnectAttempt(addresses[next]));
                continue;
            }
            if (pending.Sockets.empty())
                break; // every address failed
            WaitAny(pending.Sockets.data(), pending.Sockets.size(), TmsWaitFor::Write,
                    next < addresses.size() ? nextStart : Clock::time_point::max(), idleEnd);
            for (std::size_t i = 0; i < pending.Sockets.size();) {
                int error = 0;
                if (!ConnectDone(pending.Sockets[i], error)) {
                    ++i;
                } else if (error == 0) {
                    winner = pending.Sockets[i];
                    pending.Sockets.erase(pending.Sockets.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                } else {
                    lastError = error;
                    pending.Drop(i);
                    nextStart = Clock::now(); // a failure lets the next address start at once
                }
            }
        }
    }
    if (winner == INVALID_SOCKET) {
        RaiseIfInterrupted();
        FConnectError = lastError;
        FAsyncError = static_cast<std::uint16_t>(lastError);
        RaiseSocketError(lastError);
    }
    FSocket = winner;
    ApplyBlocking(FBlocking);
    SelectEvents();
    if (!FBlocking) {
        // Non-blocking mode knows the connection as an event as well.
        WndProc(TmsSocketEvent::Connect, 0);
        if (FEventError)
            std::rethrow_exception(std::exchange(FEventError, nullptr));
    }
    RaiseIfInterrupted();
    if (FBlocking)
        FLastCallResult = 0; // what the blocking connect this stands for returns
    if (OnConnected)
        OnConnected(this);
    // After OnConnected, so that whoever watches the socket has it during the handshake too.
    if (FSecurity == TmsSecurity::SslTls)
        StartTLS(ServerName());
}

int TmsClientSocket::ReadReply(std::string& Reply) {
    ReadLine(Reply);
    return ReplyCode(Reply);
}

int TmsClientSocket::ReadResponse() {
    const int code = ReadReply(FLastReply);
    if (code <= 0 || FLastReply.find('-') != 3)
        return code;
    for (int line = 1;; ++line) {
        // A reply that never ends would hold the reader for good.
        if (line > MaxContinuationLines)
            throw Exception("Error receiving data - server has misbehaved");
        const int code2 = ReadReply(FLastReply);
        if (FLastReply.empty())
            throw Exception("Error receiving data - server has misbehaved");
        if (!FBlocking && FPeerClosed)
            break;
        if (code2 == code && FLastReply.find(' ') == 3)
            break;
    }
    return code;
}

} // namespace ms
