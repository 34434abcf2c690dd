#pragma once

#include "core/msshortstring.h"
#include "net/msearlyconnect.h"
#include "net/msendpoint.h"
#include "net/mserrors.h"
#include "net/msnetexport.h"
#include "net/mssockethandle.h"
#include "net/mstimer.h"
#include "net/mstls.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;
class QAbstractEventDispatcher;
class QTimer;

namespace ms {

// Handlers of the socket events, called with the component that raised them.
using TNotifyEvent = std::function<void(QObject* Sender)>;
using TmsProgressEvent = std::function<void(QObject* Sender, std::int32_t Perc,
                                            std::int32_t ByteCount, std::int32_t LineCount)>;
// Sees every line sent and received (without its line end). Lines that carry a secret are shown
// masked by the component that sends them.
using TmsTraceEvent = std::function<void(QObject* Sender, bool Outgoing, const std::string& Line)>;

// A readiness notification of the socket; the values are the Windows Sockets event numbers.
enum class TmsSocketEvent : int { Read = 1, Write = 2, Oob = 4, Connect = 16, Close = 32 };

// What an operation waits for.
enum class TmsWaitFor { Read, Write };

// Owns the socket handle, the blocking flag and the inactivity counter.
//
// Every operation is written once over one wait (TmsSocket::Wait). Blocking mode: the wait is a
// poll bounded by TimeOut seconds of inactivity; no events are needed. Non-blocking mode:
// readiness arrives through QSocketNotifiers on the creating thread, the inactivity limit is a
// TmsTimeCounter, and the wait runs that thread's events (blocking on them, never spinning).
// In both modes an optional deadline (TmsSocket::SetDeadline) ends every wait as well.
class MSNET_EXPORT TmsSocketBase : public QObject {
public:
    // A socket component owned by AOwner.
    explicit TmsSocketBase(QObject* AOwner = nullptr);
    ~TmsSocketBase() override;

    // The component's version, "2.1"; setting it changes nothing.
    std::string Version() const { return "2.1"; }
    void SetVersion(const std::string&) {}

    // Milliseconds to pause after each step of a send or receive loop; none when below 0.
    std::int32_t PollDelay() const { return FPollDelay; }
    void SetPollDelay(std::int32_t Value) { FPollDelay = Value; }
    // Blocking mode (true) or non-blocking mode (false).
    bool Blocking() const { return FBlocking; }
    void SetBlocking(bool Value) { FBlocking = Value; }
    // The socket handle, the last call's result and the last notified error.
    TSocket Socket() const { return FSocket; }
    std::int32_t LastCallResult() const { return FLastCallResult; }
    std::uint16_t AsyncError() const { return FAsyncError; }
    // The inactivity counter of non-blocking mode.
    TmsTimeCounter* TimeCounter() const { return FTimeCounter.get(); }

    // Applies the mode to the open socket and stores it in Blocking.
    void ApplyBlocking(bool Value);
    void StartTimeOut();
    void StopTimeOut();
    void ResetTimeOut();
    bool TimedOut() const;
    [[noreturn]] void RaiseSocketError(int Code) const;

protected:
    // Handles one readiness notification (connect / close / error), as the hidden window did.
    virtual void WndProc(TmsSocketEvent Event, int Error) = 0;

    std::int32_t FTimeOut = 60;
    std::unique_ptr<TmsTimeCounter> FTimeCounter;
    bool FBlocking = false;
    TSocket FSocket = -1; // INVALID_SOCKET of the binding
    std::int32_t FLastCallResult = 0;
    std::uint16_t FAsyncError = 0;
    std::int32_t FPollDelay = -1;

