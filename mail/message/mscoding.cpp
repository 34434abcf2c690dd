#include "message/mscoding.h"

#include "core/msexcept.h"
#include "core/msprocess.h"
#include "core/msshortstring.h"
#include "core/msstream.h"
#include "core/msstringlist.h"
#include "core/msstrutils.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ms {

namespace {

constexpr char Base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t Base64Pad = 255;
constexpr std::uint8_t Base64Invalid = 254;

constexpr std::array<std::uint8_t, 256> MakeBase64Values() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table)
        v = Base64Invalid;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(Base64Alphabet[i])] = static_cast<std::uint8_t>(i);
    table['='] = Base64Pad;
    return table;
}
constexpr auto Base64Values = MakeBase64Values();

// Characters the quoted-printable encoder writes as "=XX": controls, "=" and every 8-bit byte.
constexpr std::array<bool, 256> MakeQPEscaped() {
    std::array<bool, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[i] = i < 32 || i == '=' || i >= 128;
    return table;
}
constexpr auto QPEscaped = MakeQPEscaped();

// 0..15 for a hexadecimal digit of either case, 255 otherwise.
constexpr std::array<std::uint8_t, 256> MakeHexValues() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table)
        v = 255;
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        table['A' + i] = static_cast<std::uint8_t>(10 + i);
        table['a' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return table;
}
constexpr auto HexValues = MakeHexValues();

constexpr char HexDigits[] = "0123456789ABCDEF";
constexpr std::size_t ShortMax = ShortString::MaxLength;
constexpr int ParagraphLimit = TQuotedPrintable::BufferSize - 1;

[[noreturn]] void RaiseInvalidCharacter() {
    throw EInOutError("Invalid Character");
}
[[noreturn]] void RaiseParagraphTooLarge() {
    throw Exception("Paragraph is too large");
}

std::size_t Limit(int maxLen) {
    return maxLen < 0 ? 0 : static_cast<std::size_t>(maxLen);
}

// The source as a short string. A copy is taken only when it is also the destination.
std::string_view ShortSource(const std::string& source, const std::string& dest,
                             std::string& copy) {
    std::string_view view(source);
    view = view.substr(0, ShortMax);
    if (&source == &dest) {
        copy.assign(view);
        view = copy;
    }
    return view;
}

// Escapes one piece into out. The piece is at most 66 bytes, so the result (at most 196 bytes)
// never reaches the short-string limit.
void EscapePiece(std::string_view piece, bool softBreak, std::string& out) {
    out.clear();
    std::size_t limit = softBreak && !piece.empty() ? piece.size() - 1 : piece.size();
    for (std::size_t i = 0; i < limit; ++i) {
        auto c = static_cast<unsigned char>(piece[i]);
        if (QPEscaped[c]) {
            char esc[3] = {'=', HexDigits[c >> 4], HexDigits[c & 15]};
            out.append(esc, 3);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.append(piece.substr(limit));
}

// The escaping of EncodeLine done step by step on a short string, for lines whose escaped form
// would not fit: each insertion cuts the line at 255 characters and the walk limit follows the cut
// line.
void EscapeLineCut(std::string& line, bool softBreak) {
    std::size_t p = 0;
    for (;;) {
        std::size_t limit = line.size();
        if (softBreak)
            limit = limit == 0 ? 0 : limit - 1;
        if (p >= limit)
            break;
        auto c = static_cast<unsigned char>(line[p]);
        if (QPEscaped[c]) {
            char esc[3] = {'=', HexDigits[c >> 4], HexDigits[c & 15]};
            line.replace(p, 1, esc, 3);
            line = ToShort(line);
            p += 3;
        } else {
            ++p;
        }
    }
}

#if defined(__SSE2__)
// Unescapes the line from p on in windows of sixteen bytes while sixteen are left: the escapes of
// a window come from one comparison, and each run of plain bytes between them is moved with one
// store. Most words of 8-bit text hold an escape, so a test per escape costs less than a new
// search after each. The stores may write up to sixteen bytes beyond what the output keeps.
void UnescapeWindows(const char*& p, char*& o, const char* end) {
    const __m128i equals = _mm_set1_epi8('=');
    // The window and sixteen bytes behind it, so that a run read from any place in it stays
    // inside.
    alignas(16) char window[32] = {};
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, equals)));
        if (!hits) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            o += 16;
            p += 16;
            continue;
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(window), v);
        std::size_t done = 0;
        std::size_t stop = 16;
        while (hits) {
            const auto k = static_cast<std::size_t>(std::countr_zero(hits));
            if (k > 13) {
                // Its digits lie beyond the window: the next one starts with it.
                stop = k;
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + done)));
            o += k - done;
            const std::uint8_t hi = HexValues[static_cast<unsigned char>(window[k + 1])];
            const std::uint8_t lo = HexValues[static_cast<unsigned char>(window[k + 2])];
            if (hi != 255 && lo != 255) {
                *o++ = static_cast<char>(hi * 16 + lo);
                done = k + 3;
                // The digits are no "=", so only the flags up to this one go.
                hits &= ~((2u << k) - 1);
            } else {
                *o++ = '=';
                done = k + 1;
                hits &= hits - 1;
            }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + done)));
        o += stop - done;
        p += stop;
    }
}
#endif

