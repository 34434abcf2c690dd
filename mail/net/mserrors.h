#pragma once

#include "core/msexcept.h"

#include <string>

namespace ms {

// A waiting loop found its time counter expired.
class EmsTimedOutError : public Exception {
public:
    EmsTimedOutError() : Exception("Operation timed out") {}
};

// A waiting loop found a cancel request.
class EmsCanceledError : public Exception {
public:
    EmsCanceledError() : Exception("Operation has been canceled") {}
};

// A received line did not fit the line buffer.
class EmsTooMuchDataError : public Exception {
public:
    EmsTooMuchDataError() : Exception("Buffer is full. Will disconnect.") {}
};

// A protocol reply was refused; the message is the server's reply line.
class EmsServerError : public Exception {
public:
    explicit EmsServerError(std::string replyLine) : Exception(std::move(replyLine)) {}
};

// TLS could not be set up or failed: the handshake, the certificate, a refused STLS.
class EmsTlsError : public Exception {
public:
    using Exception::Exception;
};

} // namespace ms