    // Stand-ins for the hidden window: readiness notifiers on the creating thread, enabled only
    // while a waiting loop runs (level-triggered notifiers would otherwise spin the event loop).
    void DropNotifiers();
    std::unique_ptr<QSocketNotifier> FReadNotifier;
    std::unique_ptr<QSocketNotifier> FWriteNotifier;
    std::atomic<QAbstractEventDispatcher*> FDispatcher{nullptr};
};

// A connected socket with line-oriented reading and writing and optional TLS.
class MSNET_EXPORT TmsSocket : public TmsSocketBase {
public:
    // Event numbers of the readiness notifications (TmsSocketEvent holds the same).
    static constexpr int FD_READ = 1;
    static constexpr int FD_WRITE = 2;
    static constexpr int FD_OOB = 4;
    static constexpr int FD_CONNECT = 16;
    static constexpr int FD_CLOSE = 32;
    static constexpr int LineBufferSize = 4096;
    static constexpr int MaxLineBytes = 4093;

    // A socket component owned by AOwner.
    explicit TmsSocket(QObject* AOwner = nullptr);
    ~TmsSocket() override;

    // Seconds of inactivity before a wait raises EmsTimedOutError.
    std::int32_t TimeOut() const { return FTimeOut; }
    void SetTimeOut(std::int32_t Value);

    // A time by which the whole session must be over: every wait ends then at the latest, with
    // EmsTimedOutError as any time-out, and every later wait at once, until it is cleared or
    // set anew. Set and read it on the thread that uses the socket.
    void SetDeadline(std::chrono::steady_clock::time_point Value) { FDeadline = Value; }
    void ClearDeadline() { FDeadline = std::chrono::steady_clock::time_point::max(); }
    // time_point::max() when there is none.
    std::chrono::steady_clock::time_point Deadline() const { return FDeadline; }

    // The connection's state.
    bool Connected() const { return FConnected; }
    bool PeerClosed() const { return FPeerClosed; }
    bool CancelRequested() const { return FCancelRequested.load(); }
    // Asks the running wait to stop with EmsCanceledError; safe to call from any thread.
    void SetCancelRequested(bool Value);

    // Event handlers: connected, disconnected, transfer progress, every line sent and received.
    TNotifyEvent OnConnected;
    TNotifyEvent OnDisconnected;
    TmsProgressEvent OnTransferProgress;
    TmsTraceEvent OnTrace;

    // Socket options and readiness notifications of the open connection.
    void ApplyLinger();
    void SelectEvents();
    // Back to the state before a connection.
    virtual void ResetState();
    // Sends or receives bytes, waiting as the mode says. A receive takes bytes read ahead first,
    // without a socket call.
    void SendBuffer(const char* Buffer, int Count);
    int ReceiveBuffer(char* Buffer, int Count);
    // Sends a line and CR LF / reads one line without its line end.
    void SendLine(const std::string& Text);
    void ReadLine(std::string& Line);

    // Read-ahead, off unless switched on: off, a line is received one byte at a time, so nothing
    // after its LF is taken from the socket. On, the component receives up to ReadAheadSize bytes
    // at a time and keeps what follows the line until the next read; what a caller reads is the
    // same either way, and so are the time-outs, the deadline, cancelling and the trace. Bytes
    // still kept when TLS starts are refused (StartTLS): they came before the handshake.
    bool ReadAhead() const { return FReadAhead; }
    void SetReadAhead(bool Value) { FReadAhead = Value; }
    static constexpr int ReadAheadSize = 16384;
    // Closes the connection (after ending TLS).
    void Disconnect();

