/*
 * Runs a client TLS session over a connected socket that the caller owns. The constructor builds
 * an OpenSSL context and session on a custom BIO; Handshake is then repeated until it returns
 * true, after which Read and Write carry data and Shutdown ends the session. OpenSSL calls back
 * into the BIO functions, which leave the socket's outcome in a shared SocketState, and into
 * Impl::Verify, which records the certificate. Failure and Handshake combine that state with
 * SSL_get_error and the thread's error queue to choose between waiting, a socket error and an
 * exception.
 */
#include "mstls.h"

#include "net/mserrors.h"
#include "net/mswsock.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cctype>
#include <ctime>

namespace ms {

namespace {

// The socket under a session, as the transport of OpenSSL sees it.
struct SocketState {
    TSocket Socket = INVALID_SOCKET;
    // Set once recv returns 0, and not reset afterwards.
    bool Eof = false;
    int Error = 0; // Windows Sockets number of the last failed call, 0 for none
};

SocketState* StateOf(BIO* Bio) {
    return static_cast<SocketState*>(BIO_get_data(Bio));
}

// The stock socket transport writes with write(2), which raises SIGPIPE on a closed connection;
// this one goes through the binding's send (MSG_NOSIGNAL) and never waits.
int BioWrite(BIO* Bio, const char* Data, int Length) {
    // The retry flag is how SSL_get_error tells a full send buffer from a broken connection. It is
    // cleared before the call so that a flag from an earlier attempt can't make a real error look
    // like a wait.
    SocketState* s = StateOf(Bio);
    BIO_clear_retry_flags(Bio);
    const int n = Winsock.send(s->Socket, Data, Length, MSG_DONTWAIT);
    if (n >= 0)
        return n;
    s->Error = Winsock.WSAGetLastError();
    if (s->Error == wsa::WSAEWOULDBLOCK) {
        // Waiting is no failure: a code left here would make Failure or Reason report a socket
        // error later.
        s->Error = 0;
        BIO_set_retry_write(Bio);
    }
    return -1;
}

// Gives OpenSSL the bytes at hand, up to Length. A return of 0 without a retry flag means the peer
// has ended the stream, while -1 with the flag means that nothing has arrived yet.
int BioRead(BIO* Bio, char* Data, int Length) {
    SocketState* s = StateOf(Bio);
    BIO_clear_retry_flags(Bio);
    const int n = Winsock.recv(s->Socket, Data, Length, MSG_DONTWAIT);
    if (n > 0)
        return n;
    if (n == 0) {
        s->Eof = true;
        return 0;
    }
    s->Error = Winsock.WSAGetLastError();
    if (s->Error == wsa::WSAEWOULDBLOCK) {
        s->Error = 0;
        BIO_set_retry_read(Bio);
    }
    return -1;
}

long BioCtrl(BIO* Bio, int Command, long, void*) {
    switch (Command) {
    // Nothing is buffered here, so a flush has nothing to do, but it must report success: the
    // handshake flushes its messages and stops on a result of 0.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return StateOf(Bio)->Eof ? 1 : 0;
    default:
        return 0;
    }
}

int BioCreate(BIO* Bio) {
    BIO_set_data(Bio, new SocketState);
    // OpenSSL refuses to read or write through a BIO that isn't marked as initialised.
    BIO_set_init(Bio, 1);
    return 1;
}

// Runs when the last reference to the BIO goes, normally from SSL_free. It frees the state but
// leaves the socket open, since the session doesn't own it.
int BioDestroy(BIO* Bio) {
    delete StateOf(Bio);
    BIO_set_data(Bio, nullptr);
    return 1;
}

const BIO_METHOD* SocketMethod() {
    // Built once on first use and shared by the sessions; C++ makes this initialisation safe
    // between threads. The result may be null, which the constructor checks.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ms socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
            BIO_meth_set_destroy(m, BioDestroy);
        }
        return m;
    }();
    return method;
}

