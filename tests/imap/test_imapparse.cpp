// The response reader and parser on their own: responses fed whole and a byte at a time, the
// literals inside them, the limits, malformed input, and the string helpers of the commands.

#include "imap/msimapparse.h"

#include "net/mserrors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ms;

namespace {

// Feeds Input in pieces of at most Chunk bytes (and never more than the reader wants) until one
// response is complete; returns it and how many bytes were taken.
std::pair<TmsIMAPRawResponse, std::size_t> ReadOne(const std::string& Input, std::size_t Chunk,
                                                   const TmsIMAPLimits& Limits = {}) {
    TmsIMAPResponseReader reader(Limits);
    std::size_t pos = 0;
    while (!reader.Complete() && pos < Input.size()) {
        // Capping the piece at Wanted() means that bytes of a following response are never
        // offered, so pos ends up as the exact length of this one. The subtraction cannot wrap
        // because the loop condition keeps pos below the size.
        const std::size_t n = std::min({Chunk, reader.Wanted(), Input.size() - pos});
        const std::size_t taken = reader.Feed(Input.data() + pos, n);
        EXPECT_EQ(taken, n); // never takes more than it wanted, never less than offered
        pos += taken;
    }
    EXPECT_TRUE(reader.Complete()) << Input;
    return {reader.Take(), pos};
}

TmsIMAPResponse Parse(const std::string& Input) {
    // The chunk is larger than any input here, so Wanted() alone sets the size of the pieces.
    // Input must hold a complete response with its line end; otherwise ReadOne records a failure.
    return ParseIMAPResponse(ReadOne(Input, 1 << 20).first);
}

// Feeds Input as the reader wants it, or in blocks of Block bytes when that is given.
std::string TooMuch(const std::string& Input, const TmsIMAPLimits& Limits, std::size_t Block = 0) {
    TmsIMAPResponseReader reader(Limits);
    try {
        // With a Block the reader may be offered more than it wants, so the position advances by
        // what Feed reports as taken, not by what was offered.
        for (std::size_t pos = 0; pos < Input.size() && !reader.Complete();)
            pos += reader.Feed(Input.data() + pos,
                               std::min(Block > 0 ? Block : reader.Wanted(), Input.size() - pos));
    } catch (const EmsTooMuchDataError& e) {
        return e.Message();
    }
    // Also reached when the input runs out before the response is complete, so this result means
    // only that no limit was exceeded.
    return "no error";
}

} // namespace