    // Turns the open connection into a TLS session for ServerName (the certificate must name
    // it): the handshake runs in the socket's mode, bounded by TimeOut. From then on every line
    // goes through TLS; Disconnect ends the session first. Raises EmsTlsError on failure
    // (EmsCertificateError when the certificate is refused), and before any handshake when
    // bytes read ahead are still kept (they are dropped).
    void StartTLS(const std::string& ServerName);
    bool TLSActive() const { return FTls != nullptr; }
    // What StartTLS trusts beyond the system trust store (see TmsTlsSession): "sha256:HEX" for
    // exactly one certificate, and a PEM file of authorities in place of the system's. Empty by
    // default; kept across connections.
    const std::string& TrustedCertificate() const { return FTrust.TrustedCertificate; }
    void SetTrustedCertificate(const std::string& Value) { FTrust.TrustedCertificate = Value; }
    const std::string& CAFile() const { return FTrust.CAFile; }
    void SetCAFile(const std::string& Value) { FTrust.CAFile = Value; }
    // The certificate the server offered at the last StartTLS, also when it was refused; nothing
    // before the first and after one that got no certificate.
    const std::optional<TmsCertificateInfo>& PeerCertificate() const { return FPeerCertificate; }
    // "TLSv1.3" and the like while a session is active, else empty.
    std::string TLSProtocol() const { return FTls ? FTls->Protocol() : std::string(); }

protected:
    void WndProc(TmsSocketEvent Event, int Error) override;
    // Sends Text + CR LF; the trace sees TraceText instead of Text.
    void SendLine(const std::string& Text, std::string_view TraceText);

    // The one wait of every operation, for the socket to become ready for What. Raises
    // EmsTimedOutError once the deadline has passed. Blocking mode: a poll bounded by TimeOut
    // seconds and the deadline; raises EmsTimedOutError when that passes. Non-blocking mode: runs
    // this thread's events until at least one arrives (readiness, the counter's tick, a cancel
    // request, the deadline) and raises what an event handler raised; the caller looks at
    // TimedOut and CancelRequested.
    void Wait(TmsWaitFor What);
    // The same wait over several sockets (the attempts of a connect), which also returns once
    // WakeAt has passed; IdleEnd bounds a blocking wait in place of TimeOut from now.
    void WaitAny(const TSocket* Sockets, std::size_t Count, TmsWaitFor What,
                 std::chrono::steady_clock::time_point WakeAt,
                 std::chrono::steady_clock::time_point IdleEnd);
    // After a step that moved data: the inactivity count starts again, and non-blocking mode
    // lets this thread's events run.
    void Transferred();
    bool Interrupted() const { return TimedOut() || CancelRequested(); }
    // EmsTimedOutError when the counter expired, else EmsCanceledError when a cancel is asked.
    void RaiseIfInterrupted() const;
    // One attempt that never waits: send or recv, through TLS when it is active.
    int TrySend(const char* Buffer, int Count);
    int TryReceive(char* Buffer, int Count);
    // What the next wait must watch for: what TLS asked for, else the caller's own direction.
    TmsWaitFor WaitDirection(TmsWaitFor Default) const {
        if (!FTls || FTlsWant == TmsTlsWant::None)
            return Default;
        return FTlsWant == TmsTlsWant::Write ? TmsWaitFor::Write : TmsWaitFor::Read;
    }

    // The bytes read ahead and not taken yet, and taking Count of them.
    std::string_view Buffered() const { return {FAhead.data() + FAheadPos, FAheadEnd - FAheadPos}; }
    void Consume(std::size_t Count);
    // One receive attempt that never waits (TryReceive) into the read-ahead buffer, behind what
    // it holds: as much as fits with read-ahead on, one byte with it off. Returns what
    // TryReceive returned.
    int ReceiveAhead();

    void TraceLine(bool Outgoing, const std::string& Line);
    // Releases the socket and its TLS session without a shutdown and without events.
    void CloseSocket() noexcept;
    // Non-blocking mode needs an event dispatcher on this thread; makes sure there is one.
    void EnsureEventLoop();
    void OnReadReady();
    void OnWriteReady();

