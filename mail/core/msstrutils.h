#pragma once

#include "core/mscoreexport.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ms {

// Casing of the mail library: only the ASCII letters A-Z / a-z change, every other byte stays.
constexpr char AsciiUpper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
constexpr char AsciiLower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
MSCORE_EXPORT std::string UpperCase(std::string_view s);
MSCORE_EXPORT std::string LowerCase(std::string_view s);
MSCORE_EXPORT bool SameText(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case; -1 for any other byte. Inline: the decoders
// call it for every escape.
constexpr int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length of the well-formed UTF-8 sequence that starts s (1 for an ASCII byte; no overlong
// forms, no surrogates, nothing above U+10FFFF); 0 when none does or s is empty.
MSCORE_EXPORT std::size_t Utf8SequenceLength(std::string_view s) noexcept;

// Removes blanks and control characters (every byte up to and including space) from the ends.
MSCORE_EXPORT std::string Trim(std::string_view s);
MSCORE_EXPORT std::string TrimLeft(std::string_view s);
MSCORE_EXPORT std::string TrimRight(std::string_view s);

// The standard integer conversion: optional sign, then decimal digits, or a hexadecimal number
// after
// "$", "x", "X", "0x" or "0X". Nothing else is allowed (no blanks, no trailing text); the value
// must fit in 32 bits.
MSCORE_EXPORT std::optional<std::int32_t> TryStrToInt(std::string_view s);
MSCORE_EXPORT std::optional<std::int64_t> TryStrToInt64(std::string_view s);
// Raises EConvertError "'%s' is not a valid integer value" on failure.
MSCORE_EXPORT std::int32_t StrToInt(std::string_view s);
MSCORE_EXPORT std::int64_t StrToInt64(std::string_view s);
MSCORE_EXPORT std::int32_t StrToIntDef(std::string_view s, std::int32_t def);

// Text from outside made safe for a terminal or a log: every control character becomes `\xNN`
// with two upper-case hex digits, each of its bytes so: C0 (below 32 except tab) and 127, C1
// encoded as UTF-8 (U+0080..U+009F), and a byte 0x80..0x9F that is not part of a valid UTF-8
// sequence (a C1 control to an 8-bit terminal). Every other byte stays, valid UTF-8 whole.
MSCORE_EXPORT std::string EscapeControls(std::string_view s);

} // namespace ms