TEST(IMAPReader, TakesExactlyOneResponseWhateverTheFeeding) {
    struct Case {
        std::string Input; // one response and what follows it
        std::string Text;  // lines joined, literals in place
        // Offset and length of each literal within the joined text, not within the input.
        std::vector<std::pair<std::size_t, std::size_t>> Literals;
        std::size_t Taken;
    };
    // The line end behind a literal marker counts in Taken but is dropped from Text. In the STATUS
    // case the text up to and including {5} is 12 bytes long, so INBOX is recorded at 12 with
    // length 5. The input takes 14 bytes for the first line, 5 for the literal and 15 for the
    // rest: 34. The second case shows that a bare LF ends a line too.
    const Case cases[] = {
        {"A1 OK done\r\nA2 OK next\r\n", "A1 OK done", {}, 12},
        {"* OK ready\nX", "* OK ready", {}, 11},
        {"+ \r\n", "+ ", {}, 4},
        // Tagged lines and continuation requests never announce literals.
        {"A1 NO odd {5}\r\nhello", "A1 NO odd {5}", {}, 15},
        {"+ {3}\r\nabc", "+ {3}", {}, 7},
        {"* STATUS {5}\r\nINBOX (MESSAGES 2)\r\nA1",
         "* STATUS {5}INBOX (MESSAGES 2)",
         {{12, 5}},
         34},
        // A literal may hold line ends, braces and what looks like a tagged reply.
        {"* 1 FETCH (BODY[] {14}\r\nA1 OK x\r\n{2}\r\n)\r\n",
         "* 1 FETCH (BODY[] {14}A1 OK x\r\n{2}\r\n)",
         {{22, 14}},
         41},
        {"* X {0}\r\n {1}\r\nz\r\n", "* X {0} {1}z", {{7, 0}, {11, 1}}, 18},
        {"* X ~{2}\r\nab\r\n", "* X ~{2}ab", {{8, 2}}, 14},
        // The text of a status response ends at its line end, whatever it ends with.
        {"* OK ready {2}\r\n* 3 EXISTS\r\n", "* OK ready {2}", {}, 16},
        {"* ok [ALERT] Plan {5}\r\n* 3 EXISTS\r\n", "* ok [ALERT] Plan {5}", {}, 23},
        {"* NO[ALERT] x {1}\r\nA1", "* NO[ALERT] x {1}", {}, 19},
        {"* BAD {0}\r\n", "* BAD {0}", {}, 11},
        {"* BYE {3}\r\nbye\r\n", "* BYE {3}", {}, 11},
        {"* PREAUTH [CAPABILITY IMAP4rev1] hi {4}\r\nA1",
         "* PREAUTH [CAPABILITY IMAP4rev1] hi {4}",
         {},
         41},
        // A word that only begins like a status word is data.
        {"* OKAY {2}\r\nab\r\n", "* OKAY {2}ab", {{10, 2}}, 16},
    };
    for (const Case& c : cases) {
        // Offered more than one response holds, the reader stops at its end all the same.
        TmsIMAPResponseReader block;
        EXPECT_EQ(block.Feed(c.Input.data(), c.Input.size()), c.Taken) << c.Input;
        ASSERT_TRUE(block.Complete()) << c.Input;
        const TmsIMAPRawResponse whole = block.Take();
        EXPECT_EQ(whole.Text, c.Text);
        EXPECT_EQ(whole.Literals, c.Literals) << c.Input;
        // Single bytes split every marker and every CR LF pair, pieces of three shift those
        // splits, and the huge chunk leaves the sizes to Wanted(). The result must be the same
        // each time.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
            const auto [raw, taken] = ReadOne(c.Input, chunk);
            EXPECT_EQ(raw.Text, c.Text) << c.Input << " chunk " << chunk;
            EXPECT_EQ(raw.Literals, c.Literals) << c.Input;
            EXPECT_EQ(taken, c.Taken) << c.Input;
        }
    }
}