    std::chrono::steady_clock::time_point FDeadline = std::chrono::steady_clock::time_point::max();
    int FConnectError = 0; // Windows Sockets number of the last connect's outcome
    bool FConnected = false;
    bool FPeerClosed = false;
    std::atomic<bool> FCancelRequested{false};
    std::exception_ptr FEventError; // raised by an event handler inside the event loop
    std::unique_ptr<TmsTlsSession> FTls;
    TmsTlsWant FTlsWant = TmsTlsWant::None;
    bool FReadAhead = false;
    // Received and not taken yet: FAhead[FAheadPos, FAheadEnd). Allocated at the first read
    // that needs it.
    std::vector<char> FAhead;
    std::size_t FAheadPos = 0;
    std::size_t FAheadEnd = 0;
    TmsTlsTrust FTrust;
    std::optional<TmsCertificateInfo> FPeerCertificate;

private:
    void PollWait(const TSocket* Sockets, std::size_t Count, TmsWaitFor What,
                  std::chrono::steady_clock::time_point WakeAt,
                  std::chrono::steady_clock::time_point IdleEnd);
    void EventWait(const TSocket* Sockets, std::size_t Count, TmsWaitFor What,
                   std::chrono::steady_clock::time_point WakeAt);
    std::unique_ptr<QTimer> FDeadlineTimer; // wakes a non-blocking wait at the deadline
    std::unique_ptr<QTimer> FWakeTimer;     // wakes it for the next connect attempt
};

// The client end: host and port, connecting in the chosen mode, reading (multi-line) replies.
class MSNET_EXPORT TmsClientSocket : public TmsSocket {
public:
    // Lines ReadResponse reads after the first line of one reply; a reply that goes on longer
    // raises "Error receiving data - server has misbehaved".
    static constexpr int MaxContinuationLines = 100;

    // A client socket owned by AOwner.
    explicit TmsClientSocket(QObject* AOwner = nullptr);
    ~TmsClientSocket() override;

    // The server as written, without its port: a name, a dotted IPv4 address, an IPv6 address
    // alone or in brackets.
    const ShortString& Host() const { return FHost; }
    // "name:port" and "[v6address]:port" set both; a plain name, a bracketed or a bare IPv6
    // address take DefaultPort when that is above 0.
    void SetHost(const ShortString& Value);
    // Host without the brackets of an IPv6 address: what is resolved and what TLS verifies.
    std::string ServerName() const;
    std::int16_t Port() const { return FPort; }
    void SetPort(std::int16_t Value) { FPort = Value; }
    std::int16_t DefaultPort() const { return FDefaultPort; }
    void SetDefaultPort(std::int16_t Value) { FDefaultPort = Value; }
    const std::string& LastReply() const { return FLastReply; }
    TmsSecurity Security() const { return FSecurity; }
    // SslTls makes Connect start TLS right after OnConnected; StartTls is left to the protocol.
    virtual void SetSecurity(TmsSecurity Value) { FSecurity = Value; }

    // Called before the connection is made.
    TNotifyEvent OnConnecting;

    // The code of a reply line (the protocol's own rule in a derived client).
    virtual int ReplyCode(const std::string& Reply);
    // Closes a socket still held from before, then connects; the wait is bounded by TimeOut and
    // the deadline in both modes. The addresses of the host are tried in the resolver's order,
    // each next one AttemptDelay after the one before unless that failed sooner; the first to
    // connect is kept and the others closed. When all fail, the last failure is raised.
    virtual void Connect();
    static constexpr std::chrono::milliseconds AttemptDelay{250};
    // A connection started before this socket existed, for the next Connect: it takes the
    // addresses and the first attempt from there when the connection is for its own host and
    // port, and closes it otherwise.
    void SetEarlyConnection(TmsEarlyConnection Value) { FEarly = std::move(Value); }
    // Reads one reply line and returns its code; ReadResponse reads a whole reply, a multi-line
    // one included, into LastReply.
    int ReadReply(std::string& Reply);
    int ReadResponse();

protected:
    ShortString FHost;
    std::int16_t FPort = 0;
    std::int16_t FDefaultPort = 0;
    std::string FLastReply;
    TmsSecurity FSecurity = TmsSecurity::None;

private:
    TmsEarlyConnection FEarly;
};

} // namespace ms
