#pragma once

#include "net/msendpoint.h"
#include "net/mserrors.h"
#include "net/msnetexport.h"
#include "net/mssockethandle.h"

#include <memory>
#include <optional>
#include <string>

namespace ms {

// What a TLS call needs before it can go on.
enum class TmsTlsWant { None, Read, Write };

// A server's certificate as a person checks it before trusting it.
struct MSNET_EXPORT TmsCertificateInfo {
    // The names in one line ("CN=mail.example,O=Example"), non-ASCII text as UTF-8.
    std::string Subject;
    std::string Issuer;
    // The validity, "2027-01-03 14:00:00 UTC".
    std::string NotBefore;
    std::string NotAfter;
    // "sha256:" and the 64 lower-case hexadecimal digits of the SHA-256 of the DER certificate:
    // the text a trusted certificate is given by.
    std::string Fingerprint;

    // Field by field.
    bool operator==(const TmsCertificateInfo&) const = default;
};

// The certificate was refused. Message() is as for EmsTlsError ("Certificate verification
// failed: ..."); Certificate is the one the server offered, when it sent one.
class MSNET_EXPORT EmsCertificateError : public EmsTlsError {
public:
    // Takes the message text and the offered certificate.
    EmsCertificateError(std::string Text, std::optional<TmsCertificateInfo> Offered)
        : EmsTlsError(std::move(Text)), Certificate(std::move(Offered)) {}

    // The certificate the server offered; nothing when it sent none.
    std::optional<TmsCertificateInfo> Certificate;
};

// Frees what the TLS library keeps for the calling thread (its random generator, its error
// queue). A thread that ends on its own while the program may already be ending (a detached
// one) calls it last, so nothing of it is left behind at the exit.
MSNET_EXPORT void ReleaseThreadTls() noexcept;

// What a session trusts beyond the system trust store; empty fields change nothing.
struct MSNET_EXPORT TmsTlsTrust {
    // "sha256:HEX": exactly the certificate with this fingerprint is accepted, whoever issued it
    // and whatever names it carries; any other one is refused, even one an authority vouches for.
    std::string TrustedCertificate;
    // A PEM file of certificate authorities trusted in place of the system trust store.
    std::string CAFile;
};

// The client side of one TLS session on a connected socket.
//
// TLS 1.2 or newer; the peer's chain is verified against the system trust store (the standard
// SSL_CERT_FILE and SSL_CERT_DIR variables select another), and its subject alternative names
// must name the host: a DNS name (also sent as SNI) or an IP address; the subject's common name
// is never looked at. A CA file (TmsTlsTrust) takes the place of the system trust store for the
// session; the rest of the verification stays.
//
// A trusted certificate takes the place of the whole verification: the certificate the server
// offers is compared with it and nothing else is looked at, neither its issuer, nor its dates,
// nor the host name. The fingerprint stands for that certificate and its key, which only its
// holder can offer, so a name check would add nothing; and the servers people trust this way
// (their own, a mail bridge on 127.0.0.1) seldom name the host they are reached by. Any other
// certificate fails with both fingerprints in the message.
//
// The socket is read and written without waiting (MSG_DONTWAIT) and never raises SIGPIPE; the
// caller does the waiting, so the blocking and the non-blocking mode of the socket components
// both keep their time-outs.
//
// Nothing is read ahead of what TLS needs: the session takes exactly the records it decrypts,
// and the bytes of a record not yet asked for stay inside the session.
class MSNET_EXPORT TmsTlsSession {
public:
    // Raises EmsTlsError when the session cannot be set up (no trust store, empty host, a
    // trusted certificate that is not "sha256:HEX", a CA file that cannot be read).
    TmsTlsSession(TSocket Socket, const std::string& HostName, const TmsTlsTrust& Trust = {});
    ~TmsTlsSession();
    TmsTlsSession(const TmsTlsSession&) = delete;
    TmsTlsSession& operator=(const TmsTlsSession&) = delete;

    // One step of the handshake: true when it is complete, false with Want set when it has to
    // wait. Raises EmsCertificateError "Certificate verification failed: ..." (with the
    // offered certificate) or EmsTlsError "TLS handshake failed: ...".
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

    // The certificate the server offered, once the handshake has got as far as looking at it
    // (also after it was refused).
    std::optional<TmsCertificateInfo> PeerCertificate() const;

private:
    struct Impl;
    std::unique_ptr<Impl> F;
};

} // namespace ms
