/*
 * Turns the bytes of an IMAP server into responses in two stages, and converts text between the
 * program's form and the protocol's. The reader gathers lines and literals into one raw text plus
 * a table of literal offsets. Once a response is complete, Take hands it over and resets the
 * reader, and ParseIMAPResponse splits it into tag, status, code or a tree of values.
 * ParseIMAPFetch then picks the UID and section out of such a tree. Reader and parser must agree
 * on what a status line is, because only other untagged lines may carry literals. Exceeded limits
 * and malformed responses are raised as two different exceptions.
 */
#include "msimapparse.h"

#include "core/msstrutils.h"
#include "net/mserrors.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ms {

namespace {

[[noreturn]] void TooMuch(std::string Message) {
    EmsTooMuchDataError e;
    e.SetMessage(std::move(Message));
    throw e;
}

// The callers here pass only the first line of the response, so literal contents stay out of the
// message.
[[noreturn]] void Malformed(std::string_view Line) {
    throw EmsProtocolError("Unexpected response from the server: " + std::string(Line));
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Compares exactly, so callers pass the word already in upper case.
bool IsStatusWord(std::string_view Word) {
    return Word == "OK" || Word == "NO" || Word == "BAD" || Word == "BYE" || Word == "PREAUTH";
}

// Where the first word of an untagged line ends, as the parser splits it.
std::size_t WordEnd(std::string_view Line, std::size_t Start) {
    // The brackets end a word as well as a space does, so "* OK[ALERT] x" still yields "OK". The
    // reader and ParseIMAPResponse both use this, which keeps their idea of a status line the
    // same.
    std::size_t end = Start;
    while (end < Line.size() && Line[end] != ' ' && Line[end] != '(' && Line[end] != '[')
        ++end;
    return end;
}

// "* OK ...", "* BYE ..." and the like: an untagged status response, whose text is no data.
bool IsStatusLine(std::string_view Line) {
    if (Line.size() < 3 || Line[1] != ' ')
        return false;
    return IsStatusWord(UpperCase(Line.substr(2, WordEnd(Line, 2) - 2)));
}

// Items calls itself for each "(", so this bounds the stack a response can use. The outermost call
// has depth 0, so 31 nested lists pass and the 32nd is malformed.
constexpr std::size_t MaxDepth = 32;
// A value takes far more memory than the byte or two it may come from: their number is bounded.
constexpr std::size_t MaxValues = 16384;

// The data part of an untagged response: values up to the end, literals taken from Raw.
class ValueParser {
public:
    // Start is an offset into Raw.Text just behind the response's name. It also holds for the
    // first line, because Text begins with that line.
    ValueParser(const TmsIMAPRawResponse& Raw, std::size_t Start) : FRaw(Raw), FPos(Start) {}

    // At depth 0 Items returns either at the end of the text or standing on a stray ")", so text
    // left over means the latter.
    std::vector<TmsIMAPValue> All() {
        std::vector<TmsIMAPValue> out;
        Items(out, 0);
        if (FPos < FRaw.Text.size())
            Malformed(Line()); // a ")" without its "("
        return out;
    }

private:
    std::string_view Line() const {
        return std::string_view(FRaw.Text).substr(0, FRaw.FirstLineLength);
    }

    // The next literal at or after Pos, if it starts exactly there.
    bool LiteralAt(std::size_t Pos) {
        // The cursor into the literal table only moves forward, so positions must be asked for in
        // rising order. Literals that began before Pos, for instance inside a quoted string, are
        // dropped here.
        while (FLit < FRaw.Literals.size() && FRaw.Literals[FLit].first < Pos)
            ++FLit;
        return FLit < FRaw.Literals.size() && FRaw.Literals[FLit].first == Pos;
    }

    // Reads values into Out until the ")" that closes this level, or until the end of the text at
    // depth 0. Each pass handles one token, and FPos is left behind whatever was consumed.
    void Items(std::vector<TmsIMAPValue>& Out, std::size_t Depth) {
        const std::string& s = FRaw.Text;
        for (;;) {
            // Counts passes rather than finished values, and nested calls share the counter. "(1
            // 2)" costs five: the list, the two atoms, the ")" and the last pass that finds the
            // end.
            if (++FCount > MaxValues)
                TooMuch("The server sent a response of more than " + std::to_string(MaxValues) +
                        " items");
            // A literal may itself begin with a space, so skipping stops where one starts.
            while (FPos < s.size() && s[FPos] == ' ' && !LiteralAt(FPos))
                ++FPos;
            if (FPos >= s.size()) {
                if (Depth > 0)
                    Malformed(Line()); // a "(" without its ")"
                return;
            }
            const char c = s[FPos];
            if (LiteralAt(FPos)) {
                // An empty marker can only be a literal whose marker text was eaten by a
                // malformed token before it; take the bytes as a string all the same.
                TakeLiteral(Out);
            } else if (c == '(') {
                if (Depth + 1 >= MaxDepth)
                    Malformed(Line());
                ++FPos;
                TmsIMAPValue list;
                list.Kind = TmsIMAPValue::TKind::List;
                // The nested call consumes the matching ")", so the loop goes on right behind the
                // list.
                Items(list.Items, Depth + 1);
                Out.push_back(std::move(list));
            } else if (c == ')') {
                if (Depth == 0)
                    return; // All() reports it
                ++FPos;
                return;
            } else if (c == '"') {
                Quoted(Out);
            } else {
                Atom(Out);
            }
        }
    }

    // Call only right after LiteralAt has returned true, since FLit must stand on the literal to
    // take. The bytes are copied by length and not scanned, so quotes, brackets and line ends in
    // them have no meaning.
    void TakeLiteral(std::vector<TmsIMAPValue>& Out) {
        const auto [offset, length] = FRaw.Literals[FLit];
        TmsIMAPValue v;
        v.Kind = TmsIMAPValue::TKind::String;
        v.Text = FRaw.Text.substr(offset, length);
        Out.push_back(std::move(v));
        FPos = offset + length;
        // Stepping past the entry is what makes progress on an empty literal, where FPos does not
        // move.
        ++FLit;
    }

    // FPos stands on the opening quote. FPos and Out change only once the closing quote is found.
    void Quoted(std::vector<TmsIMAPValue>& Out) {
        const std::string& s = FRaw.Text;
        TmsIMAPValue v;
        v.Kind = TmsIMAPValue::TKind::String;
        for (std::size_t i = FPos + 1; i < s.size(); ++i) {
            // A backslash is dropped and the character after it is kept, whatever it is, so an
            // escaped quote does not end the string. This undoes the escaping of QuoteIMAPString.
            if (s[i] == '\\' && i + 1 < s.size()) {
                v.Text += s[++i];
            } else if (s[i] == '"') {
                FPos = i + 1;
                Out.push_back(std::move(v));
                return;
            } else {
                v.Text += s[i];
            }
        }
        Malformed(Line()); // no closing quote
    }

    // Square brackets do not end an atom, but parentheses do. "BODY[HEADER.FIELDS (FROM)]"
    // therefore becomes an atom, a list and the atom "]", which ParseIMAPFetch joins up again.
    void Atom(std::vector<TmsIMAPValue>& Out) {
        const std::string& s = FRaw.Text;
        const std::size_t start = FPos;
        std::size_t end = start;
        while (end < s.size() && s[end] != ' ' && s[end] != '(' && s[end] != ')' && s[end] != '"' &&
               !LiteralAt(end))
            ++end;
        FPos = end;
        std::string_view atom = std::string_view(s).substr(start, end - start);
        if (end < s.size() && LiteralAt(end)) {
            // "{n}" (or "~{n}") right before the literal's bytes: the marker goes, and any text
            // glued to its front ("BODY[]{5}") stays an atom of its own.
            const std::size_t open = atom.rfind('{');
            // For "BODY[]{5}" the prefix is "BODY[]", giving an atom and then a string. For a bare
            // "{5}" the prefix is empty and only the string is added.
            if (open != std::string_view::npos) {
                std::string_view prefix = atom.substr(0, open);
                if (!prefix.empty() && prefix.back() == '~')
                    prefix.remove_suffix(1);
                if (!prefix.empty())
                    Out.push_back({TmsIMAPValue::TKind::Atom, std::string(prefix), {}});
                TakeLiteral(Out);
                return;
            }
        }
        Out.push_back({TmsIMAPValue::TKind::Atom, std::string(atom), {}});
    }

    // Held by reference, so the raw response must outlive the parser.
    const TmsIMAPRawResponse& FRaw;
    std::size_t FPos;
    // Index of the first literal not yet taken or passed.
    std::size_t FLit = 0;
    std::size_t FCount = 0;
};

// "[CODE args] text" or "text", after the status word.
void ParseRespText(std::string_view Rest, TmsIMAPResponse& R) {
    if (!Rest.empty() && Rest[0] == ' ')
        Rest.remove_prefix(1);
    if (!Rest.empty() && Rest[0] == '[') {
        const std::size_t close = Rest.find(']');
        // Without a closing bracket there is no code, and the whole rest, "[" included, becomes
        // the text.
        if (close != std::string_view::npos) {
            const std::string_view inside = Rest.substr(1, close - 1);
            const std::size_t space = inside.find(' ');
            // With no space inside the brackets, substr gets npos as its length and takes all of
            // it, so the code stands without arguments.
            R.Code = UpperCase(inside.substr(0, space));
            if (space != std::string_view::npos)
                R.CodeArgs = std::string(inside.substr(space + 1));
            Rest.remove_prefix(close + 1);
            if (!Rest.empty() && Rest[0] == ' ')
                Rest.remove_prefix(1);
        }
    }
    R.Text = std::string(Rest);
}

// Names whose data the client reads: a malformed one of these is an error; the data of any
// other name is only skipped.
bool IsUsedData(std::string_view Name) {
    return Name == "CAPABILITY" || Name == "STATUS" || Name == "FETCH" || Name == "EXISTS" ||
           Name == "EXPUNGE" || Name == "RECENT" || Name == "FLAGS";
}

// The standard alphabet, indexed by a six-bit value. Folder names use "," in place of "/", which
// EncodeIMAPUTF7 swaps as it writes.
constexpr char Base64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse of the folder-name alphabet. "/" and "=" give -1 like any other foreign character,
// so standard Base64 with padding is refused.
int ModifiedBase64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

// Writes one to four bytes by the size of Cp: 0xE9 becomes 0xC3 0xA9. Surrogates are not checked
// for, so the caller must have combined or refused them.
void AppendUtf8(std::string& Out, std::uint32_t Cp) {
    if (Cp < 0x80) {
        Out += static_cast<char>(Cp);
    } else if (Cp < 0x800) {
        Out += static_cast<char>(0xC0 | (Cp >> 6));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    } else if (Cp < 0x10000) {
        Out += static_cast<char>(0xE0 | (Cp >> 12));
        Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (Cp >> 18));
        Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    }
}

// The next code point of strict UTF-8 at Pos; nullopt for a malformed sequence.
std::optional<std::uint32_t> NextUtf8(std::string_view S, std::size_t& Pos) {
    const std::size_t n = Utf8SequenceLength(S.substr(Pos));
    if (n == 0)
        return std::nullopt;
    const auto b0 = static_cast<unsigned char>(S[Pos]);
    // The lead byte's own bits, then six from each continuation byte.
    std::uint32_t cp = n == 1 ? b0 : b0 & (0x7F >> n);
    // The lead mask above keeps 0x1F, 0x0F or 0x07 for lengths of two, three or four.
    for (std::size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(S[Pos + i]) & 0x3F);
    Pos += n;
    return cp;
}

} // namespace

