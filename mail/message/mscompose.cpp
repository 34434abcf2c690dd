/*
 * Builds header lines and complete messages in UTF-8 as plain strings. ComposeMessage appends
 * everything to one output string in the order it is sent: addresses, subject, further headers,
 * then either a single text body or the parts between boundary lines. The field encoders return
 * lines without line ends, and Emit adds CR LF when they are appended. Non-ASCII header text goes
 * through FoldWords, which cuts between whole UTF-8 characters as CharLength finds them. Apart
 * from a random generator kept per thread, the functions share no changing state, so the encoders
 * can be called singly and in any order.
 */
#include "message/mscompose.h"

#include "core/msstringlist.h"
#include "core/msstrutils.h"
#include "message/mscoding.h"
#include "message/msmsgcls.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <random>

namespace ms {

namespace {

// Bounds folded lines, CR LF not counted. ASCII values go on one line without being measured
// against it.
constexpr std::size_t LineLimit = 76;
constexpr std::string_view WordHead = "=?utf-8?B?";
constexpr std::string_view WordTail = "?=";
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four 6-bit indexes: "Man" is 0x4D616E, which
// gives 19, 22, 5, 46 and so "TWFu". The bytes are read as unsigned, since a negative char would
// spoil the shifted value.
std::string Base64(std::string_view Data) {
    std::string out;
    out.reserve((Data.size() + 2) / 3 * 4);
    const auto* s = reinterpret_cast<const unsigned char*>(Data.data());
    std::size_t i = 0;
    for (; i + 3 <= Data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8) | s[i + 2];
        out += Alphabet[v >> 18];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += Alphabet[v & 63];
    }
    // Leftover bytes are filled up with zero bits and the missing characters with "=": "Ma" gives
    // "TWE=" and "M" gives "TQ==".
    if (Data.size() - i == 2) {
        const std::uint32_t v = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8);
        out += Alphabet[v >> 18];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += '=';
    } else if (Data.size() - i == 1) {
        const std::uint32_t v = std::uint32_t{s[i]} << 16;
        out += Alphabet[v >> 18];
        out += Alphabet[(v >> 12) & 63];
        out += "==";
    }
    return out;
}

// The length of the UTF-8 character that begins at I; a byte that begins none counts alone.
std::size_t CharLength(std::string_view Text, std::size_t I) {
    const auto b = static_cast<unsigned char>(Text[I]);
    std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
    // 0xF5 to 0xFF also pass the 0xE0 test above and would otherwise count as three bytes.
    if (b >= 0xF5)
        n = 1;
    // A character cut off by the end of the text counts as one byte, which keeps the loop below
    // inside Text. The result is never 0, so callers that step by it always advance.
    if (I + n > Text.size())
        return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(Text[I + k]) & 0xC0) != 0x80)
            return 1;
    return n;
}

// The most whole characters of Text from From on that fit in Bytes bytes (at least one character,
// so that every word holds something).
std::size_t TakeChars(std::string_view Text, std::size_t From, std::size_t Bytes) {
    std::size_t end = From;
    while (end < Text.size()) {
        const std::size_t n = CharLength(Text, end);
        // The second condition lets the first character in whatever its length; without it a
        // result of 0 would keep FoldWords from advancing.
        if (end + n - From > Bytes && end > From)
            break;
        end += n;
    }
    return end - From;
}

// The bytes an encoded word of Room characters can carry.
std::size_t WordBytes(std::size_t Room) {
    const std::size_t overhead = WordHead.size() + WordTail.size();
    // The frame takes 12 characters and every 4 of the rest carry 3 bytes. On a continuation line
    // Room is 75, so 63 / 4 * 3 = 45 bytes become 60 characters, 73 with frame and leading blank.
    return Room > overhead + 4 ? (Room - overhead) / 4 * 3 : 3;
}

