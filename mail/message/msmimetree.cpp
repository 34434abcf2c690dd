/*
 * Splits a mail message into a tree of MIME parts and decodes part content on request. One
 * TmsMimePartBuilder serves a whole tree: Entity reads the header fields, then works out type,
 * encoding and file name from them, and calls itself for the parts of a multipart and for an
 * embedded message. Header values pass through a lenient reader and then a joining step that puts
 * split parameters together and converts them to UTF-8. Header fields are views into the message
 * text, so that text must stay in place while the tree is used. Content is decoded when Decode is
 * called, and reaches the sink in pieces.
 */
#include "message/msmimetree.h"

#include "core/msstrutils.h"
#include "message/mscharset.h"
#include "message/msheadertext.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace ms {

namespace {

// Output size at which the decoders pass a piece on. A sink must therefore expect several calls
// for one part and must not take a piece for a line or a unit of its own.
constexpr std::size_t OutChunk = 64 * 1024;

bool IsBlank(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// The result is a view into the same buffer, which callers rely on to avoid copies; text made of
// blanks alone gives an empty view.
std::string_view TrimBlanks(std::string_view Text) {
    while (!Text.empty() && IsBlank(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && IsBlank(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

// The line of Text that begins at Start, without its line break, and where the next one begins.
struct TLine {
    std::string_view Text;
    std::size_t Next;
};
// Start must not exceed the size of Text. A last line without a line feed gives Next equal to the
// size, which is what ends the callers' loops. For "a\r\nb", Start 0 gives "a" with Next 3, and
// Start 3 gives "b" with Next 4.
TLine LineAt(std::string_view Text, std::size_t Start) {
    const auto* lf =
        static_cast<const char*>(std::memchr(Text.data() + Start, '\n', Text.size() - Start));
    const std::size_t end = lf ? static_cast<std::size_t>(lf - Text.data()) : Text.size();
    std::string_view line = Text.substr(Start, end - Start);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return {line, lf ? end + 1 : end};
}

// A header field name: printable characters other than the colon, no blanks.
bool IsFieldName(std::string_view Name) {
    if (Name.empty())
        return false;
    for (char c : Name) {
        const auto b = static_cast<unsigned char>(c);
        // The cast to unsigned matters here: bytes from 0x80 up must land above 127 and not below
        // zero. The colon needs no test, as the callers cut the name at the first one.
        if (b <= 32 || b >= 127)
            return false;
    }
    return true;
}

// Collects decoded output and hands it to the sink in large pieces.
class TOut {
public:
    // The sink is held by reference and must outlive this object. Destruction does not flush, so a
    // decoder has to end with Flush or lose the last piece.
    explicit TOut(const TmsMimeSink& Sink) : FSink(Sink) { FBuf.reserve(OutChunk); }
    void Put(char C) {
        FBuf.push_back(C);
        if (FBuf.size() >= OutChunk)
            Flush();
    }
    void Put(std::string_view Bytes) {
        // The buffer goes out before a piece that would overfill it, which keeps the bytes in
        // order when a large piece then bypasses the buffer.
        if (FBuf.size() + Bytes.size() > OutChunk)
            Flush();
        if (Bytes.size() >= OutChunk)
            FSink(Bytes);
        else
            FBuf.append(Bytes);
    }
    void Flush() {
        // An empty buffer makes no call, so content that decodes to nothing leaves the sink
        // untouched.
        if (!FBuf.empty())
            FSink(FBuf);
        FBuf.clear();
    }

private:
    const TmsMimeSink& FSink;
    std::string FBuf;
};

// Both marks have bit 6 set, above the values 0 to 63 of the alphabet. The OR of several table
// entries is thus below 64 exactly when none of them is a mark.
constexpr unsigned char B64Skip = 0x40;
constexpr unsigned char B64Pad = 0x41;

constexpr std::array<unsigned char, 256> MakeBase64Table() {
    std::array<unsigned char, 256> t{};
    // Bytes outside the alphabet, line breaks among them, are marked to be skipped; the decoder
    // needs no splitting into lines because of this.
    for (auto& v : t)
        v = B64Skip;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = i;
    t['='] = B64Pad;
    return t;
}
constexpr auto Base64Table = MakeBase64Table();

void DecodeBase64(std::string_view Text, const TmsMimeSink& Sink) {
    std::string out;
    // Both paths start a step with n below OutChunk and add at most three bytes: from 65535 a full
    // group brings n to 65538, which still fits into 65539.
    out.resize(OutChunk + 3);
    std::size_t n = 0;
    std::uint32_t acc = 0;
    int have = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
    const auto* end = p + Text.size();
    while (p < end) {
        // Four characters of the alphabet at once: the usual case inside a line.
        if (have == 0 && end - p >= 4) {
            const unsigned a = Base64Table[p[0]], b = Base64Table[p[1]], c = Base64Table[p[2]],
                           d = Base64Table[p[3]];
            if ((a | b | c | d) < 64) {
                // "TWFu" has the values 19, 22, 5 and 46, which make 0x4D616E, the bytes "Man".
                const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
                out[n++] = static_cast<char>(v >> 16);
                out[n++] = static_cast<char>(v >> 8);
                out[n++] = static_cast<char>(v);
                p += 4;
                if (n >= OutChunk) {
                    Sink(std::string_view(out.data(), n));
                    n = 0;
                }
                continue;
            }
        }
        // One character at a time, for when a group is broken by a line break, padding or a
        // foreign byte. Once the group is complete, have is 0 again and the fast path takes over;
        // a skipped byte matches neither branch below.
        const unsigned v = Base64Table[*p++];
        if (v < 64) {
            acc = acc << 6 | v;
            if (++have == 4) {
                out[n++] = static_cast<char>(acc >> 16);
                out[n++] = static_cast<char>(acc >> 8);
                out[n++] = static_cast<char>(acc);
                have = 0;
                acc = 0;
            }
        } else if (v == B64Pad) {
            // Padding ends a group early; a further group may follow it.
            if (have == 2) {
                // Two characters hold 12 bits, of which the upper 8 are a byte: "TQ==" gives 19 <<
                // 6 | 16 = 1232, and 1232 >> 4 = 77, "M". The second "=" then finds have at 0 and
                // adds nothing. A single leftover character has only 6 bits and is dropped.
                out[n++] = static_cast<char>(acc >> 4);
            } else if (have == 3) {
                // Three characters hold 18 bits, two bytes and 2 spare bits: "TWE=" gives 79236,
                // from which the shifts by 10 and by 2 take "M" and "a".
                out[n++] = static_cast<char>(acc >> 10);
                out[n++] = static_cast<char>(acc >> 2);
            }
            have = 0;
            acc = 0;
        }
        if (n >= OutChunk) {
            Sink(std::string_view(out.data(), n));
            n = 0;
        }
    }
    // A group cut short without padding still carries its whole bytes.
    if (have == 2) {
        out[n++] = static_cast<char>(acc >> 4);
    } else if (have == 3) {
        out[n++] = static_cast<char>(acc >> 10);
        out[n++] = static_cast<char>(acc >> 2);
    }
    if (n > 0)
        Sink(std::string_view(out.data(), n));
}

// Works line by line, because trailing blanks and the soft break can be told only from the end of
// a line. "a=3D=\r\nb" becomes "a=b": the escape is decoded and the break after the last "="
// vanishes.
void DecodeQuotedPrintable(std::string_view Text, const TmsMimeSink& Sink) {
    TOut out(Sink);
    std::size_t start = 0;
    while (start < Text.size()) {
        const auto* lf =
            static_cast<const char*>(std::memchr(Text.data() + start, '\n', Text.size() - start));
        const std::size_t lineEnd = lf ? static_cast<std::size_t>(lf - Text.data()) : Text.size();
        std::string_view line = Text.substr(start, lineEnd - start);
        std::string_view lineBreak;
        if (lf) {
            // The break is kept as it came, LF or CRLF, and written back after the line; a last
            // line without one leaves lineBreak empty.
            lineBreak = Text.substr(lineEnd, 1);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
                lineBreak = Text.substr(lineEnd - 1, 2);
            }
        }
        // Blanks at the end of a line were added on the way.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        bool soft = false;
        // Tested after the blanks are gone, so that "abc= " still counts as a soft break.
        if (!line.empty() && line.back() == '=') {
            soft = true;
            line.remove_suffix(1);
        }
        std::size_t i = 0;
        while (i < line.size()) {
            const auto* eq =
                static_cast<const char*>(std::memchr(line.data() + i, '=', line.size() - i));
            const std::size_t e = eq ? static_cast<std::size_t>(eq - line.data()) : line.size();
            // The run up to the next "=" is copied in one go; without a further "=" that run is
            // the rest of the line.
            out.Put(line.substr(i, e - i));
            if (e == line.size())
                break;
            // A digit that would lie past the end of the line counts as missing, so an escape
            // cannot reach into the next line.
            const int hi = e + 1 < line.size() ? HexDigitValue(line[e + 1]) : -1;
            const int lo = e + 2 < line.size() ? HexDigitValue(line[e + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out.Put(static_cast<char>(hi << 4 | lo));
                i = e + 3;
            } else {
                // A broken escape stays as it stands.
                out.Put('=');
                i = e + 1;
            }
        }
        if (!soft)
            out.Put(lineBreak);
        start = lf ? lineEnd + 1 : Text.size();
    }
    out.Flush();
}

bool IsUUEnd(std::string_view Line) {
    return TrimBlanks(Line) == "end";
}

// Each data line carries its own byte count in its first character, followed by groups of four
// characters for three bytes.
void DecodeUU(std::string_view Text, const TmsMimeSink& Sink) {
    TOut out(Sink);
    // The data starts after a "begin" line; without one the whole text is taken as data.
    std::size_t pos = 0;
    for (std::size_t p = 0; p < Text.size();) {
        const TLine l = LineAt(Text, p);
        if (l.Text.starts_with("begin ")) {
            pos = l.Next;
            break;
        }
        p = l.Next;
    }
    while (pos < Text.size()) {
        const TLine l = LineAt(Text, pos);
        pos = l.Next;
        const std::string_view line = l.Text;
        if (line.empty())
            continue;
        // Comes before the count is read, as the "e" of "end" would pass for one: (101 - 32) & 63
        // = 5 bytes.
        if (IsUUEnd(line))
            break;
        // "M" stands for (77 - 32) & 63 = 45 bytes. The mask turns a backquote, 96 - 32 = 64, into
        // 0, the same as a space, and a zero count ends the data even without an "end" line.
        const int count = (line[0] - 32) & 63;
        if (count == 0)
            break;
        // Characters past the end of the line read as zero, the value of a space, so a line that
        // lost its trailing spaces still decodes.
        const auto ch = [&](std::size_t k) {
            return k < line.size() ? static_cast<unsigned>((line[k] - 32) & 63) : 0u;
        };
        int left = count;
        for (std::size_t k = 1; left > 0; k += 4) {
            // In the line "#0V%T" the count is 3 and the values 16, 54, 5 and 52 make 0x436174,
            // the bytes "Cat".
            const unsigned v = ch(k) << 18 | ch(k + 1) << 12 | ch(k + 2) << 6 | ch(k + 3);
            // The count cuts the last group: with left at 1, just the top byte is written.
            for (int b = 0; b < 3 && left > 0; ++b, --left)
                out.Put(static_cast<char>(v >> (16 - 8 * b)));
            // A count larger than the line can fill stops here, after one group that starts past
            // its end, and does not run on to the full count.
            if (k >= line.size())
                break;
        }
    }
    out.Flush();
}

std::string PercentDecode(std::string_view Text) {
    std::string out;
    out.reserve(Text.size());
    for (std::size_t i = 0; i < Text.size(); ++i) {
        // Both digits must be inside the text; a "%" among the last two characters, or one without
        // two hex digits after it, is copied as it stands.
        if (Text[i] == '%' && i + 2 < Text.size()) {
            const int hi = HexDigitValue(Text[i + 1]);
            const int lo = HexDigitValue(Text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi << 4 | lo);
                i += 2;
                continue;
            }
        }
        out += Text[i];
    }
    return out;
}

// The parameters of a parsed header value, continuations not yet joined.
struct TRawParameter {
    std::string Name; // lower case, "*n" and "*" kept
    std::string Value;
};

// Reads "name=value" items after the first token. Lenient: a value without quotes runs to the
// next semicolon; comments in parentheses are skipped outside quoted strings.
std::vector<TRawParameter> ReadParameters(std::string_view Text) {
    std::vector<TRawParameter> params;
    // The cursor is shared with skipBlanks, which moves it; after a call it may stand at the end
    // of the text.
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < Text.size() && (IsBlank(Text[i]) || Text[i] == '(')) {
            if (Text[i] == '(') {
                int level = 0;
                // Starts on the opening parenthesis itself, which raises level to 1 at once. For
                // "(a (b) c)" the level goes 1, 2, 1, 0 and the cursor stops after the last
                // parenthesis. A comment that is not closed takes the rest of the text.
                for (; i < Text.size(); ++i) {
                    if (Text[i] == '\\') {
                        // A quoted character; a backslash at the very end quotes nothing.
                        if (i + 1 < Text.size())
                            ++i;
                    } else if (Text[i] == '(') {
                        ++level;
                    } else if (Text[i] == ')' && --level == 0) {
                        ++i;
                        break;
                    }
                }
            } else {
                ++i;
            }
        }
    };
    while (i < Text.size()) {
        skipBlanks();
        if (i < Text.size() && Text[i] == ';') {
            ++i;
            continue;
        }
        const std::size_t nameStart = i;
        while (i < Text.size() && Text[i] != '=' && Text[i] != ';')
            ++i;
        const std::string name = LowerCase(TrimBlanks(Text.substr(nameStart, i - nameStart)));
        // The semicolon is left for the next turn of the loop, which steps over it.
        if (i >= Text.size() || Text[i] == ';') {
            // An item without a value carries nothing.
            continue;
        }
        ++i; // '='
        while (i < Text.size() &&
               (Text[i] == ' ' || Text[i] == '\t' || Text[i] == '\r' || Text[i] == '\n'))
            ++i;
        std::string value;
        // Inside quotes a semicolon belongs to the value and a backslash makes the next character
        // literal. What stands between the closing quote and the next semicolon is ignored:
        // name="a;b" x; y=1 gives "a;b" and "1".
        if (i < Text.size() && Text[i] == '"') {
            ++i;
            for (; i < Text.size() && Text[i] != '"'; ++i) {
                if (Text[i] == '\\' && i + 1 < Text.size())
                    ++i;
                // Folding inside a quoted string is no part of the value.
                if (Text[i] == '\r' || Text[i] == '\n')
                    continue;
                value += Text[i];
            }
            if (i < Text.size())
                ++i; // closing quote
            while (i < Text.size() && Text[i] != ';')
                ++i;
        } else {
            const std::size_t valueStart = i;
            while (i < Text.size() && Text[i] != ';')
                ++i;
            value = std::string(TrimBlanks(Text.substr(valueStart, i - valueStart)));
        }
        if (!name.empty())
            params.push_back({name, std::move(value)});
    }
    return params;
}

// Joins RFC 2231 pieces ("name*0*", "name*1", "name*") and applies their charset; a plain
// "name" is used only when no extended form of it came.
std::vector<TmsMimeParameter> JoinParameters(const std::vector<TRawParameter>& Raw) {
    struct TPiece {
        std::string Value;
        // Set by a trailing "*" in the name: the value holds %XX escapes and, in the first piece,
        // may begin with the charset and language.
        bool Encoded;
    };
    struct TJoined {
        // Keyed by piece number, so that iteration puts the pieces in order however they arrived.
        std::map<int, TPiece> Pieces;
        bool Extended = false;
        std::string Plain;
        bool HasPlain = false;
        // Place of the first appearance; the map sorts by name, and the result must follow the
        // header.
        std::size_t Order = 0;
    };
    std::map<std::string, TJoined> byName;
    for (const TRawParameter& p : Raw) {
        std::string base = p.Name;
        int index = -1;
        bool encoded = false;
        const std::size_t star = p.Name.find('*');
        if (star != std::string::npos) {
            base = p.Name.substr(0, star);
            std::string_view rest = std::string_view(p.Name).substr(star + 1);
            // "filename*0*" leaves "0*", which is encoded with index 0; "filename*1" leaves "1",
            // plain text with index 1; "filename*" leaves nothing and is encoded with index 0.
            if (rest.ends_with('*')) {
                encoded = true;
                rest.remove_suffix(1);
            } else if (rest.empty()) {
                encoded = true;
            }
            if (rest.empty()) {
                // The limit of four digits keeps the index at 9999 or below, so that std::stoi
                // cannot throw for range.
                index = 0;
            } else if (rest.size() <= 4 && std::all_of(rest.begin(), rest.end(), [](char c) {
                           return c >= '0' && c <= '9';
                       })) {
                index = std::stoi(std::string(rest));
            } else {
                continue; // "name*x": not a form anyone writes
            }
        }
        auto [it, fresh] = byName.try_emplace(base);
        // The size already includes the new entry, so names are numbered 1, 2, 3 and no two share
        // a number.
        if (fresh)
            it->second.Order = byName.size();
        TJoined& j = it->second;
        if (index < 0) {
            if (!j.HasPlain) {
                j.Plain = p.Value;
                j.HasPlain = true;
            }
        } else {
            j.Extended = true;
            // The first piece of a given number wins; "name*" and "name*0" compete for number 0.
            j.Pieces.try_emplace(index, TPiece{p.Value, encoded});
        }
    }
    std::vector<std::pair<std::size_t, TmsMimeParameter>> ordered;
    for (auto& [name, j] : byName) {
        std::string value;
        if (j.Extended) {
            std::string charset;
            std::string bytes;
            bool first = true;
            for (auto& [index, piece] : j.Pieces) {
                std::string_view v = piece.Value;
                // Only the lowest piece can carry the prefix. In utf-8'en'%e2%82%ac the quotes are
                // at 5 and 8, giving the charset "utf-8" and the text "%e2%82%ac". Without two
                // quotes the whole value is text and the charset stays empty.
                if (first && piece.Encoded) {
                    // charset'language'text
                    const std::size_t q1 = v.find('\'');
                    const std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
                    if (q2 != std::string_view::npos) {
                        charset = std::string(v.substr(0, q1));
                        v = v.substr(q2 + 1);
                    }
                }
                first = false;
                bytes += piece.Encoded ? PercentDecode(v) : std::string(v);
            }
            // Converted after joining, because a multibyte character may be divided between two
            // pieces.
            value = ToUtf8(bytes, charset);
        } else {
            value = ToUtf8(j.Plain, {});
        }
        ordered.push_back({j.Order, {name, std::move(value)}});
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TmsMimeParameter> out;
    out.reserve(ordered.size());
    for (auto& [order, p] : ordered)
        out.push_back(std::move(p));
    return out;
}

// The first match counts. A missing parameter and one with an empty value give the same result.
std::string FindParameter(const std::vector<TmsMimeParameter>& Params, std::string_view Name) {
    for (const TmsMimeParameter& p : Params)
        if (SameText(p.Name, Name))
            return p.Value;
    return {};
}

// Expects the name in lower case, as Classify passes it. An unrecognised name is kept apart from
// the identity encodings: Decode hands such content on unchanged, but Classify does not split it.
TmsPartEncoding ClassifyEncoding(std::string_view Name) {
    if (Name == "7bit" || Name.empty())
        return TmsPartEncoding::pe7Bit;
    if (Name == "8bit")
        return TmsPartEncoding::pe8Bit;
    if (Name == "binary")
        return TmsPartEncoding::peBinary;
    if (Name == "base64")
        return TmsPartEncoding::peBase64;
    if (Name == "quoted-printable")
        return TmsPartEncoding::peQuotedPrintable;
    if (Name == "x-uuencode" || Name == "x-uue" || Name == "uuencode" || Name == "x-uuencoded")
        return TmsPartEncoding::peUUEncode;
    return TmsPartEncoding::peUnknown;
}

// Where a boundary line of Boundary begins at or after From in Body (at the start of a line: the
// boundary followed only by blanks, or by "--" and anything); false when none.
struct TDelimiter {
    std::size_t Start; // the "--" of the line
    std::size_t Next;  // the line after it
    bool Closing;
};
// Dash is the boundary with its leading "--". From should be 0 or the start of a line, such as the
// Next of an earlier delimiter.
bool FindDelimiter(std::string_view Body, std::string_view Dash, std::size_t From,
                   TDelimiter& Found) {
    std::string needle;
    needle.reserve(Dash.size() + 1);
    needle += '\n';
    needle.append(Dash);
    std::size_t pos = From;
    while (pos < Body.size()) {
        std::size_t hit;
        if (pos == 0 && Body.starts_with(Dash)) {
            hit = 0;
        } else {
            // "\n--boundary" anywhere after a line start.
            const std::size_t from = pos == 0 ? 0 : pos - 1;
            const void* p = nullptr;
            if (Body.size() - from >= needle.size())
                p = ::memmem(Body.data() + from, Body.size() - from, needle.data(), needle.size());
            if (!p)
                return false;
            // One past the line feed, so that hit points at the "--" itself.
            hit = static_cast<std::size_t>(static_cast<const char*>(p) - Body.data()) + 1;
        }
        const TLine line = LineAt(Body, hit);
        std::string_view rest = line.Text.substr(Dash.size());
        const bool closing = rest.starts_with("--");
        // A closing line ends the multipart whatever follows it ("--b-->", as common readers
        // take it), so that no epilogue text becomes part of the last part.
        if (closing || TrimBlanks(rest).empty()) {
            Found = {hit, line.Next, closing};
            return true;
        }
        // The line merely begins like the delimiter, as "--abc" does for the boundary "ab", so the
        // search goes on behind it.
        pos = hit + 1;
    }
    return false;
}

// The end of a part's content before the delimiter line at Start: the line break before the
// delimiter belongs to it.
std::size_t ContentEnd(std::string_view Body, std::size_t Begin, std::size_t Start) {
    std::size_t end = Start;
    // Begin limits the trimming: for an empty part Start equals Begin, and the line feed before it
    // belongs to the previous delimiter line. In "abc\r\n--b" the content ends at 3 for a Start of
    // 5.
    if (end > Begin && Body[end - 1] == '\n') {
        --end;
        if (end > Begin && Body[end - 1] == '\r')
            --end;
    }
    return end;
}

} // namespace

// Builds the parts; a friend of the part class.
class TmsMimePartBuilder {
public:
    // MaxDepth is the deepest level allowed, with the root at 0; MaxParts counts every entity, the
    // root and the containers included.
    TmsMimePartBuilder(int MaxDepth, int MaxParts) : FMaxDepth(MaxDepth), FMaxParts(MaxParts) {}

    std::unique_ptr<TmsMimePart> Entity(std::string_view Text, const TmsMimePart* Parent, int Depth,
                                        bool InDigest) {
        // Mail saved from a mailbox file begins with its "From " separator line, which is no
        // header: the message starts after it.
        if (!Parent && Text.starts_with("From "))
            Text.remove_prefix(LineAt(Text, 0).Next);
        // Checked before the part is made and before any recursion, which bounds the call depth as
        // well. The exception leaves through all open levels, and the parts built so far are freed
        // by their owners.
        if (Depth > FMaxDepth)
            throw EMimeTreeError("The message nests its parts deeper than " +
                                 std::to_string(FMaxDepth) + " levels");
        if (++FParts > FMaxParts)
            throw EMimeTreeError("The message has more than " + std::to_string(FMaxParts) +
                                 " parts");
        auto part = std::make_unique<TmsMimePart>();
        part->FRaw = Text;
        // A plain pointer upwards: the parent sits on the heap under a unique_ptr, so its address
        // holds when ownership moves into its own parent's list.
        part->FParent = Parent;
        part->FDepth = Depth;
        // The order is fixed: Classify looks up the fields ReadHeaders stored, and the split below
        // needs the kind, parameters and body that these two set.
        ReadHeaders(*part, Text);
        Classify(*part, InDigest);
        if (part->FKind == TmsMimePart::TKind::Multipart)
            SplitMultipart(*part);
        else if (part->FKind == TmsMimePart::TKind::Message)
            part->FParts.push_back(Entity(part->FBody, part.get(), Depth + 1, false));
        return part;
    }

private:
    static void ReadHeaders(TmsMimePart& Part, std::string_view Text) {
        std::size_t pos = 0;
        while (pos < Text.size()) {
            const TLine line = LineAt(Text, pos);
            if (line.Text.empty()) {
                pos = line.Next;
                break;
            }
            if ((line.Text[0] == ' ' || line.Text[0] == '\t') && Part.FHeaders.empty() &&
                FieldFollows(Text, line.Next)) {
                // A stray fold before the first field belongs to nothing: read on.
                pos = line.Next;
                continue;
            }
            if ((line.Text[0] == ' ' || line.Text[0] == '\t') && !Part.FHeaders.empty()) {
                // A continuation: the value runs on to the end of this line.
                TmsMimeHeader& h = Part.FHeaders.back();
                // The view is stretched from the start of the value to the end of this line, with
                // the line breaks in between still inside. This works because both point into the
                // same text; Value takes the breaks out later.
                h.RawValue =
                    std::string_view(h.RawValue.data(),
                                     static_cast<std::size_t>(line.Text.data() + line.Text.size() -
                                                              h.RawValue.data()));
                pos = line.Next;
                continue;
            }
            const std::size_t colon = line.Text.find(':');
            std::string_view name =
                colon == std::string_view::npos ? std::string_view() : line.Text.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            // Breaking leaves pos at this line, so the line becomes the first of the body. An
            // empty name, from a line without a colon, is refused here too, so colon is a real
            // position below.
            if (!IsFieldName(name))
                break; // no header here: the content starts without a blank line
            Part.FHeaders.push_back({name, line.Text.substr(colon + 1)});
            pos = line.Next;
        }
        Part.FBody = Text.substr(std::min(pos, Text.size()));
    }

    // Whether a header field begins at the first line from Pos on that does not begin with a
    // blank or a tab.
    static bool FieldFollows(std::string_view Text, std::size_t Pos) {
        // Skips further folded lines; an empty line or the end of the text means that no field
        // follows.
        while (Pos < Text.size()) {
            const TLine line = LineAt(Text, Pos);
            if (line.Text.empty())
                return false;
            if (line.Text[0] != ' ' && line.Text[0] != '\t') {
                const std::size_t colon = line.Text.find(':');
                if (colon == std::string_view::npos)
                    return false;
                std::string_view name = line.Text.substr(0, colon);
                while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                    name.remove_suffix(1);
                return IsFieldName(name);
            }
            Pos = line.Next;
        }
        return false;
    }

    // Fills in type, disposition, encoding and file name, and marks the part as a container only
    // if its body can be split where it stands.
    static void Classify(TmsMimePart& Part, bool InDigest) {
        const std::string ct = Part.Header("Content-Type");
        auto [type, params] = ParseMimeHeaderValue(ct);
        const std::size_t slash = type.find('/');
        // A missing slash or an empty half makes the type unusable, and the default applies, which
        // differs inside a digest. Parameters survive if the header was there: "text;
        // charset=utf-8" becomes text/plain and keeps its charset.
        if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) {
            type = InDigest ? "message/rfc822" : "text/plain";
            if (!Part.HasHeader("Content-Type"))
                params.clear();
        }
        Part.FContentType = std::move(type);
        Part.FParameters = std::move(params);

        if (Part.HasHeader("Content-Disposition")) {
            auto [disp, dparams] = ParseMimeHeaderValue(Part.Header("Content-Disposition"));
            Part.FDisposition = std::move(disp);
            Part.FDispositionParameters = std::move(dparams);
        }

        // Lower case is what ClassifyEncoding compares with.
        Part.FEncodingName = LowerCase(Part.Header("Content-Transfer-Encoding"));
        if (Part.FEncodingName.empty())
            Part.FEncodingName = "7bit";
        Part.FEncoding = ClassifyEncoding(Part.FEncodingName);

        // The disposition's filename goes before the type's name. Both are UTF-8 already, but some
        // mailers put encoded words into parameters, hence the second decoding when "=?" occurs.
        std::string name = FindParameter(Part.FDispositionParameters, "filename");
        if (name.empty())
            name = FindParameter(Part.FParameters, "name");
        Part.FFileName = name.find("=?") != std::string::npos ? DecodeMimeWords(name) : name;

        const std::string_view ctv = Part.FContentType;
        // Content under an encoding that is not an identity one cannot be split in place; such a
        // part stays a leaf whose decoded bytes hold the structure.
        const bool identity = Part.FEncoding == TmsPartEncoding::pe7Bit ||
                              Part.FEncoding == TmsPartEncoding::pe8Bit ||
                              Part.FEncoding == TmsPartEncoding::peBinary;
        // A multipart without a boundary cannot be divided and is not marked as one.
        if (ctv.starts_with("multipart/") && identity &&
            !FindParameter(Part.FParameters, "boundary").empty())
            Part.FKind = TmsMimePart::TKind::Multipart;
        else if ((ctv == "message/rfc822" || ctv == "message/global") && identity)
            Part.FKind = TmsMimePart::TKind::Message;
    }

    // For the boundary "b", the body "--b\r\n\r\nhi\r\n--b--\r\n" has its first delimiter at 0
    // with Next 5 and the closing one at 11. ContentEnd moves 11 back to 9, so the part's text is
    // "\r\nhi": no headers and the body "hi".
    void SplitMultipart(TmsMimePart& Part) {
        const std::string_view body = Part.FBody;
        const std::string dash = "--" + FindParameter(Part.FParameters, "boundary");
        const bool digest = Part.FContentType == "multipart/digest";
        TDelimiter d{};
        if (!FindDelimiter(body, dash, 0, d)) {
            // No part at all: everything is preamble.
            Part.FPreamble = body;
            Part.FUnclosed = true;
            return;
        }
        Part.FPreamble = body.substr(0, ContentEnd(body, 0, d.Start));
        // d is the delimiter that opens the current part. If the first one found is already
        // closing, there are no parts and the rest is epilogue.
        while (!d.Closing) {
            const std::size_t begin = d.Next;
            TDelimiter next{};
            const bool found = FindDelimiter(body, dash, begin, next);
            const std::size_t end = found ? ContentEnd(body, begin, next.Start) : body.size();
            // The child sees its own slice alone, so a nested multipart that lacks its closing
            // line cannot run past the outer delimiter.
            Part.FParts.push_back(
                Entity(body.substr(begin, end - begin), &Part, Part.FDepth + 1, digest));
            if (!found) {
                Part.FUnclosed = true;
                return;
            }
            d = next;
        }
        Part.FEpilogue = body.substr(d.Next);
    }

    int FMaxDepth;
    int FMaxParts;
    // Counts over the whole tree, not per level, as the recursion stays within one builder.
    int FParts = 0;
};

std::string TmsMimeHeader::Value() const {
    std::string out;
    out.reserve(RawValue.size());
    // Dropping just the line break unfolds the value, since the blank that began the continuation
    // line stays: " a\r\n b" becomes "a b".
    for (char c : RawValue)
        if (c != '\r' && c != '\n')
            out += c;
    return std::string(TrimBlanks(out));
}

// The first field of that name counts. An absent field and an empty one look alike here; HasHeader
// tells them apart.
std::string TmsMimePart::Header(std::string_view Name) const {
    for (const TmsMimeHeader& h : FHeaders)
        if (SameText(h.Name, Name))
            return h.Value();
    return {};
}

bool TmsMimePart::HasHeader(std::string_view Name) const {
    return std::any_of(FHeaders.begin(), FHeaders.end(),
                       [&](const TmsMimeHeader& h) { return SameText(h.Name, Name); });
}

std::string TmsMimePart::Parameter(std::string_view Name) const {
    return FindParameter(FParameters, Name);
}

// The decoders reuse their buffers between calls, so a sink must copy what it wants to keep.
void TmsMimePart::Decode(const TmsMimeSink& Sink) const {
    switch (FEncoding) {
    case TmsPartEncoding::peBase64:
        DecodeBase64(FBody, Sink);
        break;
    case TmsPartEncoding::peQuotedPrintable:
        DecodeQuotedPrintable(FBody, Sink);
        break;
    case TmsPartEncoding::peUUEncode:
        DecodeUU(FBody, Sink);
        break;
    // Identity and unknown encodings pass the body through in a single call, and an empty body
    // makes none.
    default:
        if (!FBody.empty())
            Sink(FBody);
        break;
    }
}

// The reserved size is an estimate that saves reallocations: 8 characters of Base64 reserve 9
// bytes for at most 6 of output.
std::string TmsMimePart::Decoded() const {
    std::string out;
    if (FEncoding == TmsPartEncoding::peBase64)
        out.reserve(FBody.size() / 4 * 3 + 3);
    else
        out.reserve(FBody.size());
    Decode([&](std::string_view s) { out.append(s); });
    return out;
}

TmsMimeTree::TmsMimeTree(std::string Text, int MaxDepth, int MaxParts)
    : FOwned(std::make_unique<std::string>(std::move(Text))) {
    // The text lives in a heap string of its own so that moving the tree moves a pointer and not
    // the characters; views into a short string held directly would dangle after a move.
    FView = *FOwned;
    Build(MaxDepth, MaxParts);
}

// Makes no copy: the caller must keep Text alive and unchanged for as long as the tree or its
// parts are used.
TmsMimeTree TmsMimeTree::OverView(std::string_view Text, int MaxDepth, int MaxParts) {
    TmsMimeTree tree;
    tree.FView = Text;
    tree.Build(MaxDepth, MaxParts);
    return tree;
}

// A fresh builder starts the part count at zero. FRoot is set only after the whole message has
// been parsed, so an exception leaves it as it was.
void TmsMimeTree::Build(int MaxDepth, int MaxParts) {
    TmsMimePartBuilder builder(MaxDepth, MaxParts);
    FRoot = builder.Entity(FView, nullptr, 0, false);
}

// Visits a part before its children, in message order, with a stack of its own instead of
// recursion. The children are pushed in reverse so that the first is popped first: a root with A
// (holding A1) and B gives root, A, A1, B.
void TmsMimeTree::ForEachPart(const std::function<void(const TmsMimePart&)>& Visit) const {
    std::vector<const TmsMimePart*> stack{FRoot.get()};
    while (!stack.empty()) {
        const TmsMimePart* p = stack.back();
        stack.pop_back();
        Visit(*p);
        for (auto it = p->Parts().rbegin(); it != p->Parts().rend(); ++it)
            stack.push_back(it->get());
    }
}

// Returns the leading token in lower case and the joined parameters: "Text / Plain; charset=utf-8"
// gives "text/plain" and one parameter.
std::pair<std::string, std::vector<TmsMimeParameter>> ParseMimeHeaderValue(std::string_view Value) {
    // The token: blanks around its "/" are dropped; a blank after the subtype ends it, as do a
    // semicolon and a comment.
    std::string token;
    bool subtype = false;
    std::size_t end = Value.size();
    for (std::size_t i = 0; i < Value.size(); ++i) {
        const char c = Value[i];
        if (c == ';' || c == '(') {
            end = i;
            break;
        }
        if (IsBlank(c)) {
            // Calling back() is valid because subtype is set only when a slash has been appended,
            // so the token is not empty.
            if (!subtype || token.back() == '/')
                continue;
            std::size_t j = i;
            while (j < Value.size() && IsBlank(Value[j]))
                ++j;
            if (j < Value.size() && Value[j] == '/')
                continue;
            end = i;
            break;
        }
        if (c == '/')
            subtype = true;
        token += AsciiLower(c);
    }
    const std::size_t semi = Value.find(';', end);
    std::vector<TRawParameter> raw;
    // A parameter after a fold without its semicolon ("type/sub\r\n name=x") still counts.
    const std::string_view between =
        TrimBlanks(Value.substr(end, semi == std::string_view::npos ? Value.npos : semi - end));
    // Text that starts with a parenthesis is a comment, and text without "=" holds no parameter;
    // neither is read.
    if (!between.empty() && between.front() != '(' && between.find('=') != std::string_view::npos)
        raw = ReadParameters(between);
    if (semi != std::string_view::npos) {
        std::vector<TRawParameter> rest = ReadParameters(Value.substr(semi + 1));
        // Both lists are merged before joining, so that pieces of one parameter on either side of
        // the semicolon come together and the order is kept.
        raw.insert(raw.end(), rest.begin(), rest.end());
    }
    std::vector<TmsMimeParameter> params;
    if (!raw.empty())
        params = JoinParameters(raw);
    return {std::move(token), std::move(params)};
}

std::string DecodeMimeWords(std::string_view Text) {
    return DecodeHeaderText(Text);
}

bool IsUtf8Text(std::string_view Text) noexcept {
    return IsValidUtf8(Text);
}

// Charset is passed on as given, so an empty or unknown name falls under the rules of ToUtf8.
std::string MimeTextToUtf8(std::string_view Bytes, std::string_view Charset) {
    return ToUtf8(Bytes, Charset);
}

} // namespace ms
