#pragma once

#include <exception>
#include <string>

namespace ms {

// Root of every failure the library and the program raise. Message() is the human-readable text
// that the log and the error box show.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    ~Exception() override = default;

    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string message) { FMessage = std::move(message); }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// A text that is not a number where one is required.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Malformed encoded input ("Invalid Character") and file input/output failures.
class EInOutError : public Exception {
public:
    using Exception::Exception;
};

// A failing operating-system call; carries errno.
class EOSError : public Exception {
public:
    EOSError(std::string message, int errorCode)
        : Exception(std::move(message)), FErrorCode(errorCode) {}
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

// No timer or similar system resource could be had.
class EOutOfResources : public Exception {
public:
    using Exception::Exception;
};

// An object is not of the class an operation requires: "Invalid class typecast".
class EInvalidCast : public Exception {
public:
    using Exception::Exception;
};

// Raises EOSError for the current errno, with the system's text for it.
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseOSError(int errorCode);

} // namespace ms
