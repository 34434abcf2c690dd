// Header text for display: the raw value of a header and its encoded words decoded by their
// charsets into UTF-8. The other header routines keep bytes as they are; these are for showing a
// header to a person.
#pragma once

#include "message/msmessageexport.h"

#include <string>
#include <string_view>

namespace ms {

class TStringList;

// The value of the first header line that begins with Name and a colon (letter case aside), its
// continuation lines joined with one space, trimmed; nothing decoded and nothing cut. Empty when
// absent.
MSMESSAGE_EXPORT std::string GetRawHeaderValue(const TStringList& Lines, std::string_view Name);

// Bytes in the named charset as UTF-8, as ToUtf8 (message/mscharset.h) reads them. Bytes that
// the charset cannot map become U+FFFD. An empty or unknown charset: the bytes as they are when
// they are valid UTF-8, else read as ISO-8859-1.
MSMESSAGE_EXPORT std::string CharsetToUtf8(std::string_view Bytes, std::string_view Charset);

// A raw header value as UTF-8 for display: every encoded word decoded by its charset, the white
// space between two adjacent encoded words dropped, 8-bit text outside encoded words taken as
// UTF-8 when it is valid and as ISO-8859-1 otherwise. Line breaks and tabs become spaces, other
// control characters are dropped. A word that cannot be decoded stays as it stands.
MSMESSAGE_EXPORT std::string DecodeHeaderText(std::string_view Raw);

} // namespace ms