// The kind is compared too, so a quoted "NIL" is a string and not the NIL atom.
bool TmsIMAPValue::IsAtom(std::string_view Name) const {
    return Kind == TKind::Atom && SameText(Text, Name);
}

// ---------------------------------------------------------------------------------------------
// TmsIMAPResponseReader

std::size_t TmsIMAPResponseReader::Wanted() const {
    // The length of a line is unknown until its LF arrives, so outside a literal just one byte is
    // sure to belong to this response.
    return FLiteralLeft > 0 ? FLiteralLeft : 1;
}

// Only checks that Bytes more would fit; the text itself is appended by the callers. Testing Bytes
// alone first keeps the subtraction from wrapping below zero.
void TmsIMAPResponseReader::Grow(std::size_t Bytes) {
    if (Bytes > FLimits.MaxResponse || FRaw.Text.size() > FLimits.MaxResponse - Bytes)
        TooMuch("The server sent a response larger than " + std::to_string(FLimits.MaxResponse) +
                " bytes");
}

std::size_t TmsIMAPResponseReader::Feed(const char* Data, std::size_t Size) {
    std::size_t taken = 0;
    // Once a response is complete, further calls take nothing and return 0 until Take is called.
    while (taken < Size && !FComplete) {
        if (FLiteralLeft > 0) {
            const std::size_t n = std::min(FLiteralLeft, Size - taken);
            FRaw.Text.append(Data + taken, n);
            FLiteralLeft -= n;
            taken += n;
            continue;
        }
        // The line's bytes up to its LF (or all that came) in one piece; never more than one
        // byte past the limit is kept before the check.
        const std::size_t room = FLimits.MaxLine + 2 - std::min(FLine.size(), FLimits.MaxLine + 1);
        const std::size_t span = std::min(Size - taken, room);
        const void* lf = std::memchr(Data + taken, '\n', span);
        const std::size_t n =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - (Data + taken)) : span;
        FLine.append(Data + taken, n);
        taken += n;
        // One byte more is allowed when it is the CR of the line end.
        if (FLine.size() > FLimits.MaxLine &&
            !(FLine.size() == FLimits.MaxLine + 1 && FLine.back() == '\r'))
            TooMuch("The server sent a line longer than " + std::to_string(FLimits.MaxLine) +
                    " bytes");
        if (lf) {
            // The LF counts as taken but is not stored.
            ++taken;
            EndOfLine();
        }
    }
    return taken;
}

