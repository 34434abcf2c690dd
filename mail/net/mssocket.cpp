#include "mssocket.h"

#include "core/msprocess.h"
#include "core/msstrutils.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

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
        WndProc(FD_READ, 0);
    else if ((p.revents & (POLLRDHUP | POLLHUP)) != 0)
        WndProc(FD_CLOSE, 0);
}

void TmsSocket::OnWriteReady() {
    if (FWriteNotifier)
        FWriteNotifier->setEnabled(false);
    if (FSocket == INVALID_SOCKET)
        return;
    if (FConnectPending) {
        FConnectPending = false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        WndProc(FD_CONNECT, TmsWinsock::MapErrno(err));
    } else {
        WndProc(FD_WRITE, 0);
    }
}

void TmsSocket::WndProc(int Event, int Error) {
    // Runs inside the event loop: an exception from a handler is kept and raised by the wait.
    try {
        FAsyncError = static_cast<std::uint16_t>(Error);
        if (Error != 0)
            return;
        if (Event == FD_CONNECT) {
            FConnected = true;
            if (OnConnected)
                OnConnected(this);
        } else if (Event == FD_CLOSE) {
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
    FEventError = nullptr;
    // A blocking connection counts no time: the counter goes now (ApplyBlocking would drop it
    // anyway), so a blocking check never needs a timer.
    if (FBlocking)
        FTimeCounter.reset();
    ResetTimeOut();
}

void TmsSocket::BlockingWait(bool ForWrite) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = FTimeOut > 0;
    const auto deadline = Clock::now() + std::chrono::seconds(bounded ? FTimeOut : 0);
    pollfd p{};
    p.fd = FSocket;
    p.events = ForWrite ? POLLOUT : POLLIN;
    for (;;) {
        int wait = -1;
        if (bounded) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // poll takes an int of milliseconds: a TimeOut over about 24 days waits in parts.
            wait =
                left > 0
                    ? static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()))
                    : 0;
        }
        const int r = ::poll(&p, 1, wait);
        if (r > 0)
            return; // ready, or an error the next call reports
        if (r == 0) {
            if (wait == std::numeric_limits<int>::max())
                continue; // only a part of the wait has passed
            throw EmsTimedOutError();
        }
        if (errno != EINTR)
            RaiseSocketError(TmsWinsock::MapErrno(errno));
    }
}

void TmsSocket::WaitEvents(bool ForWrite) {
    if (FReadNotifier)
        FReadNotifier->setEnabled(true);
    if (FWriteNotifier && (ForWrite || FConnectPending))
        FWriteNotifier->setEnabled(true);
    // Blocks until an event arrives: readiness, the counter's one-second tick or a wake-up from
    // SetCancelRequested. Never spins.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (FReadNotifier)
        FReadNotifier->setEnabled(false);
    if (FWriteNotifier)
        FWriteNotifier->setEnabled(false);
    if (FEventError) {
        std::exception_ptr e = std::exchange(FEventError, nullptr);
        std::rethrow_exception(e);
    }
}

void TmsSocket::SendBuffer(const char* Buffer, int Count) {
    StartTimeOut();
    int sent = 0;
    bool done = false;
    do {
        const int n =
            FTls ? TLSSend(Buffer + sent, Count - sent)
                 : Winsock.send(FSocket, Buffer + sent, Count - sent, FBlocking ? MSG_DONTWAIT : 0);
        FLastCallResult = n;
        if (n == SOCKET_ERROR) {
            const int err = Winsock.WSAGetLastError();
            if (FBlocking) {
                if (err != wsa::WSAEWOULDBLOCK)
                    RaiseSocketError(err);
                BlockingWait(WaitForWrite(true));
            } else if (err == wsa::WSAEWOULDBLOCK) {
                WaitEvents(WaitForWrite(true));
            } else if (!CancelRequested() && !TimedOut()) {
                StopTimeOut();
                RaiseSocketError(err);
            }
        } else {
            sent += n;
            done = sent == Count;
            ResetTimeOut();
            if (!FBlocking)
                ProcessMessages();
        }
        PollSleep(FPollDelay);
    } while (!done && !TimedOut() && !CancelRequested());
    StopTimeOut();
    if (TimedOut())
        throw EmsTimedOutError();
    if (CancelRequested())
        throw EmsCanceledError();
}