// OpenSSL's reason for the oldest error queued on this thread, or an empty text.
std::string QueuedReason() {
    // Peeking leaves the entry queued, so Failure can test for a reason and Reason can still fetch
    // it afterwards. Emptying the queue is left to the callers.
    const unsigned long code = ERR_peek_error();
    if (code == 0)
        return {};
    if (const char* reason = ERR_reason_error_string(code))
        return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool IsIpAddress(const std::string& Host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The text must be a bare
    // address: "::1" passes, "[::1]" doesn't and is treated as a DNS name.
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, Host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, Host.c_str(), buffer) == 1;
}

std::string FingerprintOf(const X509* Cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty result can't match a trusted certificate, because that comparison is made only when
    // Trusted is not empty.
    if (X509_digest(Cert, EVP_sha256(), digest, &length) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string text = FingerprintPrefix;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xA7 becomes "a7"; the 32 bytes of a SHA-256 give 64
        // digits.
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0F];
    }
    return text;
}

// One line, control characters escaped, the rest as UTF-8.
std::string NameText(const X509_NAME* Name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return {};
    std::string text;
    if (X509_NAME_print_ex(bio, Name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
        char* data = nullptr;
        // The data still belongs to the BIO, so it is copied into the string before BIO_free.
        const long length = BIO_get_mem_data(bio, &data);
        if (length > 0)
            text.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
    return text;
}

std::string TimeText(const ASN1_TIME* Time) {
    std::tm tm{};
    // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time, which
    // would show up as a validity date.
    if (Time == nullptr || ASN1_TIME_to_tm(Time, &tm) != 1)
        return {};
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) > 0 ? text : "";
}

TmsCertificateInfo Describe(const X509* Cert) {
    TmsCertificateInfo info;
    info.Subject = NameText(X509_get_subject_name(Cert));
    info.Issuer = NameText(X509_get_issuer_name(Cert));
    info.NotBefore = TimeText(X509_get0_notBefore(Cert));
    info.NotAfter = TimeText(X509_get0_notAfter(Cert));
    info.Fingerprint = FingerprintOf(Cert);
    return info;
}

} // namespace

struct TmsTlsSession::Impl {
    SSL_CTX* Context = nullptr;
    SSL* Ssl = nullptr;
    SocketState* State = nullptr; // owned by the transport inside Ssl
    bool Failed = false;          // no close_notify after a fatal error
    std::string Trusted;          // the trusted certificate's fingerprint, empty for none
    bool NotTrusted = false;      // the server offered another certificate than Trusted
    std::optional<TmsCertificateInfo> Offered;

    ~Impl() {
        // Also frees the BIO and with it State, so State must not be used past this point. Both
        // calls accept null, which covers a constructor that failed early.
        SSL_free(Ssl);
        SSL_CTX_free(Context);
    }

    // Reason is already a finished string when the queue is cleared, so its text survives. Setting
    // Failed makes a later Shutdown skip close_notify.
    [[noreturn]] void Fail(const std::string& Prefix, const std::string& Reason) {
        Failed = true;
        ERR_clear_error();
        throw EmsTlsError(Prefix + Reason);
    }

    [[noreturn]] void FailCertificate(const std::string& Reason) {
        Failed = true;
        ERR_clear_error();
        throw EmsCertificateError("Certificate verification failed: " + Reason, Offered);
    }