// Copies the bytes from p on to o up to the next "=" (or until fewer than eight are left), eight at
// a time; both move on. The output never runs ahead of the input, so a whole word always fits.
void CopyPlain(const char*& p, char*& o, const char* end) {
    while (end - p >= 8) {
        // The lowest flagged byte is always a true one, as a borrow runs only from a true one
        // upwards.
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        const std::uint64_t x = w ^ (ones * '=');
        const std::uint64_t flags = (x - ones) & ~x & (ones * 0x80);
        std::memcpy(o, p, 8);
        if (flags) {
            // In big-endian order the borrows run towards the first byte: there nothing is
            // skipped.
            const std::size_t plain = std::endian::native == std::endian::little
                                          ? static_cast<std::size_t>(std::countr_zero(flags)) / 8
                                          : 0;
            o += plain;
            p += plain;
            return;
        }
        o += 8;
        p += 8;
    }
}

// Appends the unescaped form of line to out: every "=" but the last character, followed by one or
// two hexadecimal digits, becomes the byte of that value; anything else is copied unchanged.
void UnescapeAppend(std::string_view line, std::string& out) {
    // The result is never longer than the line; the room behind it takes the stores of whole
    // windows.
    const std::size_t base = out.size();
    out.resize(base + line.size() + 16);
    char* o = out.data() + base;
    const char* p = line.data();
    const char* const end = p + line.size();
#if defined(__SSE2__)
    UnescapeWindows(p, o, end);
#endif
    while (p < end) {
        CopyPlain(p, o, end);
        if (p == end)
            break;
        if (*p != '=') {
            *o++ = *p++;
            continue;
        }
        if (end - p > 1) {
            // Two digits, or the one that stands before the end of the line.
            const bool two = end - p > 2;
            const std::uint8_t hi = HexValues[static_cast<unsigned char>(p[1])];
            const std::uint8_t lo = two ? HexValues[static_cast<unsigned char>(p[2])] : 0;
            if (hi != 255 && lo != 255) {
                *o++ = static_cast<char>(two ? hi * 16 + lo : hi);
                p += two ? 3 : 2;
                continue;
            }
        }
        *o++ = '=';
        ++p;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

void UnescapeLine(std::string_view line, std::string& out) {
    out.clear();
    UnescapeAppend(line, out);
}

// Splits a paragraph (already cut at its first zero byte) into escaped pieces of at most maxLen
// source bytes and hands each to emit as a view of a buffer that is reused.
template <class Emit> void SplitText(std::string_view text, int maxLen, Emit&& emit) {
    const std::size_t len = text.size();
    const std::size_t step = maxLen < 1 ? 1 : static_cast<std::size_t>(maxLen);
    // Each source byte takes at most three characters, and the soft break one more.
    char local[3 * TQuotedPrintable::PieceLength + 1];
    std::string heap;
    char* out = local;
    if (step > TQuotedPrintable::PieceLength) {
        heap.resize(3 * step + 1);
        out = heap.data();
    }
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t start = 0;
    bool last = false;
    do {
        std::size_t end = start + step;
        last = len - start < step;
        if (last) {
            end = len;
        } else {
            // The space at which the line breaks starts the next piece.
            std::size_t i = end;
            while (i > start && (i >= len || src[i] != ' '))
                --i;
            end = i > start ? i : start + step;
        }
        // Escaping the piece and then adding the soft break "=" is what escaping the piece with
        // its "=" while leaving that last character alone amounts to.
        char* o = out;
        for (std::size_t k = start; k < end; ++k) {
            const unsigned char c = src[k];
            if (QPEscaped[c]) {
                o[0] = '=';
                o[1] = HexDigits[c >> 4];
                o[2] = HexDigits[c & 15];
                o += 3;
            } else {
                *o++ = static_cast<char>(c);
            }
        }
        if (!last)
            *o++ = '=';
        emit(std::string_view(out, static_cast<std::size_t>(o - out)));
        start = end;
    } while (!last);
}

// The paragraph text: it is zero-terminated, so a zero byte ends it.
std::string_view ParagraphText(std::string_view stored) {
    const auto* zero = static_cast<const char*>(std::memchr(stored.data(), '\0', stored.size()));
    return zero ? stored.substr(0, static_cast<std::size_t>(zero - stored.data())) : stored;
}

// The first CR or LF in data from pos, or npos.
std::size_t FindLineBreak(std::string_view data, std::size_t pos) {
    const char* base = data.data();
    const std::size_t n = data.size() - pos;
    const auto* lf = static_cast<const char*>(std::memchr(base + pos, '\n', n));
    // CR is looked for only up to the LF, so that text without CR is not scanned to its end again
    // for every paragraph.
    const std::size_t crSpan = lf ? static_cast<std::size_t>(lf - (base + pos)) : n;
    const auto* cr = static_cast<const char*>(std::memchr(base + pos, '\r', crSpan));
    const char* hit = cr ? cr : lf;
    return hit ? static_cast<std::size_t>(hit - base) : std::string_view::npos;
}

bool IsLineBreak(char c) {
    return c == '\n' || c == '\r';
}

} // namespace

std::uint8_t Base64CharValue(char Ch) {
    std::uint8_t v = Base64Values[static_cast<unsigned char>(Ch)];
    if (v == Base64Invalid)
        RaiseInvalidCharacter();
    return v;
}

void Base64Encode(const std::string& Source, std::string& Dest, int MaxLen) {
    ProcessMessages();
    std::string copy;
    std::string_view src = ShortSource(Source, Dest, copy);
    // At most 255 bytes in, so 340 characters out before the cut to MaxLen.
    char out[344];
    std::size_t o = 0;
    std::size_t i = 0;
    const std::size_t n = src.size();
    const auto* s = reinterpret_cast<const unsigned char*>(src.data());
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8) | s[i + 2];
        out[o++] = Base64Alphabet[v >> 18];
        out[o++] = Base64Alphabet[(v >> 12) & 63];
        out[o++] = Base64Alphabet[(v >> 6) & 63];
        out[o++] = Base64Alphabet[v & 63];
    }
    if (n - i == 2) {
        std::uint32_t v = (std::uint32_t{s[i]} << 10) | (std::uint32_t{s[i + 1]} << 2);
        out[o++] = Base64Alphabet[v >> 12];
        out[o++] = Base64Alphabet[(v >> 6) & 63];
        out[o++] = Base64Alphabet[v & 63];
    } else if (n - i == 1) {
        std::uint32_t v = std::uint32_t{s[i]} << 4;
        out[o++] = Base64Alphabet[v >> 6];
        out[o++] = Base64Alphabet[v & 63];
    }
    while (o % 4 != 0)
        out[o++] = '=';
    // A result beyond MaxLen is cut; past 189 bytes of input that drops the tail and its padding.
    Dest.assign(out, std::min(o, Limit(MaxLen)));
}

