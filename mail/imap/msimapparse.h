#pragma once

// The server side of an IMAP conversation as data: a reader that assembles one response at a
// time from the bytes received (lines and the literals inside them, within limits) and a parser
// that turns it into a TmsIMAPResponse. No socket here, so both can be fed anything.

#include "core/msexcept.h"
#include "imap/msimapexport.h"
#include "net/mserrors.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ms {

// The server broke the protocol: a response that cannot be parsed, an unknown tag, a
// continuation request nobody asked for.
class MSIMAP_EXPORT EmsProtocolError : public EmsProtocolFault {
public:
    // Takes the message text.
    using EmsProtocolFault::EmsProtocolFault;
};

// What one response from the server may hold; past any of them the reader raises
// EmsTooMuchDataError with a message that says which limit was crossed.
struct TmsIMAPLimits {
    std::size_t MaxLine = 8192;            // one line, without its line end
    std::size_t MaxLiteral = 256 * 1024;   // one literal
    std::size_t MaxResponse = 1024 * 1024; // all lines and literals of one response
    std::size_t MaxLiterals = 1024;        // literals in one response
};

// A response is untagged ("* ..."), tagged with the tag of its command, or a continuation
// request ("+ ...").
enum class TmsIMAPResponseKind { Untagged, Tagged, Continuation };

// One value of a response's data: an atom (numbers and NIL are atoms too), a string (quoted or
// literal) or a parenthesised list.
struct MSIMAP_EXPORT TmsIMAPValue {
    // Which of the three the value is.
    enum class TKind { Atom, String, List };
    // The kind; the text of an atom or a string; the values of a list.
    TKind Kind = TKind::Atom;
    std::string Text;
    std::vector<TmsIMAPValue> Items;

    bool IsAtom(std::string_view Name) const; // case-insensitive
};

// One response of the server, parsed.
struct TmsIMAPResponse {
    // Untagged, tagged or a continuation request.
    TmsIMAPResponseKind Kind = TmsIMAPResponseKind::Untagged;
    std::string Tag;      // tagged responses
    std::string Line;     // the first line as received, without its line end
    std::string Status;   // OK, NO, BAD, BYE or PREAUTH (upper case); empty for data
    std::string Code;     // the response code's name in upper case, like CAPABILITY
    std::string CodeArgs; // what follows that name inside the brackets
    std::string Text;     // the human-readable text; for a continuation all after "+ "
    // Untagged data: "* 3 EXISTS" has Number 3 and Name EXISTS; "* STATUS ..." has Name
    // STATUS and the mailbox and the list in Values.
    std::optional<std::uint32_t> Number;
    std::string Name;
    std::vector<TmsIMAPValue> Values;
};

// A response as it came: its lines joined with each literal's bytes in place behind its {n}
// marker, and where those literals stand.
struct TmsIMAPRawResponse {
    // The lines without their line ends, each literal right behind its line.
    std::string Text;
    std::vector<std::pair<std::size_t, std::size_t>> Literals; // offset in Text, length
    // The length of the first line, which Text begins with.
    std::size_t FirstLineLength = 0;
};

// Assembles responses from received bytes. Feed takes any amount and stops at the end of one
// response, so nothing behind it is consumed; Wanted() says how much a reader that must never
// take more from its source than the response holds may read next.
//
// Only untagged data carries literals; a status response (OK, NO, BAD, BYE, PREAUTH, tagged or
// not) or a continuation request ends at its line end whatever its text looks like.
class MSIMAP_EXPORT TmsIMAPResponseReader {
public:
    // A reader that holds responses to Limits.
    explicit TmsIMAPResponseReader(TmsIMAPLimits Limits = {}) : FLimits(Limits) {}

    // What one response may hold.
    const TmsIMAPLimits& Limits() const { return FLimits; }
    void SetLimits(const TmsIMAPLimits& Value) { FLimits = Value; }

    // Bytes the next Feed may take: what is left of a literal, else 1.
    std::size_t Wanted() const;
    // Takes bytes up to the end of one response; returns how many it took. Raises
    // EmsTooMuchDataError past a limit.
    std::size_t Feed(const char* Data, std::size_t Size);
    bool Complete() const { return FComplete; }
    // True between responses (nothing of the next one received yet).
    bool Empty() const { return !FComplete && FRaw.Text.empty() && FLine.empty(); }
    // Whether the reader is inside a literal, and how many of its bytes are still due.
    std::size_t LiteralLeft() const { return FLiteralLeft; }
    // The complete response; the reader starts over.
    TmsIMAPRawResponse Take();
    // The line received so far (for the trace and for errors).
    const std::string& PartialLine() const { return FLine; }

private:
    void EndOfLine();
    void Grow(std::size_t Bytes);

    TmsIMAPLimits FLimits;
    TmsIMAPRawResponse FRaw;
    std::string FLine;
    std::size_t FLiteralLeft = 0;
    bool FFirstLine = true;
    bool FLiteralsAllowed = false; // the response is untagged data
    bool FComplete = false;
};

// Parses an assembled response; raises EmsProtocolError when it is not one. Values are parsed
// only for the data the client reads (CAPABILITY, STATUS, FLAGS and the message numbers'
// EXISTS, EXPUNGE, RECENT, FETCH), at most 16384 of them (else EmsTooMuchDataError); any other
// data is skipped with Values empty.
MSIMAP_EXPORT TmsIMAPResponse ParseIMAPResponse(const TmsIMAPRawResponse& Raw);

// What an untagged FETCH response tells about one message: its UID and the text of its first
// BODY[...] section, each only when the response carries it (a NIL section is an empty text).
struct TmsIMAPFetchData {
    // The message's UID.
    std::optional<std::uint32_t> UID;
    // The section's bytes as sent (for header fields: CR LF line ends and a blank line).
    std::optional<std::string> Section;
};

// The UID and the BODY[...] section of a parsed untagged FETCH response; raises
// EmsProtocolError when its data is not one list of names and their values.
MSIMAP_EXPORT TmsIMAPFetchData ParseIMAPFetch(const TmsIMAPResponse& Response);

// A number of the protocol (1*DIGIT, at most 2^32 - 1); nullopt for anything else.
MSIMAP_EXPORT std::optional<std::uint32_t> ParseIMAPNumber(std::string_view Text);

// The atoms of a capability list in upper case ("IMAP4rev1 AUTH=PLAIN" and the like).
MSIMAP_EXPORT std::vector<std::string> SplitIMAPCapabilities(std::string_view Text);

// A string as a quoted string for a command; nullopt when it holds what a quoted string cannot
// (CR, LF, NUL or 8-bit bytes), which then goes as a literal.
MSIMAP_EXPORT std::optional<std::string> QuoteIMAPString(std::string_view Text);

// Folder names: UTF-8 to the protocol's modified UTF-7 and back. Encode raises Exception for
// text that is not UTF-8; Decode returns nullopt for a malformed name.
MSIMAP_EXPORT std::string EncodeIMAPUTF7(std::string_view Utf8);
MSIMAP_EXPORT std::optional<std::string> DecodeIMAPUTF7(std::string_view Name);

// Standard Base64 (for AUTHENTICATE).
MSIMAP_EXPORT std::string EncodeIMAPBase64(std::string_view Bytes);

} // namespace ms
