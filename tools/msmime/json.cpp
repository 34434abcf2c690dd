#include "json.h"

#include "io.h"

#include "message/msmimetree.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unistd.h>

namespace msmime {

namespace {

// Per byte, what it becomes as a character of the same code: one or two bytes of UTF-8, or
// none where an escape is needed. With Utf8 a byte above 127 stays as it is.
struct TByteCode {
    char Bytes[2];
    unsigned char Length;
};
using TByteCodes = std::array<TByteCode, 256>;
constexpr TByteCodes MakeByteCodes(bool Utf8) {
    TByteCodes t{};
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<char>(b);
        if (b < 0x20 || b == '"' || b == '\\' || b == 0x7f)
            t[b] = {{c, 0}, 0};
        else if (b < 0x80 || Utf8)
            t[b] = {{c, 0}, 1};
        else
            t[b] = {{static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))}, 2};
    }
    return t;
}
constexpr TByteCodes Latin1Codes = MakeByteCodes(false);
constexpr TByteCodes Utf8Codes = MakeByteCodes(true);

#if defined(__x86_64__) || defined(__i386__)
#define MSMIME_LATIN1_SSSE3 1
// Eight bytes without escapes as the characters of the same codes: each byte above 127 becomes
// two bytes of UTF-8, put in place by one shuffle from a table of the 256 patterns of such bytes.
struct TWidening {
    std::array<std::array<unsigned char, 16>, 256> Shuffles{};
    std::array<unsigned char, 256> Lengths{};
};
constexpr TWidening MakeWidening() {
    TWidening t{};
    for (int m = 0; m < 256; ++m) {
        int n = 0;
        for (int i = 0; i < 8; ++i) {
            // The interleaved word holds the lead byte of byte i at 2i, its second byte at 2i+1.
            t.Shuffles[m][n++] = static_cast<unsigned char>(2 * i);
            if (m & (1 << i))
                t.Shuffles[m][n++] = static_cast<unsigned char>(2 * i + 1);
        }
        t.Lengths[m] = static_cast<unsigned char>(n);
        for (; n < 16; ++n)
            t.Shuffles[m][n] = 0x80;
    }
    return t;
}
constexpr TWidening Widening = MakeWidening();

// Writes the eight bytes at In to Out as UTF-8 (sixteen bytes are stored); returns the end.
__attribute__((target("ssse3"))) char* WidenLatin1(const unsigned char* In, char* Out) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(In));
    const __m128i high = _mm_cmplt_epi8(b, _mm_setzero_si128());
    // 0xC3 for bytes from 0xC0, 0xC2 below them.
    const __m128i fromC0 = _mm_cmpgt_epi8(_mm_xor_si128(b, _mm_set1_epi8(static_cast<char>(0x80))),
                                          _mm_set1_epi8(0x3F));
    const __m128i lead = _mm_or_si128(
        _mm_andnot_si128(high, b),
        _mm_and_si128(high, _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(0xC2)), fromC0)));
    const __m128i second =
        _mm_or_si128(_mm_and_si128(b, _mm_set1_epi8(0x3F)), _mm_set1_epi8(static_cast<char>(0x80)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(high)) & 0xFF;
    const __m128i shuffle =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(Widening.Shuffles[mask].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out),
                     _mm_shuffle_epi8(_mm_unpacklo_epi8(lead, second), shuffle));
    return Out + Widening.Lengths[mask];
}

bool HasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

// One byte as its character: from the table, or as an escape.
char* PutByte(char* Out, unsigned char B, const TByteCodes& Codes) {
    static constexpr char hex[] = "0123456789abcdef";
    const TByteCode& code = Codes[B];
    if (code.Length) [[likely]] {
        // Both bytes are written; the room allows it, and it saves a branch per byte.
        Out[0] = code.Bytes[0];
        Out[1] = code.Bytes[1];
        return Out + code.Length;
    }
    *Out++ = '\\';
    switch (B) {
    case '"':
    case '\\':
        *Out++ = static_cast<char>(B);
        break;
    case '\n':
        *Out++ = 'n';
        break;
    case '\r':
        *Out++ = 'r';
        break;
    case '\t':
        *Out++ = 't';
        break;
    default:
        *Out++ = 'u';
        *Out++ = '0';
        *Out++ = '0';
        *Out++ = hex[B >> 4];
        *Out++ = hex[B & 15];
    }
    return Out;
}

