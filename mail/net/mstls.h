#pragma once

#include "net/msnetexport.h"
#include "net/mssockethandle.h"

#include <memory>
#include <string>

namespace ms {

// What a TLS call needs before it can go on.
enum class TmsTlsWant { None, Read, Write };

// The client side of one TLS session on a connected socket.
//
// TLS 1.2 or newer; the peer's chain is verified against the system trust store (the standard
// SSL_CERT_FILE and SSL_CERT_DIR variables select another), and its subject alternative names
// must name the host: a DNS name (also sent as SNI) or an IP address; the subject's common name
// is never looked at. The socket is read and written without waiting (MSG_DONTWAIT) and never
// raises SIGPIPE; the caller does the waiting, so the blocking and the non-blocking mode of the
// socket components both keep their time-outs.
//
// Nothing is read ahead of what TLS needs: the session takes exactly the records it decrypts,
// and the bytes of a record not yet asked for stay inside the session.
class MSNET_EXPORT TmsTlsSession {
public:
    // Raises EmsTlsError when the session cannot be set up (no trust store, empty host).
    TmsTlsSession(TSocket Socket, const std::string& HostName);
    ~TmsTlsSession();
    TmsTlsSession(const TmsTlsSession&) = delete;
    TmsTlsSession& operator=(const TmsTlsSession&) = delete;

    // One step of the handshake: true when it is complete, false with Want set when it has to
    // wait. Raises EmsTlsError "Certificate verification failed: ..." or "TLS handshake
    // failed: ...".
    bool Handshake(TmsTlsWant& Want);

    // Bytes read or written (> 0); Read gives 0 when the peer closed the session properly.
    // SOCKET_ERROR with Want set and WSAEWOULDBLOCK recorded when the call has to wait, or with
    // Want None and the socket's error recorded (WSAGetLastError) when the connection failed.
    // A failure of TLS itself raises EmsTlsError.
    int Read(char* Buffer, int Count, TmsTlsWant& Want);
    int Write(const char* Buffer, int Count, TmsTlsWant& Want);

    // Sends close_notify once, without waiting for the peer's; best effort, never raises.
    void Shutdown() noexcept;

    // "TLSv1.3" and the like once the handshake is complete.
    std::string Protocol() const;

private:
    struct Impl;
    std::unique_ptr<Impl> F;
};

} // namespace ms
