/*
 * Turns raw header lines into UTF-8 text that can be shown. GetRawHeaderValue finds a header and
 * unfolds its value; DecodeHeaderText walks such a value, has ParseEncodedWord reduce each encoded
 * word to bytes and a charset, and gathers the bytes of neighbouring words. CharsetToUtf8 converts
 * those bytes, through iconv for charsets not handled here, while the text between words goes
 * through LiteralToUtf8. Sanitise runs last, over the joined result, so that control characters
 * hidden in encoded words are caught as well.
 */
#include "msheadertext.h"

#include "core/msexcept.h"
#include "core/msstringlist.h"
#include "core/msstrutils.h"
#include "message/mscoding.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

namespace ms {

namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

bool IsBlank(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// Length of the UTF-8 sequence at Text[I], or 0 when none starts there.
std::size_t Utf8SequenceAt(std::string_view Text, std::size_t I) {
    const auto b = static_cast<unsigned char>(Text[I]);
    std::size_t n;
    // The range allowed for the second byte. A few lead bytes narrow it: E0 and F0 to shut out
    // overlong forms, ED to shut out surrogates, F4 to stay at or below U+10FFFF. Later bytes have
    // the full range 80 to BF.
    unsigned char min2 = 0x80, max2 = 0xBF;
    if (b < 0x80)
        return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; they end at
    // the 0 below, together with stray continuation bytes and everything above F4.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0)
            min2 = 0xA0;
        else if (b == 0xED)
            max2 = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0)
            min2 = 0x90;
        else if (b == 0xF4)
            max2 = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid; this test also keeps the loop
    // below inside Text.
    if (I + n > Text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(Text[I + k]);
        if (c < (k == 1 ? min2 : 0x80) || c > (k == 1 ? max2 : 0xBF))
            return 0;
    }
    return n;
}

bool ValidUtf8(std::string_view Text) {
    for (std::size_t i = 0; i < Text.size();) {
        const std::size_t n = Utf8SequenceAt(Text, i);
        if (n == 0)
            return false;
        i += n;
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

// The test covers the whole run of bytes: one bad sequence makes all of it read as ISO-8859-1.
std::string Utf8OrLatin1(std::string_view Bytes) {
    return ValidUtf8(Bytes) ? std::string(Bytes) : Latin1ToUtf8(Bytes);
}

// Owns one iconv descriptor that converts to UTF-8. Copying is off because two owners would close
// it twice. Check Valid before Convert, since a charset name iconv does not know leaves the handle
// at -1.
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

    // Converts in rounds of up to 1024 output bytes. E2BIG only means that the buffer is full, so
    // its content is kept and the loop goes on from where iconv moved src. A byte that cannot be
    // converted yields one replacement character and is skipped; an incomplete sequence at the end
    // yields one and ends the loop.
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
                // A null src marks the flush round, so the next success leaves the loop instead of
                // flushing for ever.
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

// Works on bytes: those of multi-byte characters are 80 or above and pass through, so only ASCII
// controls and DEL are touched. CR LF becomes two spaces.
std::string Sanitise(std::string_view Utf8) {
    std::string out;
    out.reserve(Utf8.size());
    for (char c : Utf8) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\t' || c == '\r' || c == '\n')
            out.push_back(' ');
        else if (b >= 0x20 && b != 0x7F)
            out.push_back(c);
    }
    return out;
}

int HexValue(char C) {
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    return -1;
}

// Text outside encoded words: raw ISO-2022-JP is recognised by its escape into JIS X 0208.
std::string LiteralToUtf8(std::string_view Bytes) {
    if (Bytes.find("\x1b$") != std::string_view::npos)
        return CharsetToUtf8(Bytes, "ISO-2022-JP");
    return Utf8OrLatin1(Bytes);
}

// The fields count only when ParseEncodedWord returned true; DecodeHeaderText makes a fresh one
// for each attempt.
struct TEncodedWord {
    std::size_t End = 0; // just past the closing "?="
    std::string Charset;
    std::string Bytes;
};

// The encoded word that starts at Text[At] ("=?"), decoded to its bytes; false when there is
// none or it cannot be decoded.
bool ParseEncodedWord(std::string_view Text, std::size_t At, TEncodedWord& Word) {
    // A word is short (75 characters; far more here, for mailers that ignore that): looking no
    // further keeps a text full of "=?" from being searched to its end for each of them.
    constexpr std::size_t MaxWordLength = 1024;
    Text = Text.substr(0, std::min(Text.size(), At + MaxWordLength));
    const std::size_t q1 = Text.find('?', At + 2);
    if (q1 == std::string_view::npos || q1 == At + 2 || q1 + 3 > Text.size() || Text[q1 + 2] != '?')
        return false;
    const char encoding = Text[q1 + 1];
    const std::size_t start = q1 + 3;
    // The search begins after the second inner question mark. In "=?utf-8?Q?=41?=" q1 is 7, start
    // is 10 and close is 13; searching from 9 would take the "?=" before "41" for the end.
    const std::size_t close = Text.find("?=", start);
    if (close == std::string_view::npos)
        return false;
    std::string_view charset = Text.substr(At + 2, q1 - At - 2);
    // A language after "*" says nothing about the bytes.
    charset = charset.substr(0, charset.find('*'));
    const std::string_view payload = Text.substr(start, close - start);
    for (char c : payload) {
        if (IsBlank(c))
            return false;
    }
    try {
        if (encoding == 'B' || encoding == 'b') {
            Base64DecodeLine(payload, Word.Bytes);
        } else if (encoding == 'Q' || encoding == 'q') {
            std::string text(payload);
            // An underscore stands for a blank in Q text. It is replaced before the escapes are
            // read, so an escaped underscore, =5F, still comes out as an underscore.
            for (char& c : text) {
                if (c == '_')
                    c = ' ';
            }
            // The escapes by hand: the line decoder would stop at an encoded line break.
            Word.Bytes.clear();
            for (std::size_t i = 0; i < text.size(); ++i) {
                // An = without two hex digits behind it gives -1 and is kept as a plain character.
                // For "=41" hi is 4, lo is 1 and the byte is 65.
                const int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
                const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
                if (text[i] == '=' && hi >= 0 && lo >= 0) {
                    Word.Bytes.push_back(static_cast<char>(hi * 16 + lo));
                    i += 2;
                } else {
                    Word.Bytes.push_back(text[i]);
                }
            }
        } else {
            return false;
        }
    } catch (const Exception&) {
        return false; // not Base64 after all
    }
    Word.Charset = UpperCase(charset);
    Word.End = close + 2;
    return true;
}

} // namespace

std::string GetRawHeaderValue(const TStringList& Lines, std::string_view Name) {
    const std::string upperName = UpperCase(Name);
    for (int i = 0; i < Lines.Count(); ++i) {
        const std::string& line = Lines[i];
        // A match of the leading characters is not enough: the steps below accept only blanks
        // before the colon, so "Subject" does not find "Subject-Old: x".
        if (line.size() <= upperName.size() ||
            UpperCase(std::string_view(line).substr(0, upperName.size())) != upperName)
            continue;
        std::size_t colon = upperName.size();
        while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t'))
            ++colon;
        if (colon >= line.size() || line[colon] != ':')
            continue;
        std::string value = Trim(std::string_view(line).substr(colon + 1));
        for (int k = i + 1; k < Lines.Count(); ++k) {
            const std::string& next = Lines[k];
            // An empty line ends the value; a line of blanks alone counts as a continuation and
            // adds nothing.
            if (next.empty() || (next[0] != ' ' && next[0] != '\t'))
                break;
            const std::string part = Trim(next);
            if (part.empty())
                continue;
            if (!value.empty())
                value += ' ';
            value += part;
        }
        return value;
    }
    return {};
}

std::string CharsetToUtf8(std::string_view Bytes, std::string_view Charset) {
    const std::string name = UpperCase(Trim(Charset));
    // US-ASCII is treated like UTF-8, so 8-bit bytes under that label still come out as
    // characters.
    if (name.empty() || name == "UTF-8" || name == "UTF8" || name == "US-ASCII")
        return Utf8OrLatin1(Bytes);
    if (name == "ISO-8859-1" || name == "LATIN1")
        return Latin1ToUtf8(Bytes);
    TIconv converter(name);
    if (!converter.Valid())
        return Utf8OrLatin1(Bytes);
    return converter.Convert(Bytes);
}

std::string DecodeHeaderText(std::string_view Raw) {
    std::string out;
    // Adjacent words of one charset are joined before converting: a character may be split
    // between two of them.
    std::string pendingBytes;
    std::string pendingCharset;
    bool pending = false;
    auto flush = [&] {
        if (pending)
            out += CharsetToUtf8(pendingBytes, pendingCharset);
        pendingBytes.clear();
        pending = false;
    };

    // i is where the next "=?" is sought, literalStart where the text not yet written begins. A
    // word that fails to parse moves only i, so its characters remain part of the literal text.
    std::size_t i = 0;
    std::size_t literalStart = 0;
    bool lastWasWord = false;
    while (i < Raw.size()) {
        const std::size_t at = Raw.find("=?", i);
        if (at == std::string_view::npos)
            break;
        TEncodedWord word;
        if (!ParseEncodedWord(Raw, at, word)) {
            i = at + 2;
            continue;
        }
        std::string_view between = Raw.substr(literalStart, at - literalStart);
        bool blank = true;
        for (char c : between) {
            if (!IsBlank(c))
                blank = false;
        }
        // Only blanks between two words: they are dropped and the pending bytes stay open for the
        // next word. Otherwise the pending word is written before the literal text, which keeps
        // the order.
        if (!(lastWasWord && blank)) {
            flush();
            out += LiteralToUtf8(between);
        }
        if (pending && word.Charset != pendingCharset)
            flush();
        pendingCharset = word.Charset;
        pendingBytes += word.Bytes;
        pending = true;
        lastWasWord = true;
        i = literalStart = word.End;
    }
    flush();
    out += LiteralToUtf8(Raw.substr(literalStart));
    return Sanitise(out);
}

} // namespace ms