namespace {

// Decodes src into out, which has room for src.size() / 4 * 3 + 3 bytes, keeping at most maxLen
// bytes; returns how many. On an invalid character Dest gets what was decoded before.
std::size_t DecodeBase64Into(std::string_view src, std::size_t maxLen, char* out,
                             std::string& Dest) {
    std::size_t o = 0;
    auto put = [&](std::uint32_t acc, int count) {
        for (int k = 0; k < count && o < maxLen; ++k)
            out[o++] = static_cast<char>((acc >> (16 - 8 * k)) & 0xFF);
    };
    auto value = [&](char c) {
        std::uint8_t v = Base64Values[static_cast<unsigned char>(c)];
        if (v == Base64Invalid) {
            Dest.assign(out, o);
            RaiseInvalidCharacter();
        }
        return std::uint32_t{v};
    };

    const std::size_t n = src.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Each value is OR-ed in as a whole byte, so a pad spoils the bytes of its group; those are
        // the bytes removed below for the pads at the end.
        std::uint32_t acc = value(src[i]);
        acc = (acc << 6) | value(src[i + 1]);
        acc = (acc << 6) | value(src[i + 2]);
        acc = (acc << 6) | value(src[i + 3]);
        put(acc, 3);
    }
    // An incomplete last group is read as if completed with zero bits and gives the whole bytes its
    // characters hold: none for one character, one for two, two for three.
    if (i < n) {
        const std::size_t rest = n - i;
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < rest; ++k)
            acc = (acc << 6) | value(src[i + k]);
        acc <<= 6 * (4 - rest);
        put(acc, static_cast<int>(rest * 6 / 8));
    }

    std::size_t pads = 0;
    while (pads < n && src[n - 1 - pads] == '=')
        ++pads;
    return o - std::min(pads, o);
}

} // namespace

