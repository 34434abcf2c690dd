#pragma once

#include "core/msexcept.h"
#include "net/msnetexport.h"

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

// TLS could not be set up or failed: the handshake, the certificate, a refused STLS.
class MSNET_EXPORT EmsTlsError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

} // namespace ms