// Text as encoded words folded onto lines: the first line begins with Head, every further one with
// a blank; Tail goes after the last word, on a line of its own when it does not fit there.
std::vector<std::string> FoldWords(std::string_view Head, std::string_view Text,
                                   std::string_view Tail) {
    std::vector<std::string> lines;
    std::string line(Head);
    std::size_t i = 0;
    do {
        const std::size_t room = LineLimit > line.size() ? LineLimit - line.size() : 0;
        // The smallest word takes 16 characters. A Head of 61 leaves 15, so it gets a line to
        // itself and the words start on the next one.
        if (room < WordHead.size() + WordTail.size() + 4 && line.size() > 1) {
            lines.push_back(std::move(line));
            line = " ";
            // In a do loop this jumps to the condition at the bottom. It holds here because i has
            // not moved and the callers pass no empty Text: that counts as ASCII and is handled
            // before.
            continue;
        }
        const std::size_t n = TakeChars(Text, i, WordBytes(room));
        line += WordHead;
        line += Base64(Text.substr(i, n));
        line += WordTail;
        i += n;
        // A line takes one word, so just the first word has to share its room with Head.
        if (i < Text.size()) {
            lines.push_back(std::move(line));
            line = " ";
        }
    } while (i < Text.size());
    // A moved Tail starts a continuation line, which must begin with white space. The closing
    // quote from EncodeFileNameField has none and therefore stays behind the last word.
    if (!Tail.empty() && line.size() + Tail.size() > LineLimit && Tail.front() == ' ') {
        lines.push_back(std::move(line));
        line = std::string(Tail);
    } else {
        line += Tail;
    }
    lines.push_back(std::move(line));
    return lines;
}

// The characters that may stand unescaped in a charset parameter. "%", "'" and "*" are left out
// because they have a meaning of their own in that syntax.
bool IsAttributeChar(unsigned char Ch) {
    return (Ch >= 'a' && Ch <= 'z') || (Ch >= 'A' && Ch <= 'Z') || (Ch >= '0' && Ch <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(Ch)) != std::string_view::npos;
}