void Base64Decode(const std::string& Source, std::string& Dest, int MaxLen) {
    std::string copy;
    std::string_view src = ShortSource(Source, Dest, copy);
    if (src.empty() || src == ".") {
        Dest.clear();
        return;
    }
    ProcessMessages();
    char out[192];
    const std::size_t o = DecodeBase64Into(src, Limit(MaxLen), out, Dest);
    Dest.assign(out, o);
}

void Base64DecodeLine(std::string_view Source, std::string& Dest) {
    if (Source.empty() || Source == ".") {
        Dest.clear();
        return;
    }
    ProcessMessages();
    // Decoded apart from Dest, which Source may be part of; ordinary lines need no allocation.
    const std::size_t room = Source.size() / 4 * 3 + 3;
    char small[196];
    std::string large;
    char* out = small;
    if (room > sizeof small) {
        large.resize(room);
        out = large.data();
    }
    const std::size_t o = DecodeBase64Into(Source, room, out, Dest);
    Dest.assign(out, o);
}

void DecodeEncodedWords(const std::string& Source, std::string& Dest) {
    std::string text = ToShort(Source);
    for (;;) {
        const std::size_t s = text.find("=?");
        if (s == std::string::npos)
            break;
        // The closing "?=", skipping one that directly follows "?B?" or "?Q?" (a text that begins
        // with "=").
        std::size_t k = s;
        bool found = false;
        for (; k + 1 < text.size(); ++k) {
            if (k >= 2 && text[k] == '?' && text[k + 1] == '=' &&
                !(text[k - 2] == '?' && (text[k - 1] == 'B' || text[k - 1] == 'Q'))) {
                found = true;
                break;
            }
        }
        if (!found)
            break;

        std::string_view view(text);
        std::string_view before = view.substr(0, s);
        std::string_view after = view.substr(k + 2);
        // The "?=" may overlap the "=?" (as in "=?="): the word is then empty.
        std::string_view word = k > s + 2 ? view.substr(s + 2, k - s - 2) : std::string_view();
        std::size_t q = word.find('?');
        if (q != std::string_view::npos)
            word.remove_prefix(q + 1);
        char letter = word.empty() ? '\0' : word[0];
        word.remove_prefix(std::min<std::size_t>(2, word.size()));

        std::string decoded;
        if (letter == 'B' || letter == 'b')
            Base64Decode(std::string(word), decoded, 255);
        else if (letter == 'Q' || letter == 'q')
            DecodeQuotedPrintableString(std::string(word), decoded, 255);
        else
            decoded.assign(word); // an unknown encoding: its text is kept as it stands

        std::string next;
        next.reserve(before.size() + decoded.size() + after.size());
        next.append(before);
        next.append(decoded);
        next.append(Trim(after));
        text = ToShort(next);
        std::replace(text.begin(), text.end(), '_', ' ');
    }
    Dest = std::move(text);
}