void TmsIMAPResponseReader::EndOfLine() {
    if (!FLine.empty() && FLine.back() == '\r')
        FLine.pop_back();
    if (FLine.size() > FLimits.MaxLine)
        TooMuch("The server sent a line longer than " + std::to_string(FLimits.MaxLine) + " bytes");
    // Checked before the line is added, so Text does not pass the limit.
    Grow(FLine.size());
    if (FFirstLine) {
        // Set from the first line alone. Lines that follow a literal keep the permission decided
        // here.
        FRaw.FirstLineLength = FLine.size();
        // Only untagged data goes on past its first line: the text of a status response (and
        // of a tagged reply or a continuation request) ends at its line end.
        FLiteralsAllowed = !FLine.empty() && FLine[0] == '*' && !IsStatusLine(FLine);
    }
    FRaw.Text += FLine;
    FFirstLine = false;

    // A literal follows when a line of data ends in "{digits}".
    std::size_t digits = 0;
    if (FLiteralsAllowed && FLine.size() >= 3 && FLine.back() == '}') {
        // Walks back from the "}" over the digits. In "{12}" i goes from 3 to 1, which gives two
        // digits with the "{" just before them. "{}" or "{5+}" is no marker and ends the response.
        std::size_t i = FLine.size() - 1;
        while (i > 0 && IsDigit(FLine[i - 1]))
            --i;
        digits = FLine.size() - 1 - i;
        if (digits == 0 || i == 0 || FLine[i - 1] != '{')
            digits = 0;
    }
    if (digits == 0) {
        FComplete = true;
        FLine.clear();
        return;
    }
    const std::string number = FLine.substr(FLine.size() - 1 - digits, digits);
    FLine.clear();
    std::uint64_t length = 0;
    // Nineteen digits fit in 64 bits and twenty may not, so longer numbers are refused before any
    // arithmetic could overflow.
    bool huge = digits > 19;
    for (std::size_t i = 0; i < number.size() && !huge; ++i)
        length = length * 10 + static_cast<std::uint64_t>(number[i] - '0');
    if (huge || length > FLimits.MaxLiteral)
        TooMuch("The server announced a literal of " + number + " bytes; the limit is " +
                std::to_string(FLimits.MaxLiteral) + " bytes");
    // The announced length is charged before any of its bytes arrive, so an oversized response
    // fails at its marker.
    Grow(static_cast<std::size_t>(length));
    if (FRaw.Literals.size() >= FLimits.MaxLiterals)
        TooMuch("The server sent a response of more than " + std::to_string(FLimits.MaxLiterals) +
                " literals");
    // The marker is already in Text, so the offset is where the literal's first byte will land.
    // After "* 1 FETCH (BODY[] {5}" the entry is (21, 5). FComplete stays false, since even an
    // empty literal is followed by the rest of the line.
    FRaw.Literals.emplace_back(FRaw.Text.size(), static_cast<std::size_t>(length));
    FLiteralLeft = static_cast<std::size_t>(length);
}

