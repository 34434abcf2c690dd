#include "message/mscoding.h"

#include "core/msexcept.h"
#include "core/msprocess.h"
#include "core/msshortstring.h"
#include "core/msstream.h"
#include "core/msstringlist.h"
#include "core/msstrutils.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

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

// Replaces the escapes of line into out: every "=" but the last character, followed by one or two
// hexadecimal digits, becomes the byte of that value; anything else is copied unchanged.
void UnescapeLine(std::string_view line, std::string& out) {
    out.clear();
    const std::size_t len = line.size();
    std::size_t r = 0;
    while (r < len) {
        char c = line[r];
        if (c == '=' && r + 1 < len) {
            std::size_t take = std::min<std::size_t>(2, len - 1 - r);
            std::uint8_t hi = HexValues[static_cast<unsigned char>(line[r + 1])];
            std::uint8_t lo = take == 2 ? HexValues[static_cast<unsigned char>(line[r + 2])] : 0;
            if (hi != 255 && lo != 255) {
                int value = take == 2 ? hi * 16 + lo : hi;
                out.push_back(static_cast<char>(value));
                r += 1 + take;
                continue;
            }
        }
        out.push_back(c);
        ++r;
    }
}

// Splits a paragraph (already cut at its first zero byte) into escaped pieces.
void SplitText(std::string_view text, int maxLen, std::vector<std::string>& pieces) {
    pieces.clear();
    const std::size_t len = text.size();
    const std::size_t step = maxLen < 1 ? 1 : static_cast<std::size_t>(maxLen);
    std::size_t start = 0;
    std::string piece;
    bool last = false;
    do {
        std::size_t end = start + step;
        last = len - start < step;
        if (last) {
            end = len;
        } else {
            // The space at which the line breaks starts the next piece.
            std::size_t i = end;
            while (i > start && (i >= len || text[i] != ' '))
                --i;
            end = i > start ? i : start + step;
        }
        // Escaping the piece and then adding the soft break "=" is what escaping the piece with
        // its "=" while leaving that last character alone amounts to.
        EscapePiece(text.substr(start, end - start), false, piece);
        if (!last)
            piece.push_back('=');
        pieces.push_back(piece);
        start = end;
    } while (!last);
}

// Reads a stream byte by byte through a block buffer. Size is taken once: Encode does not write.
class TByteReader {
public:
    explicit TByteReader(TStream& stream)
        : FStream(stream), FSize(stream.Size()), FPosition(stream.Position()) {}

    bool AtEnd() const noexcept { return FPosition >= FSize; }
    std::int64_t Position() const noexcept { return FPosition; }

    // One byte; false when the stream has nothing more.
    bool Next(unsigned char& b) {
        if (FIndex == FCount) {
            FIndex = 0;
            FCount = static_cast<std::size_t>(std::max<std::int64_t>(
                0, FStream.Read(FBlock.data(), static_cast<std::int64_t>(FBlock.size()))));
            if (FCount == 0) {
                FSize = FPosition;
                return false;
            }
        }
        b = static_cast<unsigned char>(FBlock[FIndex++]);
        ++FPosition;
        return true;
    }
    // Steps back over the byte just read (always inside the current block).
    void Unread() noexcept {
        --FIndex;
        --FPosition;
    }
    // Leaves the stream where the byte-wise reading stands.
    void Sync() { FStream.SetPosition(FPosition); }

private:
    TStream& FStream;
    std::int64_t FSize;
    std::int64_t FPosition;
    std::vector<char> FBlock = std::vector<char>(65536);
    std::size_t FIndex = 0;
    std::size_t FCount = 0;
};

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

void Base64Decode(const std::string& Source, std::string& Dest, int MaxLen) {
    std::string copy;
    std::string_view src = ShortSource(Source, Dest, copy);
    if (src.empty() || src == ".") {
        Dest.clear();
        return;
    }
    ProcessMessages();
    const std::size_t maxLen = Limit(MaxLen);
    char out[192];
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
    o -= std::min(pads, o);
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
    SplitText(Text ? std::string_view(Text) : std::string_view(), MaxLen, pieces);
    Pieces = TStringList(std::move(pieces));
}

void TQuotedPrintable::Encode() {
    FStream->SetPosition(0);
    TByteReader reader(*FStream);
    // The working buffer, allocated once and reused for every paragraph.
    std::string paragraph;
    paragraph.reserve(BufferSize);
    std::vector<std::string> pieces;

    auto store = [&](unsigned char b) {
        if (static_cast<int>(paragraph.size()) >= ParagraphLimit) {
            reader.Sync();
            RaiseParagraphTooLarge();
        }
        paragraph.push_back(static_cast<char>(b));
    };

    while (!reader.AtEnd()) {
        paragraph.clear();
        unsigned char b = 0;
        while (reader.Next(b)) {
            if (reader.AtEnd()) {
                // The last byte of the stream is text, line-break characters included.
                store(b);
                ProcessMessages();
                break;
            }
            if (b == '\n' || b == '\r') {
                unsigned char b2 = 0;
                if (reader.Next(b2) && b2 != '\n' && b2 != '\r')
                    reader.Unread();
                ProcessMessages();
                break;
            }
            store(b);
            ProcessMessages();
        }
        // The paragraph is zero-terminated text: a zero byte ends it.
        std::string_view text(paragraph);
        std::size_t zero = text.find('\0');
        if (zero != std::string_view::npos)
            text = text.substr(0, zero);
        SplitText(text, PieceLength, pieces);
        if (pieces.empty())
            FLines->Add(std::string());
        for (auto& piece : pieces)
            FLines->Add(std::move(piece));
    }
    reader.Sync();
}

void TQuotedPrintable::Decode() {
    // The working buffer, allocated once and reused for every paragraph.
    std::string paragraph;
    paragraph.reserve(BufferSize);
    std::string line;
    int index = -1;
    const int count = FLines->Count();
    while (index + 1 < count) {
        paragraph.clear();
        while (index + 1 < count) {
            ++index;
            std::string_view received((*FLines)[index]);
            received = received.substr(0, ShortMax);
            const bool soft = !received.empty() && received.back() == '=';
            if (soft)
                received.remove_suffix(1);
            UnescapeLine(received, line);
            if (!soft && (line.empty() || line.back() != '\x1A')) {
                line.append("\r\n");
                if (line.size() > ShortMax)
                    line = ToShort(line);
            }
            if (static_cast<int>(paragraph.size() + line.size()) + 1 >= BufferSize)
                RaiseParagraphTooLarge();
            paragraph.append(line);
            if (!soft)
                break;
        }
        FStream->WriteString(paragraph);
        ProcessMessages();
    }
}

} // namespace ms
