#pragma once

#include "core/msexcept.h"
#include "net/msnetexport.h"

#include <string>
#include <utility>

namespace ms {

// A socket failure. ErrorCode() is its Windows Sockets number (taken as 16 bits, as in the
// text), 0 for a failure that has none.
class MSNET_EXPORT EWinsockError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
    EWinsockError(std::string message, int errorCode)
        : Exception(std::move(message)), FErrorCode(errorCode) {}
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode = 0;
};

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

// TLS could not be set up or failed: the handshake, the certificate, a refused STLS.
class MSNET_EXPORT EmsTlsError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

} // namespace ms
