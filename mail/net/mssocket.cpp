#include "mssocket.h"

#include "core/msprocess.h"
#include "core/msstrutils.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace ms {

namespace {

constexpr int AF_INET_VALUE = 2;
constexpr int SOCK_STREAM_VALUE = 1;
constexpr int SD_SEND = 1;

void PollSleep(std::int32_t Delay) {
    if (Delay >= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(Delay));
}

bool IsPending(int Error) {
    // The base reports a connection under way as EINPROGRESS where Windows said would-block.
    return Error == wsa::WSAEWOULDBLOCK || Error == wsa::WSAEINPROGRESS;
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
    FConnectPending = false;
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
    // While connecting the write side reports the outcome.
    if (FConnectPending || FSocket == INVALID_SOCKET)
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
    if (FConnectPending)
        ConnectReady();
    else
        WndProc(TmsSocketEvent::Write, 0);
}

void TmsSocket::ConnectReady() {
    FConnectPending = false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
    FConnectError = TmsWinsock::MapErrno(err);
    // Only non-blocking mode knows the connection as an event.
    if (!FBlocking)
        WndProc(TmsSocketEvent::Connect, FConnectError);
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
    if (Clock::now() >= FDeadline)
        throw EmsTimedOutError();
    if (FBlocking)
        PollWait(What);
    else
        EventWait(What);
}

void TmsSocket::PollWait(TmsWaitFor What) {
    // Each wait starts after progress (or at the start of an operation), so bounding it by
    // TimeOut bounds the inactivity.
    auto end = FDeadline;
    if (FTimeOut > 0)
        end = std::min(end, SaturatingAdd(Clock::now(), std::chrono::seconds(FTimeOut)));
    pollfd p{};
    p.fd = FSocket;
    p.events = What == TmsWaitFor::Write ? POLLOUT : POLLIN;
    for (;;) {
        const int r = ::poll(&p, 1, end == Clock::time_point::max() ? -1 : MillisecondsUntil(end));
        if (r > 0) {
            // Ready, or an error the next call reports.
            if (FConnectPending)
                ConnectReady();
            return;
        }
        if (r == 0) {
            if (Clock::now() < end)
                continue; // a wait longer than poll can take passes in parts
            throw EmsTimedOutError();
        }
        if (errno != EINTR)
            RaiseSocketError(TmsWinsock::MapErrno(errno));
    }
}

void TmsSocket::EventWait(TmsWaitFor What) {
    if (FReadNotifier)
        FReadNotifier->setEnabled(true);
    if (FWriteNotifier && (What == TmsWaitFor::Write || FConnectPending))
        FWriteNotifier->setEnabled(true);
    if (FDeadline != Clock::time_point::max()) {
        if (!FDeadlineTimer) {
            FDeadlineTimer = std::make_unique<QTimer>();
            FDeadlineTimer->setSingleShot(true);
        }
        FDeadlineTimer->start(MillisecondsUntil(FDeadline));
    }
    // Blocks until an event arrives: readiness, the counter's one-second tick, the deadline or a
    // wake-up from SetCancelRequested. Never spins.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (FDeadlineTimer)
        FDeadlineTimer->stop();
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
    // One call in non-blocking mode; blocking mode waits for something to take, as a blocking
    // recv does, bounded like every wait.
    for (;;) {
        const int n = TryReceive(Buffer, Count);
        if (!FBlocking || n != SOCKET_ERROR || Winsock.WSAGetLastError() != wsa::WSAEWOULDBLOCK)
            return n;
        Wait(WaitDirection(TmsWaitFor::Read));
    }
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
    char buffer[LineBufferSize] = {};
    int received = 0;
    bool done = false;
    TimeOutCount count(*this);
    do {
        // One byte at a time: nothing after the line's LF is ever taken from the socket.
        const int n = TryReceive(buffer + received, 1);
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
            if (n == 0)
                FPeerClosed = true;
            // The line ends at its LF even when a zero byte came before it.
            done = n == 0 || buffer[received] == '\n';
            received += n;
            Transferred();
        }
        if (received > MaxLineBytes)
            done = true;
        PollSleep(FPollDelay);
    } while (!done && !Interrupted());
    PollSleep(FPollDelay);
    count.Stop();
    RaiseIfInterrupted();
    if (received > MaxLineBytes)
        throw EmsTooMuchDataError();