int TmsSocket::ReceiveBuffer(char* Buffer, int Count) {
    if (FTls)
        return TLSReceive(Buffer, Count);
    if (!FBlocking)
        return Winsock.recv(FSocket, Buffer, Count, 0);
    for (;;) {
        const int n = Winsock.recv(FSocket, Buffer, Count, MSG_DONTWAIT);
        if (n != SOCKET_ERROR || Winsock.WSAGetLastError() != wsa::WSAEWOULDBLOCK)
            return n;
        BlockingWait(false);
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
    StartTimeOut();
    do {
        const int n = ReceiveBuffer(buffer + received, 1);
        FLastCallResult = n;
        if (CancelRequested()) {
            StopTimeOut();
            throw EmsCanceledError();
        }
        if (n == SOCKET_ERROR) {
            const int err = Winsock.WSAGetLastError();
            if (FBlocking) {
                RaiseSocketError(err);
            } else if (err == wsa::WSAEWOULDBLOCK || err == 0) {
                WaitEvents(WaitForWrite(false));
            } else if (!CancelRequested() && !TimedOut()) {
                StopTimeOut();
                RaiseSocketError(err);
            }
        } else {
            if (n == 0)
                FPeerClosed = true;
            ResetTimeOut();
            // The line ends at its LF even when a zero byte came before it.
            done = n == 0 || buffer[received] == '\n';
            received += n;
            if (!FBlocking)
                ProcessMessages();
        }
        if (received > MaxLineBytes)
            done = true;
        PollSleep(FPollDelay);
    } while (!done && !TimedOut() && !CancelRequested());
    PollSleep(FPollDelay);
    StopTimeOut();
    if (TimedOut())
        throw EmsTimedOutError();
    if (CancelRequested())
        throw EmsCanceledError();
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
    ResetTimeOut();
    try {
        TmsTlsWant want = TmsTlsWant::None;
        while (!session->Handshake(want)) {
            if (FBlocking) {
                BlockingWait(want == TmsTlsWant::Write);
                continue;
            }
            WaitEvents(want == TmsTlsWant::Write);
            if (TimedOut())
                throw EmsTimedOutError();
            if (CancelRequested())
                throw EmsCanceledError();
        }
    } catch (...) {
        StopTimeOut();
        throw;
    }
    StopTimeOut();
    FTls = std::move(session);
}

int TmsSocket::TLSReceive(char* Buffer, int Count) {
    for (;;) {
        int n = SOCKET_ERROR;
        try {
            n = FTls->Read(Buffer, Count, FTlsWant);
        } catch (...) {
            StopTimeOut();
            throw;
        }
        if (n != SOCKET_ERROR || FTlsWant == TmsTlsWant::None || !FBlocking)
            return n;
        BlockingWait(FTlsWant == TmsTlsWant::Write);
    }
}

int TmsSocket::TLSSend(const char* Buffer, int Count) {
    try {
        return FTls->Write(Buffer, Count, FTlsWant);
    } catch (...) {
        StopTimeOut();
        throw;
    }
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

    if (FBlocking) {
        // A blocking connect is made non-blocking for the moment, so that TimeOut bounds it.
        std::uint32_t on = 1;
        if (Winsock.ioctlsocket(FSocket, FIONBIO_CMD, &on) == SOCKET_ERROR)
            RaiseSocketError(Winsock.WSAGetLastError());
        int r =
            Winsock.connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (r == SOCKET_ERROR) {
            const int err = Winsock.WSAGetLastError();
            FLastCallResult = r;
            if (!IsPending(err))
                RaiseSocketError(err);
            BlockingWait(true);
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &soError, &len) < 0)
                soError = errno;
            if (soError != 0)
                RaiseSocketError(TmsWinsock::MapErrno(soError));
            r = 0;
        }
        FLastCallResult = r;
        std::uint32_t off = 0;
        if (Winsock.ioctlsocket(FSocket, FIONBIO_CMD, &off) == SOCKET_ERROR)
            RaiseSocketError(Winsock.WSAGetLastError());
    } else {
        FConnectPending = true;
        const int r =
            Winsock.connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        FLastCallResult = r;
        if (r == SOCKET_ERROR && !IsPending(Winsock.WSAGetLastError())) {
            FConnectPending = false;
            RaiseSocketError(Winsock.WSAGetLastError());
        }
        StartTimeOut();
        while (!FConnected && FAsyncError == 0 && !TimedOut() && !CancelRequested()) {
            try {
                WaitEvents(true);
            } catch (...) {
                StopTimeOut();
                throw;
            }
        }
        StopTimeOut();
        FConnectPending = false;
        if (FAsyncError != 0)
            RaiseSocketError(FAsyncError);
        if (TimedOut())
            throw EmsTimedOutError();
        if (CancelRequested())
            throw EmsCanceledError();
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
    for (;;) {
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
