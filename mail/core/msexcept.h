#pragma once

#include "core/mscoreexport.h"

#include <exception>
#include <string>

namespace ms {

// Root of every failure the library and the program raise. Message() is the human-readable text
// that the log and the error box show.
class MSCORE_EXPORT Exception : public std::exception {
public:
    // Takes the text that Message() returns.
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    ~Exception() override = default;

    // The text for the log and the error box.
    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string message) { FMessage = std::move(message); }
    // The same text, for code that knows only std::exception.
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// A text that is not a number where one is required.
class MSCORE_EXPORT EConvertError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// Malformed encoded input ("Invalid Character") and file input/output failures.
class MSCORE_EXPORT EInOutError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// A failing operating-system call; carries errno.
class MSCORE_EXPORT EOSError : public Exception {
public:
    // Takes the message text and the errno value.
    EOSError(std::string message, int errorCode)
        : Exception(std::move(message)), FErrorCode(errorCode) {}
    // The errno value.
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

// No timer or similar system resource could be had.
class MSCORE_EXPORT EOutOfResources : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// An object is not of the class an operation requires: "Invalid class typecast".
class MSCORE_EXPORT EInvalidCast : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// Raises EOSError for the current errno, with the system's text for it.
[[noreturn]] MSCORE_EXPORT void RaiseLastOSError();
[[noreturn]] MSCORE_EXPORT void RaiseOSError(int errorCode);

} // namespace ms
