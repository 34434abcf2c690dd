/*
 * Changes case, compares, trims and converts text byte by byte, independent of the locale. The
 * integer conversions share one parser, which calculates in 128 bits and reports failure as an
 * empty optional; the functions above it pass that on, raise an exception or use a default. The
 * functions work on their arguments alone and share no changing state.
 */
#include "msstrutils.h"

#include "msexcept.h"

#include <limits>

namespace ms {

namespace {

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
bool IsBlank(char c) {
    // Where char is signed, bytes from 128 up would be negative without the cast and count as
    // blanks, so trimming would eat into UTF-8 text.
    return static_cast<unsigned char>(c) <= ' ';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses a number of the given width. Hexadecimal values may use the full unsigned range of the
// target (as the classic conversion does: $FFFFFFFF is -1 for 32 bits).
std::optional<std::int64_t> Parse(std::string_view s, unsigned bits) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Nothing is left after the sign or prefix, as in "", "-" or "$".
    if (i >= s.size())
        return std::nullopt;

    // For 64 bits this shift needs a type wider than 64, or it would be undefined.
    const unsigned __int128 maxUnsigned = (static_cast<unsigned __int128>(1) << bits) - 1;
    const unsigned __int128 maxPositive = maxUnsigned >> 1;
    unsigned __int128 value = 0;
    for (; i < s.size(); ++i) {
        int digit = hex ? HexDigit(s[i]) : ((s[i] >= '0' && s[i] <= '9') ? s[i] - '0' : -1);
        if (digit < 0)
            return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        // Testing after each digit keeps value small, so even a very long input cannot overflow
        // the 128 bits.
        if (value > maxUnsigned)
            return std::nullopt;
    }
    // The negative side reaches one further: at 32 bits "-2147483648" passes and "2147483648"
    // fails.
    if (!hex && value > maxPositive + (negative ? 1 : 0))
        return std::nullopt;

    // Hexadecimal values wrap into the signed range of the target width.
    __int128 result = static_cast<__int128>(value);
    // At 32 bits $FFFFFFFF is 4294967295 - 4294967296 = -1.
    if (hex && value > maxPositive)
        result -= static_cast<__int128>(maxUnsigned) + 1;
    if (negative)
        result = -result;
    // A sign before a wrapped value can leave the range: "-$80000000" becomes +2147483648, one too
    // many for 32 bits.
    if (result > static_cast<__int128>(maxPositive) ||
        result < -static_cast<__int128>(maxPositive) - 1)
        return std::nullopt;
    return static_cast<std::int64_t>(result);
}

[[noreturn]] void RaiseNotInteger(std::string_view s) {
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

} // namespace

std::string UpperCase(std::string_view s) {
    std::string result(s);
    for (char& c : result)
        c = AsciiUpper(c);
    return result;
}

std::string LowerCase(std::string_view s) {
    std::string result(s);
    for (char& c : result)
        c = AsciiLower(c);
    return result;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

std::string TrimLeft(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size() && IsBlank(s[start]))
        ++start;
    return std::string(s.substr(start));
}

std::string TrimRight(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0 && IsBlank(s[end - 1]))
        --end;
    return std::string(s.substr(0, end));
}

std::string Trim(std::string_view s) {
    // The temporary from TrimRight lives until the whole expression is done, so the view passed to
    // TrimLeft stays valid.
    return TrimLeft(TrimRight(s));
}

std::optional<std::int32_t> TryStrToInt(std::string_view s) {
    auto value = Parse(s, 32);
    if (!value)
        return std::nullopt;
    // Loses nothing, as Parse has already held the value to 32 bits.
    return static_cast<std::int32_t>(*value);
}

std::optional<std::int64_t> TryStrToInt64(std::string_view s) {
    return Parse(s, 64);
}

std::int32_t StrToInt(std::string_view s) {
    auto value = TryStrToInt(s);
    if (!value)
        RaiseNotInteger(s);
    return *value;
}

std::int64_t StrToInt64(std::string_view s) {
    auto value = TryStrToInt64(s);
    if (!value)
        RaiseNotInteger(s);
    return *value;
}

std::int32_t StrToIntDef(std::string_view s, std::int32_t def) {
    return TryStrToInt(s).value_or(def);
}

std::string EscapeControls(std::string_view s) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 32 && b != '\t') || b == 127) {
            out += "\\x";
            // High half first: byte 27 gives digits 1 and 11, so "\x1B".
            out += Hex[b >> 4];
            out += Hex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace ms