void EncodeISO2022JPHeader(const std::string& Source, std::string& Dest) {
    std::string src = ToShort(Source);
    if (!src.empty() && src[0] == '\x1B') {
        std::string encoded;
        Base64Encode(src, encoded, 255);
        Dest = ToShort("=?ISO-2022-JP?B?" + encoded + "?=");
    } else {
        Dest = std::move(src);
    }
}

void DecodeQuotedPrintableString(const std::string& Source, std::string& Dest, int MaxLen) {
    TStringList lines;
    lines.Add(ToShort(Source));
    TMemoryStream stream;
    TQuotedPrintable qp(&stream, &lines);
    qp.Decode();
    std::vector<std::string> decoded = SplitLines(stream.Data());
    if (decoded.empty()) {
        Dest.clear();
        return;
    }
    std::string& first = decoded.front();
    first.resize(std::min(first.size(), Limit(MaxLen)));
    Dest = std::move(first);
}

TQuotedPrintable::TQuotedPrintable(TStream* Stream, TStringList* Lines)
    : FStream(Stream), FLines(Lines) {}

void TQuotedPrintable::EncodeLine(std::string& Line, bool SoftBreak) {
    std::string line = ToShort(Line);
    std::string out;
    EscapePiece(line, SoftBreak, out);
    if (out.size() > ShortMax) {
        EscapeLineCut(line, SoftBreak);
        Line = std::move(line);
    } else {
        Line = std::move(out);
    }
}

void TQuotedPrintable::DecodeLine(std::string& Line) {
    std::string out;
    UnescapeLine(ToShort(Line), out);
    Line = std::move(out);
}

void TQuotedPrintable::SplitParagraph(const char* Text, int MaxLen, TStringList& Pieces) {
    std::vector<std::string> pieces;
    SplitText(Text ? std::string_view(Text) : std::string_view(), MaxLen,
              [&](std::string_view piece) { pieces.emplace_back(piece); });
    Pieces = TStringList(std::move(pieces));
}

void TQuotedPrintable::EncodeParagraph(std::string_view Paragraph, const TLineSink& Emit) {
    if (Paragraph.size() > static_cast<std::size_t>(ParagraphLimit)) {
        ProcessMessages(ParagraphLimit);
        RaiseParagraphTooLarge();
    }
    SplitText(ParagraphText(Paragraph), PieceLength, Emit);
    // One turn per byte read and one for the line break.
    ProcessMessages(static_cast<long long>(Paragraph.size()) + 1);
}

std::size_t TQuotedPrintable::EncodedSizeBound(std::string_view Text) {
    std::size_t escaped = 0;
    std::size_t breaks = 0;
    for (const char ch : Text) {
        const auto c = static_cast<unsigned char>(ch);
        escaped += (c < 32) | (c == '=') | (c >= 128);
        breaks += (c == '\n') | (c == '\r');
    }
    // An escape adds two characters. A paragraph breaks into at most two pieces per 66 bytes and
    // two more, each ending in "=" or a line break.
    return Text.size() + 2 * escaped + Text.size() / 11 + 6 * (breaks + 1) + 6;
}

