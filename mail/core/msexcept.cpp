#include "msexcept.h"

#include <cerrno>
#include <cstring>

namespace ms {

void RaiseOSError(int errorCode) {
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errorCode, buffer, sizeof buffer);
    throw EOSError("System Error.  Code: " + std::to_string(errorCode) + ".\n" + text, errorCode);
}

void RaiseLastOSError() {
    RaiseOSError(errno);
}

} // namespace ms
