#pragma once

#include "core/msexcept.h"
#include "net/msnetexport.h"

#include <exception>
#include <string>

namespace ms {

// A waiting loop found its time counter expired.
class MSNET_EXPORT EmsTimedOutError : public Exception {
public:
    EmsTimedOutError() : Exception("Operation timed out") {}
};

// A waiting loop found a cancel request.
class MSNET_EXPORT EmsCanceledError : public Exception {
public:
    EmsCanceledError() : Exception("Operation has been canceled") {}
};

// A received line did not fit the line buffer.
class MSNET_EXPORT EmsTooMuchDataError : public Exception {
public:
    EmsTooMuchDataError() : Exception("Buffer is full. Will disconnect.") {}
};

// A protocol reply was refused; the message is the server's reply line.
class MSNET_EXPORT EmsServerError : public Exception {
public:
    // Takes the server's reply line.
    explicit EmsServerError(std::string replyLine) : Exception(std::move(replyLine)) {}
};

// The server refused the login (the user name, the password or both); the message is its reply
// line.
class MSNET_EXPORT EmsLoginError : public EmsServerError {
public:
    // Takes the server's reply line.
    using EmsServerError::EmsServerError;
};

// The server refused the access token of a bearer-token login (OAUTHBEARER or XOAUTH2); the
// message tells the server's status and reply line. A login error, so whoever handles a refused
// password handles it too; callers that can get a new token tell it apart by its class.
class MSNET_EXPORT EmsTokenRefused : public EmsLoginError {
public:
    // Takes the message and the "status" of the server's error challenge (empty when none came).
    EmsTokenRefused(std::string Message, std::string Status)
        : EmsLoginError(std::move(Message)), FStatus(std::move(Status)) {}
    // "invalid_token" and the like, as the server's error challenge named it; may be empty.
    const std::string& Status() const { return FStatus; }

private:
    std::string FStatus;
};

// The server refused to open the folder a command named (IMAP STATUS); the message is its reply
// line.
class MSNET_EXPORT EmsFolderError : public EmsServerError {
public:
    // Takes the server's reply line.
    using EmsServerError::EmsServerError;
};

// The server broke its protocol: a reply that cannot be read as the protocol says. The clients'
// own classes for it (EmsProtocolError of IMAP, EmsBadReplyError of POP3) derive from this one.
class MSNET_EXPORT EmsProtocolFault : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// TLS could not be set up or failed: the handshake, the certificate, a refused STLS.
class MSNET_EXPORT EmsTlsError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// What went wrong, for a program that must tell failures apart; the messages stay as they are.
//
// | kind | raised as |
// |---|---|
// | ekAuthRefused | EmsLoginError and the classes derived from it (a refused user name, password or
// token) | | ekFolderMissing | EmsFolderError | | ekConnectionRefused | EWinsockError 10061
// (nothing listens on the port) | | ekUnreachable | EWinsockError for an unknown host, an
// unreachable network or host, a network that is down | | ekConnectionLost | EWinsockError 10053,
// 10054, 10058 (reset, aborted, shut down); the server closed the connection | | ekTimedOut |
// EmsTimedOutError, EWinsockError 10060 | | ekTls | EmsTlsError (handshake, certificate, refused
// STARTTLS or STLS) | | ekProtocol | EmsProtocolFault and the classes derived from it,
// EmsTooMuchDataError | | ekServerRefused | any other EmsServerError: the server refused a command
// | | ekCanceled | EmsCanceledError | | ekOther | everything else |
enum class TmsErrorKind {
    ekOther,
    ekAuthRefused,
    ekFolderMissing,
    ekConnectionRefused,
    ekUnreachable,
    ekConnectionLost,
    ekTimedOut,
    ekTls,
    ekProtocol,
    ekServerRefused,
    ekCanceled
};

// The kind of a failure the mail clients raised (see TmsErrorKind).
MSNET_EXPORT TmsErrorKind ErrorKind(const std::exception& Error) noexcept;
// The same for the exception being handled (inside a catch block); ekOther without one.
MSNET_EXPORT TmsErrorKind CurrentErrorKind() noexcept;
// The name of a kind without its prefix: "AuthRefused", "FolderMissing", ...
MSNET_EXPORT const char* ErrorKindName(TmsErrorKind Kind) noexcept;

} // namespace ms