void TQuotedPrintable::Encode() {
    FStream->SetPosition(0);
    // A memory stream is read in place; any other is read once into memory.
    auto* memory = dynamic_cast<TMemoryStream*>(FStream);
    std::string copy;
    if (!memory)
        copy = FStream->ReadRest();
    const std::size_t size = memory ? memory->Data().size() : copy.size();
    // Taken again after the message loop had its turns, which may have changed the stream.
    auto view = [&] {
        std::string_view data = memory ? std::string_view(memory->Data()) : std::string_view(copy);
        return data.substr(0, std::min(size, data.size()));
    };
    std::string_view data = view();

    std::size_t pos = 0;
    while (pos < data.size()) {
        // A line break is one CR or LF and at most one more of them; the last byte of the
        // stream is text whatever it is.
        const std::size_t start = pos;
        const std::size_t brk = FindLineBreak(data, pos);
        std::size_t stop = data.size();
        long long turns = 0;
        if (brk == std::string_view::npos || brk + 1 == data.size()) {
            pos = data.size();
            turns = static_cast<long long>(stop - start);
        } else {
            stop = brk;
            pos = brk + 1;
            if (IsLineBreak(data[pos]))
                ++pos;
            turns = static_cast<long long>(stop - start) + 1;
        }
        if (stop - start > static_cast<std::size_t>(ParagraphLimit)) {
            // Reading stops at the byte that does not fit.
            ProcessMessages(ParagraphLimit);
            FStream->SetPosition(static_cast<std::int64_t>(start + ParagraphLimit + 1));
            RaiseParagraphTooLarge();
        }
        SplitText(ParagraphText(data.substr(start, stop - start)), PieceLength,
                  [&](std::string_view piece) { FLines->Add(std::string(piece)); });
        ProcessMessages(turns);
        data = view();
    }
    FStream->SetPosition(static_cast<std::int64_t>(std::min(pos, data.size())));
}

void TQuotedPrintable::Decode(bool FullLines) {
    TQPLineDecoder decoder([this](std::string_view paragraph) { FStream->WriteString(paragraph); },
                           FullLines);
    const int count = FLines->Count();
    for (int index = 0; index < count; ++index)
        decoder.AddLine((*FLines)[index]);
    decoder.Finish();
}

TQPLineDecoder::TQPLineDecoder(TSink Sink, bool FullLines)
    : FSink(std::move(Sink)), FFullLines(FullLines) {
    // The working buffer, allocated once and reused for every paragraph.
    FParagraph.reserve(TQuotedPrintable::BufferSize);
}

void TQPLineDecoder::AddLine(std::string_view Line) {
    std::string_view received = FFullLines ? Line : Line.substr(0, ShortMax);
    const bool soft = !received.empty() && received.back() == '=';
    if (soft)
        received.remove_suffix(1);
    if (!FOpen) {
        FParagraph.clear();
        FOpen = true;
    }
    const std::size_t before = FParagraph.size();
    UnescapeAppend(received, FParagraph);
    std::size_t length = FParagraph.size() - before;
    if (!soft && (length == 0 || FParagraph.back() != '\x1A')) {
        // The line with its CR LF is a short string: a full line loses some of it.
        const std::size_t add = FFullLines ? 2 : std::min<std::size_t>(2, ShortMax - length);
        FParagraph.append("\r\n", add);
        length += add;
    }
    if (before + length + 1 >= static_cast<std::size_t>(TQuotedPrintable::BufferSize)) {
        FOpen = false;
        RaiseParagraphTooLarge();
    }
    if (!soft)
        Deliver();
}

void TQPLineDecoder::Finish() {
    if (FOpen)
        Deliver();
}

void TQPLineDecoder::Deliver() {
    FOpen = false;
    FSink(FParagraph);
    ProcessMessages();
}

} // namespace ms
