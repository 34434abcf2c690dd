// UU encoding: the "begin" line of a file, its file name, and one text line to up to 45 bytes and
// back.
#pragma once

#include "message/msmessageexport.h"

#include <cstdint>
#include <string>

namespace ms {

// The characters of the 6-bit values 0..63: grave accent for 0, then code 32 + v.
extern MSMESSAGE_EXPORT const char UUAlphabet[65];

// True when Line opens a UU file ("begin" + a three-character mode). Never raises.
MSMESSAGE_EXPORT bool IsUUBeginLine(const std::string& Line);
// The file name of a begin line: the text after its first 10 characters, unquoted.
MSMESSAGE_EXPORT std::string UUFileName(const std::string& Line);
// 0..63 for a character of UUAlphabet, 0 for a blank; raises EInOutError "Invalid Character"
// otherwise.
MSMESSAGE_EXPORT std::uint8_t UUCharValue(char Ch);
// The bytes one UU line (cut to 255 bytes) carries, at most 45.
MSMESSAGE_EXPORT std::string UUDecodeLine(const std::string& Line);
// The UU line for up to 45 bytes (more are cut to 45).
MSMESSAGE_EXPORT std::string UUEncodeLine(const std::string& Data);

} // namespace ms