    // The text before the LF, cut at a zero byte; then the first CR goes, wherever it stands.
    const char* lf = static_cast<const char*>(std::memchr(buffer, '\n', received));
    const std::size_t end = lf ? static_cast<std::size_t>(lf - buffer) : received;
    Line.assign(buffer, ::strnlen(buffer, end));
    const std::size_t cr = Line.find('\r');
    if (cr != std::string::npos)
        Line.erase(cr, 1);
    TraceLine(false, Line);
}

void TmsSocket::Disconnect() {
    if (FSocket == INVALID_SOCKET)
        return;
    DropNotifiers();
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
    auto session = std::make_unique<TmsTlsSession>(FSocket, ServerName);
    TimeOutCount count(*this, true);
    TmsTlsWant want = TmsTlsWant::None;
    while (!session->Handshake(want)) {
        Wait(want == TmsTlsWant::Write ? TmsWaitFor::Write : TmsWaitFor::Read);
        RaiseIfInterrupted();
    }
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
    const std::string& v = Value.str();
    const std::size_t colon = v.find(':');
    if (colon != std::string::npos) {
        FHost = v.substr(0, colon);
        const auto port = TryStrToInt(std::string_view(v).substr(colon + 1));
        // Only the low 16 bits of the number remain.
        FPort = port ? static_cast<std::int16_t>(static_cast<std::uint16_t>(*port)) : FDefaultPort;
    } else {
        FHost = Value;
        if (FDefaultPort > 0)
            FPort = FDefaultPort;
    }
}

int TmsClientSocket::ReplyCode(const std::string&) {
    return 1;
}

void TmsClientSocket::Connect() {
    // First of all: restarting the counter in ResetState already needs this thread's dispatcher.
    if (!FBlocking)
        EnsureEventLoop();
    // What an earlier connection (or a failed attempt) still holds would leak otherwise.
    CloseSocket();
    ResetState();
    if (OnConnecting)
        OnConnecting(this);
    FSocket = Winsock.socket(AF_INET_VALUE, SOCK_STREAM_VALUE, 0);
    if (FSocket == INVALID_SOCKET)
        RaiseSocketError(Winsock.WSAGetLastError());
    ApplyLinger();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = Winsock.htons(static_cast<std::uint16_t>(FPort));
    address.sin_addr.s_addr = Winsock.GetInetAddr(Winsock.GetHostAddress(FHost.str()));

    ApplyBlocking(FBlocking);
    SelectEvents();

    // The connect itself never blocks, in either mode, so that its wait is bounded like any other.
    const auto setNonBlocking = [this](bool Value) {
        std::uint32_t arg = Value ? 1 : 0;
        if (Winsock.ioctlsocket(FSocket, FIONBIO_CMD, &arg) == SOCKET_ERROR)
            RaiseSocketError(Winsock.WSAGetLastError());
    };
    if (FBlocking)
        setNonBlocking(true);
    FConnectPending = true;
    const int r =
        Winsock.connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    FLastCallResult = r;
    if (r == SOCKET_ERROR && !IsPending(Winsock.WSAGetLastError())) {
        FConnectPending = false;
        RaiseSocketError(Winsock.WSAGetLastError());
    }
    {
        TimeOutCount count(*this);
        try {
            // Even a connect done at once is taken through the wait: non-blocking mode reports
            // it as an event.
            while (FConnectPending && !Interrupted())
                Wait(TmsWaitFor::Write);
        } catch (...) {
            FConnectPending = false;
            throw;
        }
        FConnectPending = false;
    }
    if (FConnectError != 0)
        RaiseSocketError(FConnectError);
    RaiseIfInterrupted();
    if (FBlocking) {
        FLastCallResult = 0; // what the blocking connect this stands for returns
        setNonBlocking(false);
    }
    if (OnConnected)
        OnConnected(this);
    // After OnConnected, so that whoever watches the socket has it during the handshake too.
    if (FSecurity == TmsSecurity::SslTls)
        StartTLS(FHost.str());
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