// Also discards a partly received response, as every field but the limits goes back to its start
// value.
TmsIMAPRawResponse TmsIMAPResponseReader::Take() {
    TmsIMAPRawResponse out = std::move(FRaw);
    FRaw = {};
    FLine.clear();
    FLiteralLeft = 0;
    FFirstLine = true;
    FLiteralsAllowed = false;
    FComplete = false;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing

TmsIMAPResponse ParseIMAPResponse(const TmsIMAPRawResponse& Raw) {
    TmsIMAPResponse r;
    const std::string_view text = Raw.Text;
    const std::string_view first = text.substr(0, std::min(Raw.FirstLineLength, text.size()));
    r.Line = std::string(first);
    if (first.empty())
        Malformed(first);

    if (first[0] == '+') {
        r.Kind = TmsIMAPResponseKind::Continuation;
        std::string_view rest = first.substr(1);
        if (!rest.empty() && rest[0] == ' ')
            rest.remove_prefix(1);
        r.Text = std::string(rest);
        return r;
    }

    if (first[0] != '*') {
        r.Kind = TmsIMAPResponseKind::Tagged;
        const std::size_t space = first.find(' ');
        if (space == 0 || space == std::string_view::npos)
            Malformed(first);
        r.Tag = std::string(first.substr(0, space));
        const std::string_view rest = first.substr(space + 1);
        const std::size_t end = rest.find(' ');
        r.Status = UpperCase(rest.substr(0, end));
        // BYE and PREAUTH are accepted only in untagged responses.
        if (r.Status != "OK" && r.Status != "NO" && r.Status != "BAD")
            Malformed(first);
        ParseRespText(end == std::string_view::npos ? std::string_view() : rest.substr(end), r);
        return r;
    }

    r.Kind = TmsIMAPResponseKind::Untagged;
    if (text.size() < 3 || text[1] != ' ')
        Malformed(first);
    std::size_t pos = 2;
    std::size_t end = WordEnd(first, pos);
    const std::string_view word = text.substr(pos, end - pos);
    if (word.empty())
        Malformed(first);
    // In "* 12 FETCH (UID 7)" the number ends at offset 4 and the name runs from 5 to 10, where
    // the values begin. A word that starts with a digit but is no valid number is malformed.
    if (IsDigit(word[0])) {
        r.Number = ParseIMAPNumber(word);
        if (!r.Number)
            Malformed(first);
        pos = end;
        if (pos < text.size() && text[pos] == ' ')
            ++pos;
        end = pos;
        while (end < first.size() && text[end] != ' ' && text[end] != '(')
            ++end;
        r.Name = UpperCase(text.substr(pos, end - pos));
        if (r.Name.empty())
            Malformed(first);
    } else {
        const std::string upper = UpperCase(word);
        if (IsStatusWord(upper)) {
            r.Status = upper;
            ParseRespText(text.substr(end), r);
            return r;
        }
        r.Name = upper;
    }
    // Data nobody reads is only skipped: no parsing, so no cost and no error either.
    if (IsUsedData(r.Name))
        r.Values = ValueParser(Raw, end).All();
    return r;
}

// The list is walked as pairs of name and value, with i on a name at the start of each pass. For a
// repeated UID the last one counts, for a repeated section the first.
TmsIMAPFetchData ParseIMAPFetch(const TmsIMAPResponse& Response) {
    if (Response.Values.size() != 1 || Response.Values[0].Kind != TmsIMAPValue::TKind::List)
        Malformed(Response.Line);
    const std::vector<TmsIMAPValue>& items = Response.Values[0].Items;
    TmsIMAPFetchData out;
    std::size_t i = 0;
    while (i < items.size()) {
        const TmsIMAPValue& name = items[i];
        if (name.Kind != TmsIMAPValue::TKind::Atom)
            Malformed(Response.Line);
        if (name.IsAtom("UID")) {
            // The bound is tested before the next item is looked at, and zero is refused as a UID.
            const auto uid = i + 1 < items.size() && items[i + 1].Kind == TmsIMAPValue::TKind::Atom
                                 ? ParseIMAPNumber(items[i + 1].Text)
                                 : std::nullopt;
            if (!uid || *uid == 0)
                Malformed(Response.Line);
            out.UID = uid;
            i += 2;
            continue;
        }
        const std::string upper = UpperCase(name.Text);
        // Matches only names with a bracket. "BODY" without one and "BODYSTRUCTURE" are skipped
        // below as ordinary pairs.
        if (upper.rfind("BODY[", 0) == 0) {
            // The section may hold a list ("BODY[HEADER.FIELDS (FROM)]"), so its name ends
            // with the atom that closes the bracket; an origin ("<0>") may be glued to it.
            while (i < items.size() && (items[i].Kind != TmsIMAPValue::TKind::Atom ||
                                        items[i].Text.find(']') == std::string::npos))
                ++i;
            // Also catches a section that never closes, since i then equals the item count.
            if (i + 1 >= items.size())
                Malformed(Response.Line);
            const TmsIMAPValue& value = items[i + 1];
            if (value.Kind == TmsIMAPValue::TKind::String) {
                if (!out.Section)
                    out.Section = value.Text;
            } else if (value.IsAtom("NIL")) {
                if (!out.Section)
                    out.Section = std::string();
            } else {
                Malformed(Response.Line);
            }
            i += 2;
            continue;
        }
        // Any other item is a name and one value.
        if (i + 1 >= items.size())
            Malformed(Response.Line);
        i += 2;
    }
    return out;
}

std::optional<std::uint32_t> ParseIMAPNumber(std::string_view Text) {
    // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow the
    // 64-bit sum. The final range check then refuses 4294967296 and above. Leading zeros count
    // towards the ten.
    if (Text.empty() || Text.size() > 10)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : Text) {
        if (!IsDigit(c))
            return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::vector<std::string> SplitIMAPCapabilities(std::string_view Text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < Text.size()) {
        while (i < Text.size() && Text[i] == ' ')
            ++i;
        std::size_t j = i;
        while (j < Text.size() && Text[j] != ' ')
            ++j;
        // Trailing spaces end the scan with nothing collected, so no empty entry is added.
        if (j > i)
            out.push_back(UpperCase(Text.substr(i, j - i)));
        i = j;
    }
    return out;
}

std::optional<std::string> QuoteIMAPString(std::string_view Text) {
    std::string out = "\"";
    for (char c : Text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0 || c == '\r' || c == '\n' || b >= 0x80)
            return std::nullopt;
        // A quote or backslash gets a backslash in front, so a"b is sent as "a\"b". An empty text
        // gives just the two quotes.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Printable ASCII stands for itself, and other runs become UTF-16 units in Base64 between "&" and
// "-". U+00E9 gives the six-bit values 0, 14 and 36, the last padded with two zero bits, hence
// "&AOk-".
std::string EncodeIMAPUTF7(std::string_view Utf8) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    bool shifted = false;
    // Writes the leftover bits, padded with zeros on the right, and closes the run. The "-" is
    // written even at the end of the name, because DecodeIMAPUTF7 demands it.
    auto flush = [&] {
        if (count > 0) {
            const char c = Base64Chars[(bits << (6 - count)) & 0x3F];
            out += c == '/' ? ',' : c;
        }
        out += '-';
        bits = 0, count = 0, shifted = false;
    };
    // Adds one 16-bit unit and writes every full group of six. Zero, two or four bits stay behind
    // for the next unit or for flush.
    auto unit = [&](std::uint32_t u) {
        bits = (bits << 16) | u;
        count += 16;
        while (count >= 6) {
            count -= 6;
            const char c = Base64Chars[(bits >> count) & 0x3F];
            out += c == '/' ? ',' : c;
        }
        bits &= (1u << count) - 1;
    };
    std::size_t pos = 0;
    while (pos < Utf8.size()) {
        const auto cp = NextUtf8(Utf8, pos);
        if (!cp)
            throw Exception("The folder name is not valid UTF-8");
        if (*cp >= 0x20 && *cp <= 0x7E) {
            if (shifted)
                flush();
            out += static_cast<char>(*cp);
            // A literal "&" is written as "&-", so that it does not open an encoded run.
            if (*cp == '&')
                out += '-';
            continue;
        }
        if (!shifted) {
            out += '&';
            shifted = true;
        }
        if (*cp >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600, whose upper
            // ten bits give 0xD83D and lower ten 0xDE00.
            const std::uint32_t v = *cp - 0x10000;
            unit(0xD800 | (v >> 10));
            unit(0xDC00 | (v & 0x3FF));
        } else {
            unit(*cp);
        }
    }
    if (shifted)
        flush();
    return out;
}

// Strict on purpose of matching the encoder's form: printable ASCII inside a run, an unpaired
// surrogate, a missing "-" and bits left over beyond padding all make the name malformed.
std::optional<std::string> DecodeIMAPUTF7(std::string_view Name) {
    std::string out;
    std::size_t i = 0;
    while (i < Name.size()) {
        const char c = Name[i];
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E)
            return std::nullopt;
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i < Name.size() && Name[i] == '-') {
            out += '&';
            ++i;
            continue;
        }
        std::uint32_t bits = 0;
        int count = 0;
        std::uint32_t high = 0; // a pending high surrogate
        bool any = false;
        for (;;) {
            if (i >= Name.size())
                return std::nullopt;
            if (Name[i] == '-') {
                ++i;
                break;
            }
            const int v = ModifiedBase64Value(Name[i++]);
            if (v < 0)
                return std::nullopt;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            // At most 15 bits are held before six are added, so one unit is taken per character at
            // the most. "&AOk-" gives 18 bits: the unit 0x00E9 and two zero bits of padding.
            if (count >= 16) {
                count -= 16;
                const std::uint32_t u = (bits >> count) & 0xFFFF;
                bits &= (1u << count) - 1;
                any = true;
                // After a high surrogate the very next unit must be a low one. The two are then
                // joined into a single code point before any UTF-8 is written.
                if (high != 0) {
                    if (u < 0xDC00 || u > 0xDFFF)
                        return std::nullopt;
                    AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
                    high = 0;
                } else if (u >= 0xD800 && u <= 0xDBFF) {
                    high = u;
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    return std::nullopt;
                } else if (u >= 0x20 && u <= 0x7E) {
                    return std::nullopt; // printable ASCII is never encoded
                } else {
                    AppendUtf8(out, u);
                }
            }
        }
        // Leftover bits must be padding: fewer than six, all zero.
        if (!any || high != 0 || count >= 6 || bits != 0)
            return std::nullopt;
    }
    return out;
}

std::string EncodeIMAPBase64(std::string_view Bytes) {
    std::string out;
    // Four characters for every three bytes, rounded up: five bytes reserve eight.
    out.reserve((Bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < Bytes.size(); i += 3) {
        // The casts to unsigned keep bytes from 0x80 up from being sign-extended into their
        // neighbours' bits.
        const std::uint32_t v = (static_cast<unsigned char>(Bytes[i]) << 16) |
                                (static_cast<unsigned char>(Bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(Bytes[i + 2]);
        out += Base64Chars[v >> 18];
        out += Base64Chars[(v >> 12) & 0x3F];
        out += Base64Chars[(v >> 6) & 0x3F];
        out += Base64Chars[v & 0x3F];
    }
    // One or two bytes remain, and the missing ones count as zero bits. "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    if (i < Bytes.size()) {
        std::uint32_t v = static_cast<unsigned char>(Bytes[i]) << 16;
        if (i + 1 < Bytes.size())
            v |= static_cast<unsigned char>(Bytes[i + 1]) << 8;
        out += Base64Chars[v >> 18];
        out += Base64Chars[(v >> 12) & 0x3F];
        out += i + 1 < Bytes.size() ? Base64Chars[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

} // namespace ms
