#include "msheadertext.h"

#include "core/msexcept.h"
#include "core/msstringlist.h"
#include "core/msstrutils.h"
#include "message/mscharset.h"
#include "message/mscoding.h"

#include <algorithm>

namespace ms {

namespace {

bool IsBlank(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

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

// Text outside encoded words: raw ISO-2022-JP is recognised by its escape into JIS X 0208.
std::string LiteralToUtf8(std::string_view Bytes) {
    if (Bytes.find("\x1b$") != std::string_view::npos)
        return ToUtf8(Bytes, "ISO-2022-JP");
    return ToUtf8(Bytes, {});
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
            for (char& c : text) {
                if (c == '_')
                    c = ' ';
            }
            // The escapes by hand: the line decoder would stop at an encoded line break.
            Word.Bytes.clear();
            for (std::size_t i = 0; i < text.size(); ++i) {
                const int hi = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
                const int lo = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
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
    return ToUtf8(Bytes, Charset);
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
            out += ToUtf8(pendingBytes, pendingCharset);
        pendingBytes.clear();
        pending = false;
    };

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