TEST(IMAPReader, LimitsEndTheResponseWithAClearMessage) {
    // In order: the longest line, the longest literal, the largest whole response and the number
    // of literals allowed in one response.
    const TmsIMAPLimits small{16, 10, 40, 2};
    struct Case {
        std::string Input;
        std::string Error;
    };
    // A line of exactly 16 bytes passes because its line end is not counted, but a CR that is not
    // directly followed by LF counts as content and makes 17. The last input also holds one
    // literal too many, yet the total size is what gets reported: 37 bytes have gone by before the
    // third marker, and its 9 bytes cannot fit within 40.
    const Case cases[] = {
        {std::string(17, 'x'), "The server sent a line longer than 16 bytes"},
        {std::string(16, 'x') + "\r\n", "no error"},
        {std::string(16, 'x') + "\r\r\n", "The server sent a line longer than 16 bytes"},
        // The announcement alone is refused: not one byte of the literal is waited for.
        {"* X {11}\r\n", "The server announced a literal of 11 bytes; the limit is 10 bytes"},
        {"* X {10}\r\n0123456789\r\n", "no error"},
        {"* X {0}\r\n {0}\r\n {0}\r\n", "The server sent a response of more than 2 literals"},
        {"* X {10}\r\n0123456789 {10}\r\n0123456789 {9}\r\n",
         "The server sent a response larger than 40 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TooMuch(c.Input, small), c.Error) << c.Input;
        // The verdict must not depend on how the bytes arrive. Blocks of 5 cut through lines and
        // markers, and the large block also offers what follows the offending place.
        for (std::size_t block : {std::size_t{5}, std::size_t{1} << 20})
            EXPECT_EQ(TooMuch(c.Input, small, block), c.Error) << c.Input << " block " << block;
    }
    // The number is too big for 64 bits. It must neither wrap around to a small, acceptable length
    // nor be reported as anything but the digits that were sent.
    EXPECT_EQ(TooMuch("* X {99999999999999999999999}\r\n", {}),
              "The server announced a literal of 99999999999999999999999 bytes; the limit is "
              "262144 bytes");
    // One byte above the default limit, which pins the boundary itself.
    EXPECT_EQ(TooMuch("* X {262145}\r\n", {}),
              "The server announced a literal of 262145 bytes; the limit is 262144 bytes");
}

TEST(IMAPParser, StatusResponsesTaggedAndUntagged) {
    const TmsIMAPResponse greeting =
        Parse("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] Server ready.\r\n");
    EXPECT_EQ(greeting.Kind, TmsIMAPResponseKind::Untagged);
    EXPECT_EQ(greeting.Status, "OK");
    EXPECT_EQ(greeting.Code, "CAPABILITY");
    // Capabilities come back in upper case, so callers can compare them without regard to how the
    // server spelled them.
    EXPECT_EQ(SplitIMAPCapabilities(greeting.CodeArgs),
              (std::vector<std::string>{"IMAP4REV1", "SASL-IR", "AUTH=PLAIN"}));
    EXPECT_EQ(greeting.Text, "Server ready.");

    // The status word is recognised in any case and stored in upper case, while the tag and the
    // whole line keep the server's spelling.
    const TmsIMAPResponse no = Parse("a7 no [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    EXPECT_EQ(no.Kind, TmsIMAPResponseKind::Tagged);
    EXPECT_EQ(no.Tag, "a7");
    EXPECT_EQ(no.Status, "NO");
    EXPECT_EQ(no.Code, "AUTHENTICATIONFAILED");
    EXPECT_EQ(no.Text, "Authentication failed.");
    EXPECT_EQ(no.Line, "a7 no [AUTHENTICATIONFAILED] Authentication failed.");

    const TmsIMAPResponse bare = Parse("A2 OK\r\n");
    EXPECT_EQ(bare.Status, "OK");
    EXPECT_EQ(bare.Text, "");

    const TmsIMAPResponse bye = Parse("* BYE [UNAVAILABLE] going\r\n");
    EXPECT_EQ(bye.Status, "BYE");
    EXPECT_EQ(bye.Code, "UNAVAILABLE");

    // A bracket that is never closed is not an error: no code is reported and everything behind
    // the status word stays in the text.
    const TmsIMAPResponse unclosed = Parse("* OK [ALERT no end\r\n");
    EXPECT_EQ(unclosed.Code, "");
    EXPECT_EQ(unclosed.Text, "[ALERT no end");

    const TmsIMAPResponse cont = Parse("+ AHVzZXI=\r\n");
    EXPECT_EQ(cont.Kind, TmsIMAPResponseKind::Continuation);
    // The text is handed over as it came; decoding the base64 is not the parser's work.
    EXPECT_EQ(cont.Text, "AHVzZXI=");
}

TEST(IMAPParser, DataWithListsStringsAndLiterals) {
    // The literal is exactly 8 bytes and contains a quote, which must be kept as data and not open
    // a quoted string.
    const TmsIMAPResponse status =
        Parse("* STATUS {8}\r\nEntw\"rfe (MESSAGES 12 UNSEEN 3 UIDNEXT 44 UIDVALIDITY 9)\r\n");
    EXPECT_EQ(status.Name, "STATUS");
    ASSERT_EQ(status.Values.size(), 2u);
    EXPECT_EQ(status.Values[0].Kind, TmsIMAPValue::TKind::String);
    EXPECT_EQ(status.Values[0].Text, "Entw\"rfe");
    ASSERT_EQ(status.Values[1].Kind, TmsIMAPValue::TKind::List);
    // Names and values lie side by side in one flat list, four pairs making eight items, so the
    // value of the name at index 2 is at index 3. IsAtom ignores case.
    ASSERT_EQ(status.Values[1].Items.size(), 8u);
    EXPECT_TRUE(status.Values[1].Items[2].IsAtom("unseen"));
    EXPECT_EQ(status.Values[1].Items[3].Text, "3");

    // On the wire the name is a quoted string with an escaped quote and an escaped backslash; the
    // parser removes the escaping backslashes.
    const TmsIMAPResponse quoted = Parse("* STATUS \"a \\\"b\\\\\" (MESSAGES 1)\r\n");
    EXPECT_EQ(quoted.Values[0].Text, "a \"b\\");

    const TmsIMAPResponse exists = Parse("* 23 exists\r\n");
    EXPECT_EQ(exists.Number, 23u);
    EXPECT_EQ(exists.Name, "EXISTS");

    const TmsIMAPResponse fetch =
        Parse("* 4 FETCH (UID 9 FLAGS (\\Seen \\Answered) BODY[HEADER.FIELDS (FROM)] {6}\r\n"
              "From:x)\r\n");
    EXPECT_EQ(fetch.Number, 4u);
    EXPECT_EQ(fetch.Name, "FETCH");
    ASSERT_EQ(fetch.Values.size(), 1u);
    const auto& items = fetch.Values[0].Items;
    // The section name is not kept in one piece, because the space and the parentheses inside it
    // split it: BODY[HEADER.FIELDS at 4, the list (FROM) at 5, the closing bracket at 6 and the
    // literal at 7. ParseIMAPFetch has to deal with these separate items again.
    ASSERT_EQ(items.size(), 8u);
    EXPECT_TRUE(items[2].IsAtom("FLAGS"));
    EXPECT_EQ(items[3].Items.size(), 2u);
    EXPECT_EQ(items[3].Items[0].Text, "\\Seen");
    EXPECT_EQ(items[4].Text, "BODY[HEADER.FIELDS");
    EXPECT_EQ(items[6].Text, "]");
    EXPECT_EQ(items[7].Kind, TmsIMAPValue::TKind::String);
    EXPECT_EQ(items[7].Text, "From:x");

    // A marker glued to an atom still introduces the literal.
    const TmsIMAPResponse glued = Parse("* 1 FETCH (BODY[]{3}\r\nabc)\r\n");
    ASSERT_EQ(glued.Values.at(0).Items.size(), 2u);
    EXPECT_EQ(glued.Values[0].Items[0].Text, "BODY[]");
    EXPECT_EQ(glued.Values[0].Items[1].Text, "abc");
}

TEST(IMAPParser, MalformedResponses) {
    // Among these are lines without a tag or status, an unknown status word, a number beyond 32
    // bits, a number with nothing behind it, unbalanced parentheses, an open quote and 40 nested
    // lists.
    const std::string bad[] = {
        "\r\n",
        "*\r\n",
        "* \r\n",
        "A1\r\n",
        " OK x\r\n",
        "A1 MAYBE x\r\n",
        "* 99999999999 EXISTS\r\n",
        "* 3\r\n",
        "* STATUS INBOX (MESSAGES 1\r\n",
        "* STATUS INBOX (MESSAGES 1))\r\n",
        "* STATUS \"INBOX (MESSAGES 1)\r\n",
        "* FETCH " + std::string(40, '(') + "\r\n",
    };
    for (const std::string& line : bad)
        EXPECT_THROW(Parse(line), EmsProtocolError) << line;
    // Many lines joined by literals cannot make the parser build an unbounded tree.
    std::string many = "* 1 FETCH (";
    // Five lines of 4000 atoms make 20000 items, above the 16384 allowed. Each line stays near
    // 8000 bytes and so below the line limit of 8192; the empty literal at its end is what
    // continues the response on the next line.
    for (int line = 0; line < 5; ++line) {
        for (int i = 0; i < 4000; ++i)
            many += "a ";
        many += "{0}\r\n";
    }
    many += ")\r\n";
    try {
        // The other limits are wide enough for this input: five empty literals of ten allowed and
        // about 40 KB of one megabyte. Only the limit on items can stop it.
        TmsIMAPResponseReader reader({8192, 10, 1 << 20, 10});
        reader.Feed(many.data(), many.size());
        ASSERT_TRUE(reader.Complete());
        (void)ParseIMAPResponse(reader.Take());
        ADD_FAILURE() << "no error";
    } catch (const EmsTooMuchDataError& e) {
        EXPECT_EQ(e.Message(), "The server sent a response of more than 16384 items");
    }
    // Data the client does not read is skipped even when it does not parse.
    const TmsIMAPResponse odd = Parse("* XSTRANGE ((( \"\r\n");
    // The name is still reported, so a caller can recognise the response and pass over it; the
    // values stay empty instead of being half parsed.
    EXPECT_EQ(odd.Name, "XSTRANGE");
    EXPECT_TRUE(odd.Values.empty());
}

TEST(IMAPParser, TheUidAndSectionOfAFetch) {
    using Uid = std::optional<std::uint32_t>;
    using Text = std::optional<std::string>;
    // An absent value and an empty one differ: a section sent as NIL gives an empty string, while
    // a response without a BODY item gives no value at all. The UID may stand before or after the
    // section.
    const struct {
        std::string Input;
        Uid UID;
        Text Section;
    } good[] = {
        {"* 4 FETCH (UID 9 BODY[HEADER.FIELDS (FROM)] {6}\r\nFrom:x)\r\n", 9, "From:x"},
        {"* 4 FETCH (BODY[HEADER.FIELDS (FROM SUBJECT)] \"S: q\" UID 10)\r\n", 10, "S: q"},
        {"* 4 FETCH (UID 11 BODY[HEADER.FIELDS (FROM)] NIL)\r\n", 11, ""},
        {"* 4 FETCH (uid 12 body[HEADER]<0> {2}\r\nab)\r\n", 12, "ab"},
        // The origin of a partial fetch behind a section with a list, spaced or glued.
        {"* 4 FETCH (UID 14 BODY[HEADER.FIELDS (FROM SUBJECT DATE)]<0> {2}\r\nab)\r\n", 14, "ab"},
        {"* 4 FETCH (BODY[HEADER.FIELDS (FROM SUBJECT DATE)]<0>{3}\r\nabc UID 15)\r\n", 15, "abc"},
        {"* 4 FETCH (UID 16 BODY[HEADER.FIELDS (FROM)]<0> \"From: q\")\r\n", 16, "From: q"},
        // Other items are a name and one value, whatever the value is.
        {"* 4 FETCH (FLAGS (\\Seen) RFC822.SIZE 44 ENVELOPE (NIL \"x\" (a b)) UID 13)\r\n", 13,
         std::nullopt},
        {"* 4 FETCH (FLAGS ())\r\n", std::nullopt, std::nullopt},
        {"* 4 FETCH ()\r\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : good) {
        const TmsIMAPFetchData data = ParseIMAPFetch(Parse(c.Input));
        EXPECT_EQ(data.UID, c.UID) << c.Input;
        EXPECT_EQ(data.Section, c.Section) << c.Input;
    }
    // Parentheses and quotes are balanced in all of these; the fault lies in the items. Names lack
    // a value, a UID is zero or not a number, a section is never closed or has a list as its
    // value, a name is quoted, or the items are not in exactly one list.
    const std::string bad[] = {
        "* 4 FETCH (UID)\r\n",
        "* 4 FETCH (UID 0)\r\n",
        "* 4 FETCH (UID x)\r\n",
        "* 4 FETCH (UID (9))\r\n",
        "* 4 FETCH (FLAGS)\r\n",
        "* 4 FETCH (BODY[HEADER.FIELDS (FROM)])\r\n",
        "* 4 FETCH (BODY[HEADER.FIELDS (FROM) x y)\r\n",
        "* 4 FETCH (BODY[] (a))\r\n",
        "* 4 FETCH (\"UID\" 9)\r\n",
        "* 4 FETCH UID 9\r\n",
        "* 4 FETCH (UID 9) (UID 10)\r\n",
    };
    for (const std::string& line : bad)
        EXPECT_THROW(ParseIMAPFetch(Parse(line)), EmsProtocolError) << line;
}

TEST(IMAPStrings, QuotingNumbersAndBase64) {
    EXPECT_EQ(QuoteIMAPString("user"), "\"user\"");
    EXPECT_EQ(QuoteIMAPString(""), "\"\"");
    EXPECT_EQ(QuoteIMAPString("a\"b\\c d"), "\"a\\\"b\\\\c d\"");
    // A byte above 127, CR, LF or NUL gives no value instead of a quoted string. A line end let
    // through here would cut the command in two.
    for (const std::string& s :
         std::vector<std::string>{"p\xc3\xa4ss", "a\rb", "a\nb", std::string("a\0b", 3)})
        EXPECT_EQ(QuoteIMAPString(s), std::nullopt) << s;

    // The whole unsigned 32-bit range is accepted and nothing beyond it, and only digits: no sign,
    // no trailing letter, no empty text.
    EXPECT_EQ(ParseIMAPNumber("0"), 0u);
    EXPECT_EQ(ParseIMAPNumber("4294967295"), 4294967295u);
    for (const char* s : {"", "4294967296", "-1", "1a", "+1"})
        EXPECT_EQ(ParseIMAPNumber(s), std::nullopt) << s;

    // Lengths are given because the messages contain NULs. Six bytes fill whole groups of three
    // and need no padding; four and seven leave one byte over, which gives two padding signs.
    EXPECT_EQ(EncodeIMAPBase64(std::string("\0u\0p", 4)), "AHUAcA==");
    EXPECT_EQ(EncodeIMAPBase64(std::string("\0us\0pw", 6)), "AHVzAHB3");
    EXPECT_EQ(EncodeIMAPBase64(std::string("\0use\0pw", 7)), "AHVzZQBwdw==");
    EXPECT_EQ(EncodeIMAPBase64(""), "");
}

TEST(IMAPStrings, FolderNamesInModifiedUtf7) {
    // For example, U+00FC is 16 bits, padded with two zero bits to 18: 000000 001111 110000, which
    // reads APw and stands between & and the closing hyphen. The alphabet has a comma in place of
    // the slash, a plain & becomes &-, and characters beyond U+FFFF go in as a surrogate pair.
    // Some literals are split because a \x escape swallows every hex digit after it, such as the c
    // behind \xaf.
    const std::pair<std::string, std::string> pairs[] = {
        {"INBOX", "INBOX"},
        {"Entw\xc3\xbc"
         "rfe",
         "Entw&APw-rfe"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "&ZeVnLIqe-"},
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"\xf0\x9f\x98\x80", "&2D3eAA-"},
        {"a&b", "a&-b"},
        {"\xc3\x9c"
         "n\xc3\xaf"
         "c\xc3\xb6"
         "d\xc3\xa9 \xe2\x98\x83 x",
         "&ANw-n&AO8-c&APY-d&AOk- &JgM- x"},
        {"", ""},
    };
    // Both directions are checked, so every pair must be the one canonical form of its name.
    for (const auto& [utf8, wire] : pairs) {
        EXPECT_EQ(EncodeIMAPUTF7(utf8), wire);
        EXPECT_EQ(DecodeIMAPUTF7(wire), utf8) << wire;
    }
    // A lead byte with nothing behind it, a wrong continuation byte, an encoded surrogate, a value
    // above U+10FFFF and an overlong slash. Encoding throws on such input, whereas decoding below
    // reports failure through an empty optional.
    for (const char* invalid : {"\xc3", "\xc3\x28", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"})
        EXPECT_THROW(EncodeIMAPUTF7(invalid), Exception) << invalid;
    // Besides missing ends and foreign characters this covers encodings that are well formed but
    // not allowed: &AGE- spells the letter a, which must stand for itself, &2D0- and &3gA- each
    // hold half a surrogate pair, and &ZQ- has only 12 bits, too few for one 16-bit unit.
    for (const char* malformed :
         {"&", "&ZeVn", "&AGE-", "&2D0-", "&3gA-", "&-&", "a\xc3\xa4", "&Z!-", "&-x&ZQ-"})
        EXPECT_EQ(DecodeIMAPUTF7(malformed), std::nullopt) << malformed;
}