constexpr std::uint64_t Ones = 0x0101010101010101ull;
constexpr std::uint64_t Highs = 0x8080808080808080ull;

// The high bit of every byte of the word W that needs an escape: below 0x20, '"', '\\' or 0x7f.
// Nothing is set for a word that can be written as it is or from the table.
constexpr std::uint64_t Escapes(std::uint64_t W) {
    const auto zeroIn = [](std::uint64_t x) { return (x - Ones) & ~x & Highs; };
    return ((W - Ones * 0x20) & ~W & Highs) | zeroIn(W ^ (Ones * '"')) | zeroIn(W ^ (Ones * '\\')) |
           zeroIn(W ^ (Ones * 0x7f));
}

// Eight bytes without escapes, each written from the table without a branch: in text with many
// letters above 127 a branch per byte would fail as often as not, and where is not predictable.
char* PutWord(const unsigned char* P, char* Out, const TByteCodes& Codes) {
    for (int k = 0; k < 8; ++k) {
        const TByteCode& code = Codes[P[k]];
        Out[0] = code.Bytes[0];
        Out[1] = code.Bytes[1];
        Out += code.Length;
    }
    return Out;
}

// Bytes as a JSON string at the end of Out: each byte as the character of the same code, or with
// Utf8 every byte above 127 as it is. Inline, so that it is taken into the loop of a long list of
// lines instead of called per line.
inline void AppendString(TTextBuffer& Out, std::string_view Bytes, bool Utf8 = false) {
    // Room for the worst case taken once, so the loops below append without checks.
    char* out = Out.Room(6 * Bytes.size() + 2);
    const TByteCodes& codes = Utf8 ? Utf8Codes : Latin1Codes;
#ifdef MSMIME_LATIN1_SSSE3
    const bool ssse3 = HasSsse3();
#endif
    *out++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(Bytes.data());
    const auto* const end = p + Bytes.size();
    // Eight characters at a time. A word without escapes is either plain ASCII, copied as it is,
    // or holds bytes above 127.
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (Escapes(w)) {
            for (int k = 0; k < 8; ++k)
                out = PutByte(out, p[k], codes);
            continue;
        }
#ifdef MSMIME_LATIN1_SSSE3
        // Whether the word is plain ASCII or not, so that there is no branch on it.
        if (ssse3 && !Utf8) {
            out = WidenLatin1(p, out);
            continue;
        }
#endif
        if (!(w & Highs) || Utf8) {
            std::memcpy(out, p, 8);
            out += 8;
            continue;
        }
        out = PutWord(p, out, codes);
    }
    while (p < end)
        out = PutByte(out, *p++, codes);
    *out++ = '"';
    Out.Commit(out);
}

} // namespace

void TTextBuffer::Grow(std::size_t Count) {
    const std::size_t capacity = std::max(FSize + Count, 2 * FCapacity);
    std::unique_ptr<char[]> data(new char[capacity]);
    if (FSize)
        std::memcpy(data.get(), FData.get(), FSize);
    FData = std::move(data);
    FCapacity = capacity;
}

void TJsonWriter::Key(std::string_view Name) {
    Element();
    AppendString(FOut, Name);
    FOut += ": ";
    FAfterKey = true;
}

void TJsonWriter::String(std::string_view Bytes) {
    Element();
    AppendString(FOut, Bytes);
    Spill();
}

void TJsonWriter::Strings(std::span<const std::string> Items) {
    // String's steps written out here, so that the loop is not a call per line.
    BeginArray();
    for (const std::string& item : Items) {
        Element();
        AppendString(FOut, item);
        Spill();
    }
    EndArray();
}

void TJsonWriter::Text(std::string_view Utf8) {
    Element();
    AppendString(FOut, Utf8, ms::IsUtf8Text(Utf8));
    Spill();
}

void TJsonWriter::Number(long long Value) {
    Element();
    FOut += std::to_string(Value);
}

void TJsonWriter::Finish() {
    FOut += '\n';
    Flush();
}

void TJsonWriter::Flush() {
    WriteAll(STDOUT_FILENO, FOut.View(), "standard output");
    FOut.clear();
}

void TJsonWriter::Close(char C) {
    const bool empty = FFirst.back();
    FFirst.pop_back();
    if (!empty) {
        FOut += '\n';
        FOut.append(2 * FFirst.size(), ' ');
    }
    FOut += C;
}

} // namespace msmime
