// The charset layer of the message library: bytes in a named charset as UTF-8. The header text
// decoder and the part tree both read through it, so a header decodes the same through either.
#pragma once

#include "message/msmessageexport.h"

#include <string>
#include <string_view>

namespace ms {

// True when Text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
MSMESSAGE_EXPORT bool IsValidUtf8(std::string_view Text) noexcept;

// ISO-8859-1 bytes widened to UTF-8, each byte the code point of its value.
MSMESSAGE_EXPORT std::string Latin1ToUtf8(std::string_view Bytes);

// Bytes in the named charset (any letter case, blanks around it aside) as UTF-8. Bytes that the
// charset cannot map become U+FFFD. An empty, US-ASCII, UTF-8 or unknown charset: the bytes as
// they are when they are valid UTF-8, else read as ISO-8859-1.
MSMESSAGE_EXPORT std::string ToUtf8(std::string_view Bytes, std::string_view Charset);

} // namespace ms
