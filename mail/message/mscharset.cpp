#include "message/mscharset.h"

#include "core/msstrutils.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>

namespace ms {

namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// Blanks and control characters off both ends, as Trim does, without a copy.
std::string_view TrimView(std::string_view Text) {
    const auto blank = [](char C) { return static_cast<unsigned char>(C) <= ' '; };
    while (!Text.empty() && blank(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && blank(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

// The bytes up to the first one of 0x80 or more, eight at a time.
std::size_t AsciiPrefix(std::string_view Text) {
    std::size_t i = 0;
    for (; i + 8 <= Text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, Text.data() + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < Text.size() && static_cast<unsigned char>(Text[i]) < 0x80)
        ++i;
    return i;
}

std::string Utf8OrLatin1(std::string_view Bytes) {
    return IsValidUtf8(Bytes) ? std::string(Bytes) : Latin1ToUtf8(Bytes);
}

// Charsets whose ASCII bytes all stand for themselves, so that ASCII text in them needs no
// converter. Not so for UTF-16/32, UTF-7, the ISO-2022 and HZ escapes, Shift_JIS (yen and
// overline), VISCII or EBCDIC: those always go through the converter.
bool KeepsAscii(std::string_view Charset) {
    for (std::string_view prefix : {"ISO-8859-", "WINDOWS-125", "CP125", "KOI8-"})
        if (StartsWithNoCase(Charset, prefix))
            return true;
    for (std::string_view name : {"GB2312", "GBK", "GB18030", "BIG5", "EUC-JP", "EUC-KR"})
        if (SameText(Charset, name))
            return true;
    return false;
}

class TIconv {
public:
    explicit TIconv(const std::string& From) : FHandle(::iconv_open("UTF-8", From.c_str())) {}
    ~TIconv() {
        if (Valid())
            ::iconv_close(FHandle);
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }

    std::string Convert(std::string_view Bytes) {
        std::string out;
        std::string in(Bytes);
        char* src = in.data();
        std::size_t srcLeft = in.size();
        char buffer[1024];
        for (;;) {
            char* dst = buffer;
            std::size_t dstLeft = sizeof buffer;
            // A null source flushes the shift state at the end (ISO-2022-JP).
            const std::size_t r =
                ::iconv(FHandle, srcLeft > 0 ? &src : nullptr, &srcLeft, &dst, &dstLeft);
            out.append(buffer, static_cast<std::size_t>(dst - buffer));
            if (r != static_cast<std::size_t>(-1)) {
                if (srcLeft == 0 && src != nullptr) {
                    src = nullptr; // one more round to flush
                    continue;
                }
                break;
            }
            if (errno == E2BIG)
                continue;
            // A byte that cannot be mapped, or a sequence cut off at the end.
            out += Replacement;
            if (errno == EINVAL || srcLeft <= 1)
                break;
            ++src;
            --srcLeft;
        }
        return out;
    }

private:
    iconv_t FHandle;
};

} // namespace

bool IsValidUtf8(std::string_view Text) noexcept {
    std::size_t i = AsciiPrefix(Text);
    while (i < Text.size()) {
        const std::size_t n = Utf8SequenceLength(Text.substr(i));
        if (n == 0)
            return false;
        i += n;
        if (n == 1)
            i += AsciiPrefix(Text.substr(i));
    }
    return true;
}

std::string Latin1ToUtf8(std::string_view Bytes) {
    std::string out;
    out.reserve(Bytes.size());
    for (char c : Bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

namespace {

// What a converter hands back, with every sequence that is not well-formed UTF-8 (the forms above
// U+10FFFF some converters still pass, say) replaced by U+FFFD.
std::string WellFormed(std::string Text) {
    if (IsValidUtf8(Text))
        return Text;
    std::string out;
    out.reserve(Text.size());
    for (std::size_t i = 0; i < Text.size();) {
        const std::size_t n = Utf8SequenceLength(std::string_view(Text).substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(Text, i, n);
            i += n;
        }
    }
    return out;
}

} // namespace

std::string ToUtf8(std::string_view Bytes, std::string_view Charset) {
    const std::string_view name = TrimView(Charset);
    if (name.empty() || SameText(name, "UTF-8") || SameText(name, "UTF8") ||
        SameText(name, "US-ASCII"))
        return Utf8OrLatin1(Bytes);
    if (SameText(name, "ISO-8859-1") || SameText(name, "LATIN1"))
        return Latin1ToUtf8(Bytes);
    if (KeepsAscii(name) && AsciiPrefix(Bytes) == Bytes.size())
        return std::string(Bytes);
    TIconv converter(UpperCase(name));
    if (!converter.Valid())
        return Utf8OrLatin1(Bytes);
    return WellFormed(converter.Convert(Bytes));
}

} // namespace ms
