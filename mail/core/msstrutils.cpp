/*
 * Text helpers that work on bytes and ASCII letters, without regard to the locale: case mapping,
 * trimming, integer parsing and escaping of control characters. The integer conversions all end in
 * Parse, which computes in 128 bits and is told the target width; its empty result becomes an
 * EConvertError in StrToInt and StrToInt64 and the caller's default in StrToIntDef. EscapeControls
 * walks its input with Utf8SequenceLength to tell whole characters from stray bytes.
 */
#include "msstrutils.h"

#include "msexcept.h"

#include <limits>

namespace ms {

namespace {

// The cast matters where char is signed: 0xE9 would otherwise be negative, compare below space and
// be trimmed away as a blank.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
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
    // Catches the empty string and a sign or prefix with no digit after it, such as "-" or "0x".
    if (i >= s.size())
        return std::nullopt;

    const unsigned __int128 maxUnsigned = (static_cast<unsigned __int128>(1) << bits) - 1;
    const unsigned __int128 maxPositive = maxUnsigned >> 1;
    unsigned __int128 value = 0;
    for (; i < s.size(); ++i) {
        int digit = hex ? HexDigitValue(s[i]) : ((s[i] >= '0' && s[i] <= '9') ? s[i] - '0' : -1);
        if (digit < 0)
            return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        // Tested after every digit, so value cannot overflow its 128 bits, however long the input
        // is.
        if (value > maxUnsigned)
            return std::nullopt;
    }
    // A decimal may reach one further below zero than above it: for 32 bits 2147483648 passes with
    // a minus sign and fails without.
    if (!hex && value > maxPositive + (negative ? 1 : 0))
        return std::nullopt;

    // Hexadecimal values wrap into the signed range of the target width.
    __int128 result = static_cast<__int128>(value);
    if (hex && value > maxPositive)
        result -= static_cast<__int128>(maxUnsigned) + 1;
    if (negative)
        result = -result;
    // Still needed for a negated hexadecimal number: -$80000000 wraps to -2147483648, whose
    // negation does not fit. -$FFFFFFFF does fit and gives 1.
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
    // The inner result is a temporary that lives until the return value is built, so TrimLeft's
    // view of it stays valid.
    return TrimLeft(TrimRight(s));
}

std::optional<std::int32_t> TryStrToInt(std::string_view s) {
    auto value = Parse(s, 32);
    if (!value)
        return std::nullopt;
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

std::size_t Utf8SequenceLength(std::string_view s) noexcept {
    if (s.empty())
        return 0;
    const auto at = [&s](std::size_t I) { return static_cast<unsigned char>(s[I]); };
    const unsigned char b = at(0);
    if (b < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    // C0 and C1 could only start overlong forms and 80..BF are continuation bytes, so these fall
    // through to 0.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // The narrowed second byte rules out what the length alone lets through: E0 needs A0 or
        // more (from U+0800), ED at most 9F (up to U+D7FF, below the surrogates).
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off at the end of s gives 0 without a read past
    // it.
    if (s.size() < n || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
    return n;
}

std::string EscapeControls(std::string_view s) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    const auto escape = [](std::string& Out, unsigned char B) {
        Out += "\\x";
        Out += Hex[B >> 4];
        Out += Hex[B & 15];
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if ((b < 32 && b != '\t') || b == 127)
                escape(out, b);
            else
                out += s[i];
            ++i;
            continue;
        }
        const std::size_t n = Utf8SequenceLength(s.substr(i));
        // Only one byte is passed over, then decoding starts afresh: E2 82 41 keeps E2, turns 82
        // into \x82 and keeps 41.
        if (n == 0) {
            // Not UTF-8 here: a byte of another code page, where 0x80..0x9F are the C1 controls.
            if (b <= 0x9F)
                escape(out, b);
            else
                out += s[i];
            ++i;
            continue;
        }
        // U+0080..U+009F are C2 80..C2 9F.
        if (b == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // The sequence was found valid, so s[i + 1] exists. C2 85 becomes \xC2\x85, while C2
            // A0 is copied as it is.
            escape(out, b);
            escape(out, static_cast<unsigned char>(s[i + 1]));
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

} // namespace ms