// Works byte by byte, so a two-byte character becomes six: C3 A9 gives "%C3%A9".
std::string PercentEncoded(std::string_view Text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : Text) {
        const auto b = static_cast<unsigned char>(c);
        if (IsAttributeChar(b)) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// A quoted string: a double quote or a backslash escaped, line breaks as blanks.
std::string QuotedString(std::string_view Text) {
    std::string q = "\"";
    for (char c : Text) {
        if (c == '\r' || c == '\n') {
            q += ' ';
            continue;
        }
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    q += '"';
    return q;
}

// Text a reader takes as it stands: ASCII without anything that looks like an encoded word.
bool IsPlainText(std::string_view Text) {
    return IsAsciiText(Text) && Text.find("=?") == std::string_view::npos;
}

// Line breaks inside a value that goes on one header line become blanks.
std::string OneLine(std::string_view Text) {
    std::string out(Text);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

std::string HostName() {
    // The zero-filled buffer is one byte longer than the size passed on, so the name stays
    // terminated even when it is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

bool IsDomain(std::string_view Text) {
    // An empty text must be refused first, since front and back need a character.
    if (Text.empty() || Text.front() == '.' || Text.back() == '.')
        return false;
    return std::all_of(Text.begin(), Text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
}

std::string RandomHex(std::size_t Digits) {
    // Seeded once in each thread at its first use, so calls need no lock. Each digit uses the low
    // four bits of one draw.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < Digits; ++i)
        out += hex[generator() & 15];
    return out;
}

// The text split into lines at LF, CR LF or CR; a final line break ends the last line.
std::vector<std::string> TextLines(std::string_view Text) {
    // "a\r\n\nb" gives "a", "" and "b"; empty text gives no line. Whether the text ended with a
    // break is not visible in the result, so EmitText looks at the text again.
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' || Text[i] == '\n') {
            if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
                ++i;
            lines.push_back(std::move(line));
            // A moved-from string has no guaranteed content, so it is emptied before the next line
            // is collected.
            line.clear();
        } else {
            line += Text[i];
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

// Line must hold no line break of its own; it would come out as an additional line.
void Emit(std::string& Out, std::string_view Line) {
    Out += Line;
    Out += "\r\n";
}

void EmitAll(std::string& Out, const std::vector<std::string>& Lines) {
    for (const std::string& line : Lines)
        Emit(Out, line);
}

// The header pair and the lines of a UTF-8 text body. Before a boundary line the line break in
// front of it belongs to the boundary, so a text that ends with a line break gets one more.
void EmitText(std::string& Out, std::string_view Type, std::string_view Text, bool BeforeBoundary) {
    const std::vector<std::string> lines = TextLines(Text);
    std::string normalized;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        normalized += lines[i];
        // The last line gets a break only if the text ended with one, so the Base64 form decodes
        // to the same lines without an added one.
        if (i + 1 < lines.size() || (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')))
            normalized += "\r\n";
    }
    const bool endsWithBreak = normalized.ends_with("\r\n");
    Emit(Out, "Content-Type: " + std::string(Type) + "; charset=\"utf-8\"");
    switch (ChooseTextTransfer(normalized)) {
    case TmsTextTransfer::tt7Bit:
        Emit(Out, "Content-Transfer-Encoding: 7bit");
        Emit(Out, "");
        EmitAll(Out, lines);
        break;
    case TmsTextTransfer::ttQuotedPrintable:
        Emit(Out, "Content-Transfer-Encoding: quoted-printable");
        Emit(Out, "");
        for (const std::string& line : lines)
            TQuotedPrintable::EncodeParagraph(line, [&](std::string_view piece) {
                // SMTP takes a line with a lone dot as the end of the message, so such a piece is
                // written escaped.
                Emit(Out, piece == "." ? std::string("=2E") : EscapeTrailingBlank(piece));
            });
        break;
    case TmsTextTransfer::ttBase64:
        Emit(Out, "Content-Transfer-Encoding: base64");
        Emit(Out, "");
        EmitAll(Out, Base64Lines(normalized));
        // Base64 carries the final break within its data, so it needs no additional line before a
        // boundary.
        return;
    }
    // For "hi\r\n" this writes an empty line after "hi". The reader gives the last break to the
    // boundary and still keeps the one of the text.
    if (BeforeBoundary && endsWithBreak)
        Emit(Out, "");
}

} // namespace

bool IsAsciiText(std::string_view Text) noexcept {
    return std::all_of(Text.begin(), Text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TmsTextTransfer ChooseTextTransfer(std::string_view Text) {
    std::size_t high = 0;
    std::size_t longest = 0;
    std::size_t run = 0;
    for (char c : Text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            ++high;
        if (c == '\r' || c == '\n') {
            run = 0;
        } else {
            // Counts bytes, not characters, and a CR or LF starts the count again.
            longest = std::max(longest, ++run);
        }
    }
    if (high == 0 && longest <= 255)
        return TmsTextTransfer::tt7Bit;
    // "Café au lait" has 2 high bytes of 13, and 6 is not above 13, so it goes as
    // quoted-printable. ASCII text with a line of 256 bytes also ends up there, as high is 0.
    return high * 3 > Text.size() ? TmsTextTransfer::ttBase64 : TmsTextTransfer::ttQuotedPrintable;
}

std::vector<std::string> EncodeHeaderField(std::string_view Label, std::string_view Text) {
    // Done before anything else, so that a line break in the value cannot begin a header line of
    // its own.
    const std::string text = OneLine(Text);
    if (IsPlainText(text))
        return {std::string(Label) + text};
    return FoldWords(Label, text, {});
}

std::vector<std::string> EncodeAddressField(std::string_view Label, std::string_view Name,
                                            std::string_view Address, std::string_view Trailer) {
    const std::string name = OneLine(Name);
    // The trailer is joined to the address, so a separating comma moves with it when FoldWords
    // puts the tail on a new line.
    std::string tail = " <" + OneLine(Address) + ">";
    tail += Trailer;
    if (IsPlainText(name))
        return {std::string(Label) + name + tail};
    return FoldWords(Label, name, tail);
}

std::vector<std::string> EncodeFileNameField(std::string_view Head, std::string_view Name,
                                             std::string_view FileName, bool Charset2231) {
    const std::string value = OneLine(FileName);
    if (IsAsciiText(value))
        return {std::string(Head) + "; " + std::string(Name) + "=" + QuotedString(value)};
    std::vector<std::string> lines{std::string(Head) + ";"};
    if (!Charset2231) {
        // Encoded words inside the quoted string, folded between words.
        std::vector<std::string> words = FoldWords(" " + std::string(Name) + "=\"", value, "\"");
        lines.insert(lines.end(), words.begin(), words.end());
        return lines;
    }
    // The two quotes enclose an empty language field, as in " filename*=utf-8''%C3%A9.txt".
    const std::string whole = " " + std::string(Name) + "*=utf-8''" + PercentEncoded(value);
    if (whole.size() <= LineLimit) {
        lines.push_back(whole);
        return lines;
    }
    // Numbered pieces, each of whole characters, each on a line of its own.
    std::size_t i = 0;
    for (int n = 0; i < value.size(); ++n) {
        std::string line = " " + std::string(Name) + "*" + std::to_string(n) + "*=";
        // The charset is named in piece 0 alone and holds for the pieces that follow.
        if (n == 0)
            line += "utf-8''";
        std::string piece;
        while (i < value.size()) {
            const std::size_t len = CharLength(value, i);
            const std::string next = PercentEncoded(value.substr(i, len));
            // The 1 keeps room for the ";". " filename*0*=utf-8''" takes 20 characters, leaving
            // 55, so nine two-byte letters of 6 characters each fit. An empty piece accepts any
            // character, so the outer loop always advances.
            if (!piece.empty() && line.size() + piece.size() + next.size() + 1 > LineLimit)
                break;
            piece += next;
            i += len;
        }
        line += piece;
        if (i < value.size())
            line += ';';
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string MakeDateValue() {
    // Mail dates need English names, so they come from tables and not from the locale.
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const long offset = local.tm_gmtoff / 60;
    // The sign is printed separately, so the parts must not be negative: -12600 seconds are -210
    // minutes, written "-0330".
    const long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  days[static_cast<std::size_t>(local.tm_wday)], local.tm_mday,
                  months[static_cast<std::size_t>(local.tm_mon)], local.tm_year + 1900,
                  local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

std::string MakeMessageIdValue(std::string_view SenderAddress) {
    std::string domain;
    // The last "@" counts, as a quoted local part may hold one too.
    const std::size_t at = SenderAddress.rfind('@');
    if (at != std::string_view::npos)
        domain = Trim(SenderAddress.substr(at + 1));
    if (!IsDomain(domain))
        domain = HostName();
    // The host name can fail the same test, for example with an underscore in it.
    if (!IsDomain(domain))
        domain = "localhost";
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%llx", static_cast<unsigned long long>(millis));
    // The time in hexadecimal milliseconds comes first; the random digits tell apart messages made
    // within the same millisecond.
    return "<" + std::string(stamp) + "." + RandomHex(20) + "@" + domain + ">";
}

bool HasHeaderField(const TStringList& Headers, std::string_view Name) {
    // With the colon in the prefix, "Date" does not match "Dates:". A folded continuation line
    // begins with white space and so does not match either.
    const std::string prefix = UpperCase(Name) + ":";
    for (const std::string& line : Headers)
        if (line.size() >= prefix.size() && UpperCase(line.substr(0, prefix.size())) == prefix)
            return true;
    return false;
}

std::string EscapeTrailingBlank(std::string_view Line) {
    std::string out(Line);
    if (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
        const char escape[] = {'=', '2', out.back() == ' ' ? '0' : '9', '\0'};
        out.pop_back();
        out += escape;
    }
    return out;
}

std::vector<std::string> Base64Lines(std::string_view Data) {
    std::vector<std::string> lines;
    // 57 bytes are 19 groups of three, so padding can occur only in the last line: 100 bytes give
    // lines of 76 and 60 characters.
    for (std::size_t i = 0; i < Data.size(); i += 57)
        lines.push_back(Base64(Data.substr(i, 57)));
    return lines;
}

std::string ComposeMessage(const TmsDraft& Draft) {
    std::string out;
    EmitAll(out, EncodeAddressField("From: ", Draft.From.Name, Draft.From.Address));
    const auto addressField = [&](std::string_view Label,
                                  const std::vector<TmsDraftAddress>& List) {
        // An empty list writes no field at all. Later addresses take a blank as their label, which
        // makes their lines continuations of the same field.
        for (std::size_t i = 0; i < List.size(); ++i) {
            // An ASCII name is quoted whenever it holds more than letters, digits and blanks.
            std::string name = OneLine(List[i].Name);
            const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
                const auto b = static_cast<unsigned char>(c);
                // High bytes pass so that a non-ASCII name goes on unquoted to become encoded
                // words. An ASCII "Doe, John" fails on the comma and is quoted, since a bare comma
                // would separate two addresses.
                return b >= 0x80 || std::isalnum(b) || c == ' ';
            });
            if (IsAsciiText(name) && !plain)
                name = QuotedString(name);
            EmitAll(out, EncodeAddressField(i == 0 ? Label : std::string_view(" "), name,
                                            List[i].Address, i + 1 < List.size() ? "," : ""));
        }
    };
    addressField("To: ", Draft.To);
    addressField("Cc: ", Draft.CC);
    // A copy in the list type that HasHeaderField takes.
    TStringList own(Draft.Headers);
    if (!Draft.Subject.empty())
        EmitAll(out, EncodeHeaderField("Subject: ", Draft.Subject));
    if (!HasHeaderField(own, "Date"))
        Emit(out, "Date: " + MakeDateValue());
    if (!HasHeaderField(own, "Message-ID"))
        Emit(out, "Message-ID: " + MakeMessageIdValue(Draft.From.Address));
    for (const std::string& line : Draft.Headers)
        Emit(out, OneLine(line));
    Emit(out, "MIME-Version: 1.0");
    const std::string_view textType = Draft.Html ? "text/html" : "text/plain";
    if (Draft.Attachments.empty()) {
        // EmitText writes the last header lines and the empty line that ends the header, so
        // nothing may be emitted between MIME-Version and this call.
        EmitText(out, textType, Draft.Text, false);
        return out;
    }
    // "=_" never stands in Base64 or quoted-printable text, so the boundary cannot occur in a part.
    const std::string boundary = "=_" + RandomHex(24);
    // The quotes are required, because "=" may not stand in an unquoted parameter value.
    Emit(out, "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"");
    Emit(out, "");
    // Text ahead of the first boundary is ignored by MIME readers and shows up only in programs
    // that do not know multipart.
    Emit(out, "This is a multipart message in MIME format");
    Emit(out, "");
    Emit(out, "--" + boundary);
    EmitText(out, textType, Draft.Text, true);
    for (const TmsDraftAttachment& a : Draft.Attachments) {
        Emit(out, "--" + boundary);
        const std::string type =
            OneLine(a.ContentType.empty() ? GetFileContentType(a.FileName) : a.ContentType);
        // Leaves out the directories of the sender's path. Without a file part, both headers below
        // go without a name parameter.
        const std::string file = ExtractFilePart(a.FileName);
        if (file.empty())
            Emit(out, "Content-Type: " + type);
        else
            EmitAll(out, EncodeFileNameField("Content-Type: " + type, "name", file, false));
        Emit(out, "Content-Transfer-Encoding: base64");
        if (file.empty())
            Emit(out, "Content-Disposition: attachment");
        else
            EmitAll(out,
                    EncodeFileNameField("Content-Disposition: attachment", "filename", file, true));
        Emit(out, "");
        EmitAll(out, Base64Lines(a.Data));
    }
    // The trailing "--" marks the end of the last part.
    Emit(out, "--" + boundary + "--");
    return out;
}

} // namespace ms