    // Takes the place of OpenSSL's own verification, which it calls unless a certificate is
    // trusted: notes the server's certificate for the caller, and with a trusted one compares the
    // two and nothing else.
    static int Verify(X509_STORE_CTX* Store, void* Arg) {
        // Arg is the Impl registered by the constructor. It lives on the heap, so its address
        // holds for as long as the context does.
        Impl* f = static_cast<Impl*>(Arg);
        if (const X509* leaf = X509_STORE_CTX_get0_cert(Store))
            f->Offered = Describe(leaf);
        if (f->Trusted.empty())
            return X509_verify_cert(Store);
        if (f->Offered && f->Offered->Fingerprint == f->Trusted) {
            X509_STORE_CTX_set_error(Store, X509_V_OK);
            return 1;
        }
        f->NotTrusted = true;
        // Refuses the certificate, which ends the handshake. NotTrusted lets Handshake tell this
        // case from a failed chain check and name both fingerprints.
        X509_STORE_CTX_set_error(Store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }

    // Why the last call failed, for the user: the queued reason, else the socket's error.
    std::string Reason(int SslError) const {
        // A queued reason is the most specific, then the socket's error, then a plain end of
        // stream; the bare SSL number is the last resort.
        std::string reason = QueuedReason();
        if (!reason.empty())
            return reason;
        if (State->Error != 0)
            return TmsWinsock::ErrorText(State->Error);
        if (State->Eof)
            return "the server closed the connection";
        return "SSL error " + std::to_string(SslError);
    }

    // Sorts a failed Read or Write into waiting, a socket error or a TLS failure.
    int Failure(int Result, TmsTlsWant& Want) {
        const int e = SSL_get_error(Ssl, Result);
        switch (e) {
        case SSL_ERROR_ZERO_RETURN:
            // The peer sent close_notify. Read passes the 0 on as the end of the data, whereas
            // Write turns it into a connection error.
            return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            Want = e == SSL_ERROR_WANT_READ ? TmsTlsWant::Read : TmsTlsWant::Write;
            // Set last, so that a caller who checks WSAGetLastError sees a wait, as with a plain
            // non-blocking socket.
            Winsock.WSASetLastError(wsa::WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        case SSL_ERROR_SYSCALL:
            // A pure socket failure is returned like one from recv or send. A stream that ends
            // without close_notify has no socket error, so it goes on to Fail and raises instead
            // of passing for a normal end, which would hide truncated data.
            if (State->Error != 0 && QueuedReason().empty()) {
                Failed = true;
                Winsock.WSASetLastError(State->Error);
                return SOCKET_ERROR;
            }
            break;
        default:
            break;
        }
        Fail("TLS connection failed: ", Reason(e));
    }
};

void ReleaseThreadTls() noexcept {
    OPENSSL_thread_stop();
}

TmsTlsSession::TmsTlsSession(TSocket Socket, const std::string& HostName, const TmsTlsTrust& Trust)
    : F(std::make_unique<Impl>()) {
    // SSL_get_error and QueuedReason look at the thread's queue, so entries left by earlier
    // OpenSSL work would be taken for this session's.
    ERR_clear_error();
    if (HostName.empty())
        F->Fail("TLS needs a server name", "");
    if (!Trust.TrustedCertificate.empty()) {
        const auto trusted = NormalizeFingerprint(Trust.TrustedCertificate);
        if (!trusted)
            F->Fail("Invalid trusted certificate (not sha256: and 64 hexadecimal digits): ",
                    Trust.TrustedCertificate);
        F->Trusted = *trusted;
    }
    F->Context = SSL_CTX_new(TLS_client_method());
    if (F->Context == nullptr)
        F->Fail("TLS is not available: ", QueuedReason());
    SSL_CTX_set_min_proto_version(F->Context, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a client breaks off the handshake when Verify refuses; without it the
    // refusal would be ignored.
    SSL_CTX_set_verify(F->Context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(F->Context, &Impl::Verify, F.get());
    // Loaded even when a fingerprint is trusted, so an unreadable CA file raises here although
    // Verify won't consult the authorities then.
    if (!Trust.CAFile.empty()) {
        if (SSL_CTX_load_verify_locations(F->Context, Trust.CAFile.c_str(), nullptr) != 1)
            F->Fail("Cannot load the certificate authorities of " + Trust.CAFile + ": ",
                    QueuedReason());
    } else if (SSL_CTX_set_default_verify_paths(F->Context) != 1) {
        // Honours SSL_CERT_FILE and SSL_CERT_DIR.
        F->Fail("Cannot load the trusted certificates: ", QueuedReason());
    }
    // A write that has to wait is repeated from the caller's buffer, which may have moved.
    SSL_CTX_set_mode(F->Context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    F->Ssl = SSL_new(F->Context);
    if (F->Ssl == nullptr)
        F->Fail("TLS is not available: ", QueuedReason());
    // Belongs to Ssl and is not freed here. The host rules set on it are applied by
    // X509_verify_cert, so they have no effect when Verify compares fingerprints. Partial
    // wildcards are off: "*.example.org" can match, "mail*.example.org" can't.
    X509_VERIFY_PARAM* param = SSL_get0_param(F->Ssl);
    if (IsIpAddress(HostName)) {
        // No SNI for an address; the certificate must carry it as an IP entry.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, HostName.c_str()) != 1)
            F->Fail("Invalid server address for TLS: ", HostName);
    } else {
        // Two separate settings: the first is the name sent to the server, the second the name its
        // certificate must carry.
        if (SSL_set_tlsext_host_name(F->Ssl, HostName.c_str()) != 1 ||
            SSL_set1_host(F->Ssl, HostName.c_str()) != 1)
            F->Fail("Invalid server name for TLS: ", HostName);
    }
    // Only alternative names count: a common name never stands in for a missing one.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);

    const BIO_METHOD* method = SocketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr)
        F->Fail("TLS is not available: ", QueuedReason());
    // Kept for reading errors later; from SSL_set_bio on, Ssl owns the BIO. Passing the same BIO
    // for both directions uses up one reference, so it is freed once.
    F->State = StateOf(bio);
    F->State->Socket = Socket;
    SSL_set_bio(F->Ssl, bio, bio);
    SSL_set_connect_state(F->Ssl);
}

TmsTlsSession::~TmsTlsSession() = default;

bool TmsTlsSession::Handshake(TmsTlsWant& Want) {
    Want = TmsTlsWant::None;
    ERR_clear_error();
    // Continues where the last step stopped, so the caller waits for what Want names and calls
    // again.
    const int r = SSL_do_handshake(F->Ssl);
    if (r == 1)
        return true;
    const int e = SSL_get_error(F->Ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        Want = e == SSL_ERROR_WANT_READ ? TmsTlsWant::Read : TmsTlsWant::Write;
        return false;
    }
    if (F->NotTrusted)
        F->FailCertificate("not the trusted certificate (trusted " + F->Trusted + ", offered " +
                           (F->Offered ? F->Offered->Fingerprint : std::string("none")) + ")");
    // Stays X509_V_OK when the failure had nothing to do with the certificate, such as a
    // connection lost before it arrived; those cases fall through to the general message.
    const long verify = SSL_get_verify_result(F->Ssl);
    if (verify != X509_V_OK)
        F->FailCertificate(X509_verify_cert_error_string(verify));
    F->Fail("TLS handshake failed: ", F->Reason(e));
}

int TmsTlsSession::Read(char* Buffer, int Count, TmsTlsWant& Want) {
    Want = TmsTlsWant::None;
    // A Count of 0 or less gives 0 without touching the session, the same value as a proper close,
    // so callers should ask for at least one byte.
    if (Count <= 0)
        return 0;
    ERR_clear_error();
    // Forgets an earlier call's socket error, which Failure would otherwise report for this one.
    F->State->Error = 0;
    const int n = SSL_read(F->Ssl, Buffer, Count);
    return n > 0 ? n : F->Failure(n, Want);
}

int TmsTlsSession::Write(const char* Buffer, int Count, TmsTlsWant& Want) {
    Want = TmsTlsWant::None;
    if (Count <= 0)
        return 0;
    ERR_clear_error();
    F->State->Error = 0;
    // Partial writes aren't enabled, so success means that the whole Count was taken. After a wait
    // the call must be repeated with the same bytes and count, though the buffer may lie
    // elsewhere.
    const int n = SSL_write(F->Ssl, Buffer, Count);
    if (n > 0)
        return n;
    const int r = F->Failure(n, Want);
    if (r == 0) {
        // The peer closed the session: nothing more can be written.
        Winsock.WSASetLastError(wsa::WSAECONNRESET);
        return SOCKET_ERROR;
    }
    return r;
}

void TmsTlsSession::Shutdown() noexcept {
    // OpenSSL forbids SSL_shutdown after a fatal error, and before the handshake is complete there
    // is no session to close.
    if (!F->Failed && SSL_is_init_finished(F->Ssl))
        SSL_shutdown(F->Ssl);
    ERR_clear_error();
}

std::string TmsTlsSession::Protocol() const {
    // The version is settled during the handshake, so until that is complete the text is empty.
    return SSL_is_init_finished(F->Ssl) ? SSL_get_version(F->Ssl) : "";
}

std::optional<TmsCertificateInfo> TmsTlsSession::PeerCertificate() const {
    return F->Offered;
}

} // namespace ms
