/*
 * Builds message texts in memory, decodes them and compares the resulting body lines, attachment
 * names and bytes, types and charset with exact expectations. Crlf and Mime assemble the input,
 * Load runs it through TmsMessage::LoadFromStream, and BodyOf, NamesOf and DataOf read the result
 * back; a few tests drive TmsMessageDecoder directly, which needs SetMessage before DecodeMessage.
 * Failures are expected in two forms: a broken multipart structure or a bad attachment still loads
 * and is reported through the fallback that ExpectFallback checks, while bad headers, a bad sender
 * or an undecodable text body throws to the caller. The last tests decode sample files under
 * varied reading conditions and compare the outcome with an ordinary Load.
 */
#include "message/msdecoder.h"

#include "core/msexcept.h"
#include "core/msstream.h"
#include "message/mscoding.h"
#include "message/msmsg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace ms;

namespace {

// Joins lines with CR LF, the last one included.
std::string Crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

// An exception from the decoder leaves this function and takes the half-filled message with it.
// Tests that look at what remains after a failure therefore declare their own TmsMessage and call
// LoadFromStream on it.
std::unique_ptr<TmsMessage> Load(const std::string& text) {
    auto m = std::make_unique<TmsMessage>();
    TMemoryStream input(text);
    m->LoadFromStream(input);
    return m;
}

// Returns the lines by value, so the result stays valid after the message is gone and can be
// compared with a whole vector in one expectation.
std::vector<std::string> BodyOf(const TmsCustomMessage& m) {
    return m.Body().Lines();
}

// Names come in attachment order, so one comparison checks the count, the names and their order
// together.
std::vector<std::string> NamesOf(const TmsCustomMessage& m) {
    std::vector<std::string> names;
    for (int i = 0; i < m.Attachments().Count(); ++i)
        names.push_back(m.Attachments()[i].FileName().str());
    return names;
}

// These are the bytes after transfer decoding. There is no range check here, so callers establish
// the attachment count first, through Count or NamesOf.
std::string DataOf(const TmsCustomMessage& m, int i) {
    return m.Attachments()[i].Stream().Data();
}

// Has no Content-Type, so a test that adds none exercises the default type. The single To address
// matters too: the test that loads twice counts one recipient for each load.
const std::vector<std::string> MimeHead = {"From: Ann <ann@example.org>", "To: bob@example.org",
                                           "Subject: Test", "MIME-Version: 1.0"};

// The empty line pushed between the two lists ends the header block. With empty headers the result
// is a message that has MIME-Version but no Content-Type.
std::string Mime(const std::vector<std::string>& headers, const std::vector<std::string>& rest) {
    std::vector<std::string> lines = MimeHead;
    lines.insert(lines.end(), headers.begin(), headers.end());
    lines.push_back("");
    lines.insert(lines.end(), rest.begin(), rest.end());
    return Crlf(lines);
}

// The first and last of the three report lines; the error text stands between them. They are
// compared character for character, so the wording here must stay the same as what the decoder
// writes.
const std::vector<std::string> FallbackLines = {
    "The following error has been occured while processing the message:",
    "The original message will be stored as an attachment"};

// The body ends with the three fallback lines naming Error, and the last attachment holds the
// whole input.
void ExpectFallback(const TmsMessage& m, const std::string& error, const std::string& input) {
    // The report is looked for at the end of the body because text decoded before the failure
    // stays in front of it.
    const auto body = BodyOf(m);
    // Guards the subtractions below: size() is unsigned, so with fewer than three lines size() - 3
    // would wrap to a huge index. An ASSERT here leaves just this helper, and the calling test
    // goes on.
    ASSERT_GE(body.size(), 3u);
    EXPECT_EQ(body[body.size() - 3], FallbackLines[0]);
    EXPECT_EQ(body[body.size() - 2], error);
    EXPECT_EQ(body[body.size() - 1], FallbackLines[1]);
    ASSERT_GE(m.Attachments().Count(), 1);
    // The original is the last attachment because those decoded before the failure keep their
    // places ahead of it.
    const TmsAttItem& last = m.Attachments()[m.Attachments().Count() - 1];
    EXPECT_EQ(last.FileName().str(), "original.eml");
    EXPECT_EQ(last.ContentType().str(), "message/rfc822");
    EXPECT_EQ(last.TransferEncoding(), te7Bit);
    // The comparison covers headers and body alike, so the input must be kept byte for byte, not
    // rebuilt from the parsed fields.
    EXPECT_EQ(last.Stream().Data(), input);
}

// The bytes are taken as they stand in the file, so the CR LF pairs and 8-bit characters of a
// sample reach the decoder unchanged.
std::string ReadFile(const std::filesystem::path& path) {
    TMemoryStream s;
    s.LoadFromFile(path.string());
    return s.Data();
}

} // namespace

TEST(MimeDecoder, ParserErrorsCarryTheirTexts) {
    const struct {
        int id;
        const char* text;
    } cases[] = {
        {SUnableToRetrieveHeaders, "Unable to retrieve headers"},
        {SMissingContentType, "Missing required field: Content-Type"},
        {SCannotFindClosingBoundary, "Cannot find closing boundary"},
        {SCannotFindBoundary, "Cannot find boundary"},
        {SErrorDecodingAttachment, "Error decoding the attachment"},
    };
    for (const auto& c : cases) {
        try {
            RaiseParserError(c.id);
        } catch (const EMessageParserError& e) {
            EXPECT_EQ(e.Message(), c.text);
        }
    }
}

// Neither a missing header block nor a missing blank line is an error. The second input even stops
// without a line break after its last header, and its subject must still be read. An empty input
// counts as MIME, not as UU.
TEST(MimeDecoder, EmptyInputAndHeadersOnlyLoadWithoutError) {
    auto empty = Load("");
    EXPECT_TRUE(empty->Body().Empty());
    EXPECT_EQ(empty->Headers().Count(), 0);
    EXPECT_EQ(empty->Encoding(), meMIME);

    auto headers = Load("Subject: only\r\nFrom: a@b");
    EXPECT_EQ(headers->Subject().str(), "only");
    EXPECT_TRUE(headers->Body().Empty());
}

TEST(MimeDecoder, MimeVersionWithoutContentTypeIsASingleTextBody) {
    auto m = Load(Mime({}, {"line 1", "line 2"}));
    EXPECT_EQ(BodyOf(*m), (std::vector<std::string>{"line 1", "line 2"}));
    // The type is filled in by default, since the input names none.
    EXPECT_EQ(m->StoredContentType().str(), "text/plain");
    EXPECT_EQ(m->Attachments().Count(), 0);
}

// A name normally turns a text message into an attachment, leaving the body empty; the name
// "cc:Mail" is the one tested exception and keeps the text as body. As an attachment the line
// keeps its CR LF, hence "data\r\n", while body lines are held without it.
TEST(MimeDecoder, TextWithNameIsAnAttachmentExceptCcMail) {
    auto named = Load(Mime({"Content-Type: text/plain; name=a.txt"}, {"data"}));
    EXPECT_TRUE(named->Body().Empty());
    ASSERT_EQ(NamesOf(*named), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(DataOf(*named, 0), "data\r\n");

    auto ccmail = Load(Mime({"Content-Type: text/plain; name=cc:Mail"}, {"data"}));
    EXPECT_EQ(BodyOf(*ccmail), std::vector<std::string>{"data"});
    EXPECT_EQ(ccmail->Attachments().Count(), 0);
}

// The eight characters form two groups: "JVBE" gives "%PD" and "Ri0=" gives "F-". The empty line
// and the lone dot after them must add no bytes and raise no error. The name is made from "att."
// and the attachment's index, here 0.
TEST(MimeDecoder, UnnamedBase64AttachmentIsAttZero) {
    auto m = Load(Mime({"Content-Type: application/pdf", "Content-Transfer-Encoding: base64"},
                       {"JVBERi0=", "", "."}));
    ASSERT_EQ(m->Attachments().Count(), 1);
    const TmsAttItem& a = m->Attachments()[0];
    EXPECT_EQ(a.FileName().str(), "att.0");
    EXPECT_EQ(a.ContentType().str(), "application/pdf");
    EXPECT_EQ(a.TransferEncoding(), teBase64);
    EXPECT_EQ(a.Stream().Data(), "%PDF-");
}

TEST(MimeDecoder, UUPartSkipsFramingLinesButOnlyLowerCaseEnd) {
    // In a MIME part only "end" in lower case is framing; "END" is decoded as a UU line: a count
    // of 37 bytes of which the two data characters give the first bits.
    auto m = Load(
        Mime({"Content-Type: application/octet-stream; name=x", "Content-Transfer-Encoding: X-uUe"},
             {"begin 644 x", "#0V%T", "`", "end", "END"}));
    // The first data line decodes to "Cat": '#' is 35 - 32 = 3 bytes, and "0V%T" holds the values
    // 16, 54, 5 and 52, whose 24 bits are 0x43 0x61 0x74.
    ASSERT_EQ(m->Attachments().Count(), 1);
    const std::string data = DataOf(*m, 0);
    ASSERT_EQ(data.size(), 3u + 37u);
    EXPECT_EQ(data.substr(0, 3), "Cat");
    // 'E' gives the count, 69 - 32 = 37. 'N' is 46 and 'D' is 36, in bits 101110 100100, which
    // yield 0xBA and then 0x40 once the missing characters count as zero. The other 35 bytes are
    // zero as well.
    EXPECT_EQ(data.substr(3), "\xBA\x40" + std::string(35, '\0'));
}

TEST(MimeDecoder, QuotedPrintableBodySetsIso8859WhateverTheCharset) {
    auto m = Load(Mime({"Content-Type: text/plain; charset=iso-2022-jp",
                        "Content-Transfer-Encoding: quoted-printable"},
                       {"a=3Db=", "c"}));
    // The header says iso-2022-jp, yet decoding a quoted-printable body sets the message's charset
    // to ISO-8859. Code that wants the declared charset can't take it from CharSet() in this case.
    EXPECT_EQ(m->CharSet(), csISO8859);
    EXPECT_EQ(BodyOf(*m), std::vector<std::string>{"a=bc"});
}

// The decoded text is split into body lines as a whole: a CR that ends one piece and an LF that
// begins the next are one line break. A line of 254 characters or more is decoded whole and keeps
// its whole line break.
TEST(MimeDecoder, QuotedPrintableBodyIsSplitAsOneText) {
    // 254 characters plus CR LF make 256, one more than a 255-character short string holds, so
    // this is the shortest line whose break would suffer if lines were decoded under that limit.
    const std::string full(254, 'a');
    struct Case {
        std::vector<std::string> lines, body;
    } cases[] = {
        {{full, "=0Ab"}, {full, "", "b"}},
        {{full, "b"}, {full, "b"}},
        {{"x=0D=", "=0Ay", "z=0D"}, {"x", "y", "z", ""}},
        {{"a=0A=0A=", "b"}, {"a", "", "b"}},
        {{"end=1A", "=0D", "q="}, {"end\x1A", "", "q"}},
    };
    // In the first case the text is the full line, CR LF, then LF and "b", so an empty line
    // appears between them. In the third, "x" CR joins LF "y" into one break, and "z" CR CR LF
    // leaves an empty last line. In the fifth, the paragraph ending in Ctrl-Z gets no CR LF of its
    // own, so the break after it comes from the decoded CR.
    for (const auto& c : cases) {
        auto m = Load(Mime({"Content-Transfer-Encoding: quoted-printable"}, c.lines));
        EXPECT_EQ(BodyOf(*m), c.body) << c.lines.front().substr(0, 10);
    }
}

// A paragraph that does not fit fails only when the text holds no UU file after it; the body
// then holds the lines as received.
TEST(MimeDecoder, QuotedPrintableBodyFailureComesAfterTheWholeText) {
    // One short paragraph, then 130 soft-broken lines of 200 characters that join into more than
    // 26,000 bytes, over the 24,575 that a paragraph may have.
    std::vector<std::string> lines = {"first"};
    for (int i = 0; i < 130; ++i)
        lines.push_back(std::string(200, 'x') + "=");
    lines.push_back("last");
    TmsMessage m;
    TMemoryStream input(Mime({"Content-Transfer-Encoding: quoted-printable"}, lines));
    // The message is declared outside the call so that its body can be examined after the
    // exception. It must hold the encoded lines, including "first", whose own paragraph would have
    // fitted.
    EXPECT_THROW(m.LoadFromStream(input), Exception);
    EXPECT_EQ(BodyOf(m), lines);

    // The same text followed by a UU file loads without an exception: the file is extracted and
    // the oversized paragraph no longer matters.
    lines.insert(lines.end(), {"begin 644 cat.txt", "#0V%T", "`", "end"});
    auto uu = Load(Mime({"Content-Transfer-Encoding: quoted-printable"}, lines));
    EXPECT_EQ(NamesOf(*uu), std::vector<std::string>{"cat.txt"});
    EXPECT_EQ(DataOf(*uu, 0), "Cat");
    // The count is that of the lines as received, 1 + 130 + 1; had the soft breaks been joined
    // there would be far fewer.
    EXPECT_EQ(BodyOf(*uu).size(), 132u);
}

// The blank inside the data is an invalid Base64 character. In a text body the codec's own
// EInOutError comes out of LoadFromStream, whereas the same kind of error in an attachment leads
// to the fallback report.
TEST(MimeDecoder, Base64TextBodyErrorsReachTheCaller) {
    TmsMessage m;
    TMemoryStream input(
        Mime({"Content-Type: text/plain", "Content-Transfer-Encoding: base64"}, {"SGVs bG8="}));
    EXPECT_THROW(m.LoadFromStream(input), EInOutError);
}

TEST(MimeDecoder, QuotedPrintableParagraphTooLargeInTextBodyReachesTheCaller) {
    // 130 soft-broken lines of 200 characters make one paragraph over 24,575 bytes.
    std::vector<std::string> lines(130, std::string(200, 'x') + "=");
    // Without a soft break at its end, this line completes the paragraph.
    lines.push_back("end");
    TmsMessage m;
    TMemoryStream input(Mime({"Content-Transfer-Encoding: quoted-printable"}, lines));
    try {
        m.LoadFromStream(input);
        FAIL() << "no exception";
    } catch (const EMessageParserError&) {
        FAIL() << "became a parser error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Paragraph is too large");
    }
}

// A header line made of four 0xFF bytes is taken as the end marker of the header block, although
// more headers follow. This parser error is thrown to the caller and not turned into a fallback,
// as boundary errors are.
TEST(MimeDecoder, HeaderBlockEndMarkerLookalikeIsAnError) {
    TmsMessage m;
    TMemoryStream input("Subject: x\r\n\xFF\xFF\xFF\xFF\r\nTo: a\r\n\r\nbody\r\n");
    try {
        m.LoadFromStream(input);
        FAIL() << "no exception";
    } catch (const EMessageParserError& e) {
        EXPECT_EQ(e.Message(), "Unable to retrieve headers");
    }
}

// The angle bracket is left open, so the address can't be parsed. The exception ends the load
// instead of leaving the message with an empty sender.
TEST(MimeDecoder, BadSenderAddressReachesTheCaller) {
    TmsMessage m;
    TMemoryStream input("From: Ann <ann\r\n\r\nbody\r\n");
    EXPECT_THROW(m.LoadFromStream(input), Exception);
}

TEST(MimeDecoder, WrongMessageClassIsRejected) {
    TmsArticle article;
    TMemoryStream input("Subject: x\r\n\r\nbody\r\n");
    TmsMessageDecoder decoder(input);
    // Accepting the article is not yet an error. The class is checked when decoding starts, so the
    // exception is expected from DecodeMessage and would fail the test if it came from here.
    decoder.SetMessage(&article);
    EXPECT_THROW(decoder.DecodeMessage(), EInvalidCast);
}

// Without MIME-Version the text is searched for UU files. The first "begin" line closes the body
// for good: "between" and "after" land neither in the body nor in an attachment. Upper-case "END"
// closes the second file here, unlike in a MIME part, where it is decoded as data.
TEST(MimeDecoder, PlainMessageWithUUFilesKeepsOnlyTextBeforeTheFirst) {
    auto m = Load(Crlf({"Subject: uu", "", "before", "begin 644 a.txt", "#0V%T", "`", "end",
                        "between", "begin 644 b.bin", "#0V%T", "END", "after"}));
    EXPECT_EQ(m->Encoding(), meUU);
    EXPECT_EQ(BodyOf(*m), std::vector<std::string>{"before"});
    EXPECT_EQ(NamesOf(*m), (std::vector<std::string>{"a.txt", "b.bin"}));
    EXPECT_EQ(DataOf(*m, 0), "Cat");
    EXPECT_EQ(DataOf(*m, 1), "Cat");
}

TEST(MimeDecoder, InvalidUUCharacterInPlainMessageFallsBack) {
    const std::string input = Crlf({"Subject: uu", "", "text", "begin 644 a.txt", "#0V%~", "end"});
    auto m = Load(input);
    ExpectFallback(*m, "Error decoding the attachment", input);
    // One attachment means that the original is the sole one: the file whose line failed is
    // discarded, not kept with the bytes decoded so far.
    EXPECT_EQ(m->Attachments().Count(), 1);
}

// A final line holding a lone dot is removed as the terminator, but ".." is not shortened to ".".
// Whoever hands in text with doubled dots gets them back doubled.
TEST(MimeDecoder, BodyTerminatorIsStrippedButDoubledDotStays) {
    auto m = Load(Mime({}, {"..", "."}));
    EXPECT_EQ(BodyOf(*m), std::vector<std::string>{".."});
}

TEST(MimeDecoder, LoadFromStreamAddsToTheMessageAndLoadFromFileClears) {
    const std::string text = Mime({"Content-Type: application/pdf"}, {"x"});
    TmsMessage m;
    TMemoryStream first(text);
    m.LoadFromStream(first);
    TMemoryStream second(text);
    second.SetPosition(3); // the decoder reads from the start whatever the position
    m.LoadFromStream(second);
    EXPECT_EQ(NamesOf(m), (std::vector<std::string>{"att.0", "att.1"}));
    // Every load added the one To address again, so recipients accumulate just as attachments do,
    // and the second unnamed attachment got the next number.
    EXPECT_EQ(m.Recipients().Count(), 2);

    const auto dir = std::filesystem::temp_directory_path() / "msdecoder_test";
    std::filesystem::create_directories(dir);
    TMemoryStream(text).SaveToFile((dir / "m.eml").string());
    m.LoadFromFile((dir / "m.eml").string());
    // Numbering starts at 0 again and one recipient is left, which shows that the earlier contents
    // were cleared before the file was read.
    EXPECT_EQ(NamesOf(m), std::vector<std::string>{"att.0"});
    EXPECT_EQ(m.Recipients().Count(), 1);
    std::filesystem::remove_all(dir);
}

// The header announces "b" but the text holds just "--x". The whole multipart is searched in vain,
// and the skipped lines are not copied to the body, which consists of the three report lines.
TEST(MimeDecoder, MissingFirstBoundaryFallsBackToTheOriginal) {
    const std::string input = Mime({"Content-Type: multipart/mixed; boundary=b"}, {"--x", "text"});
    auto m = Load(input);
    EXPECT_EQ(BodyOf(*m), (std::vector<std::string>{FallbackLines[0], "Cannot find boundary",
                                                    FallbackLines[1]}));
    EXPECT_EQ(m->Attachments().Count(), 1);
    ExpectFallback(*m, "Cannot find boundary", input);
}

TEST(MimeDecoder, BoundaryWithTrailingBlankAfterTheFirstPartIsNoMatch) {
    const std::string input =
        Mime({"Content-Type: multipart/mixed; boundary=b"},
             {"--b", "", "text", "--b ", "Content-Type: text/plain; name=a", "", "x"});
    auto m = Load(input);
    ExpectFallback(*m, "Cannot find boundary", input);
    // The line with the trailing blank was taken as text of the first part, so it stands in the
    // body after "text". From there the search ran to the end of the input without a match.
    EXPECT_EQ(BodyOf(*m)[1], "--b ");
}

// While an attachment is read, a line that merely begins with "--b" ends it. "--b-extra" thus
// closes a.txt and also opens the next part, c.txt. The first part follows a stricter rule: there
// "--b" with a blank after it is no match.
TEST(MimeDecoder, BoundaryPrefixEndsAnAttachmentPart) {
    auto m =
        Load(Mime({"Content-Type: multipart/mixed; boundary=b"},
                  {"--b", "", "text", "--b", "Content-Type: text/plain; name=a.txt", "", "data",
                   "--b-extra", "Content-Type: text/plain; name=c.txt", "", "c", "--b--"}));
    EXPECT_EQ(BodyOf(*m), std::vector<std::string>{"text"});
    ASSERT_EQ(NamesOf(*m), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(DataOf(*m, 0), "data\r\n");
    EXPECT_EQ(DataOf(*m, 1), "c\r\n");
}

// Both lengths would be harmed by a 255-character limit: 300 would be cut, and 254 would lose half
// of its CR LF. The attachment must hold both lines complete with their breaks.
TEST(MimeDecoder, SevenBitAttachmentKeepsLongLinesWhole) {
    const std::string line300(300, 'q');
    const std::string line254(254, 'r');
    auto m = Load(Mime({"Content-Type: multipart/mixed; boundary=b"},
                       {"--b", "", "body", "--b", "Content-Type: text/plain; name=long.txt", "",
                        line300, line254, "--b--"}));
    ASSERT_EQ(m->Attachments().Count(), 1);
    EXPECT_EQ(DataOf(*m, 0), line300 + "\r\n" + line254 + "\r\n");
}

namespace {

// Base64 of Data as one line, however long.
std::string Base64Line(const std::string& data) {
    std::string line, piece;
    // 57 is a multiple of 3, so a full piece encodes to 76 characters without pads and the pieces
    // can be joined; just the last one may end in "=". It also stays under the 189 bytes whose
    // encoding fits Base64Encode's default limit of 255 characters.
    for (std::size_t i = 0; i < data.size(); i += 57) {
        Base64Encode(data.substr(i, 57), piece);
        line += piece;
    }
    return line;
}

// Gives the same bytes on every run, so a failure can be repeated. The i / 7 term shifts the
// pattern, which would otherwise recur after 256 bytes.
std::string SomeBytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>((i * 131 + i / 7) % 256);
    return s;
}

} // namespace

// Base64 and quoted-printable data lines are decoded whole, however long, in every place the
// reader decodes them; a line that begins with the boundary line still ends the part.
TEST(MimeDecoder, LongDataLinesAreDecodedWhole) {
    const std::string bytes = SomeBytes(3001); // 4,004 characters, ending in "=="
    const std::string b64 = Base64Line(bytes);
    // 3,001 bytes are 1,000 groups of three and one byte over, so 1,001 groups of four characters.
    // If the helper broke this, the cases below would no longer test one long padded line.
    ASSERT_EQ(b64.size(), 4004u);
    std::string text;
    std::vector<std::string> textLines;
    // Every line put into the text ends in CR LF, so splitting the decoded text must give back
    // exactly textLines, with no empty line at the end.
    for (int i = 0; text.size() < 3000; ++i) {
        textLines.push_back("line " + std::to_string(i));
        text += textLines.back() + "\r\n";
    }
    const std::string b64Text = Base64Line(text);
    std::string qp, qpDecoded;
    // Seven encoded characters give five decoded ones, so the line has 700 characters and decodes
    // to 500. It ends in a space, which must survive.
    for (int i = 0; i < 100; ++i) {
        qp += "caf=E9 ";
        qpDecoded += "caf\xE9 ";
    }
    ASSERT_GT(qp.size(), 255u);
    const std::vector<std::string> mixed = {"Content-Type: multipart/mixed; boundary=b"};

    // Expected data differs by encoding: a Base64 attachment holds just its decoded bytes, while a
    // quoted-printable one also gets the CR LF of its line. Body lines are listed without breaks.
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> body;
        std::vector<std::string> data; // of the attachments
    } cases[] = {
        {"single-part Base64 attachment",
         Mime({"Content-Type: application/octet-stream; name=a.bin",
               "Content-Transfer-Encoding: base64"},
              {b64}),
         {},
         {bytes}},
        {"Base64 attachment part",
         Mime(mixed,
              {"--b", "", "body", "--b", "Content-Type: application/octet-stream; name=a.bin",
               "Content-Transfer-Encoding: base64", "", b64, "--b--"}),
         {"body"},
         {bytes}},
        {"Base64 part ended by a long line beginning with the boundary line",
         Mime(mixed,
              {"--b", "", "body", "--b", "Content-Type: application/octet-stream; name=a.bin",
               "Content-Transfer-Encoding: base64", "", b64, "--b" + std::string(300, 'x'),
               "Content-Type: text/plain; name=c.txt", "", "c", "--b--"}),
         {"body"},
         {bytes, "c\r\n"}},
        {"Base64 text body",
         Mime({"Content-Type: text/plain", "Content-Transfer-Encoding: base64"}, {b64Text}),
         textLines,
         {}},
        {"ISO-2022-JP Base64 first part",
         Mime(mixed, {"--b", "Content-Type: text/plain; charset=iso-2022-jp",
                      "Content-Transfer-Encoding: base64", "", b64Text, "--b--"}),
         textLines,
         {}},
        {"quoted-printable text body",
         Mime({"Content-Transfer-Encoding: quoted-printable"}, {qp}),
         {qpDecoded},
         {}},
        {"quoted-printable first part",
         Mime(mixed, {"--b", "Content-Transfer-Encoding: quoted-printable", "", qp, "--b--"}),
         {qpDecoded},
         {}},
        {"single-part quoted-printable attachment",
         Mime({"Content-Type: text/plain; name=q.txt",
               "Content-Transfer-Encoding: quoted-printable"},
              {qp}),
         {},
         {qpDecoded + "\r\n"}},
        {"quoted-printable attachment part",
         Mime(mixed, {"--b", "", "body", "--b", "Content-Type: text/plain; name=q.txt",
                      "Content-Transfer-Encoding: quoted-printable", "", qp, "--b--"}),
         {"body"},
         {qpDecoded + "\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = Load(c.input);
        // The body is compared in the attachment cases too, where it must be empty or hold just
        // the first part, so data that strays into it is noticed.
        EXPECT_EQ(BodyOf(*m), c.body);
        std::vector<std::string> data;
        for (int i = 0; i < m->Attachments().Count(); ++i)
            data.push_back(DataOf(*m, i));
        EXPECT_EQ(data, c.data);
    }
}

// The boundary follows the part's blank line at once, yet the body has one empty line and is not
// empty. A message without any body text, in contrast, leaves Body() empty.
TEST(MimeDecoder, EmptyFirstPartGivesOneEmptyBodyLine) {
    auto m = Load(Mime({"Content-Type: multipart/mixed; boundary=b"},
                       {"--b", "Content-Type: text/plain", "", "--b",
                        "Content-Type: text/plain; name=a", "", "x", "--b--"}));
    EXPECT_EQ(BodyOf(*m), std::vector<std::string>{""});
    EXPECT_EQ(NamesOf(*m), std::vector<std::string>{"a"});
}

// A quoted-printable first part is split into body lines as one decoded text, as a single-part
// text is; when a paragraph does not fit, the error reaches the caller and the body holds the
// part's lines as received, also those read before the decoding went wrong.
TEST(MimeDecoder, QuotedPrintableFirstPartIsOneTextOrKeptAsReceived) {
    const std::vector<std::string> head = {"--b", "Content-Transfer-Encoding: quoted-printable",
                                           ""};
    // Closes the given lines with a boundary and adds a.txt as a second part, so a test can also
    // see whether reading went on properly after the first part.
    auto with = [&](std::vector<std::string> lines) {
        std::vector<std::string> rest = head;
        rest.insert(rest.end(), lines.begin(), lines.end());
        rest.insert(rest.end(), {"--b", "Content-Type: text/plain; name=a.txt", "", "a", "--b--"});
        return Mime({"Content-Type: multipart/mixed; boundary=b"}, rest);
    };
    auto m = Load(with({"x=0D=", "=0Ay", "caf=E9", ""}));
    // The soft break joins "x" CR and LF "y" into one line break, although the two came from
    // different lines. The empty line before the boundary belongs to the part and is kept.
    EXPECT_EQ(BodyOf(*m), (std::vector<std::string>{"x", "y", "caf\xE9", ""}));
    EXPECT_EQ(m->CharSet(), csISO8859);
    EXPECT_EQ(NamesOf(*m), std::vector<std::string>{"a.txt"});

    // More than one reader chunk, so lines of both kinds are kept.
    std::vector<std::string> lines = {"first=E9"};
    // With "=" and CR LF a line takes 203 bytes, so these alone come to 26,390 bytes of input and
    // a paragraph of 26,000 decoded bytes.
    for (int i = 0; i < 130; ++i)
        lines.push_back(std::string(200, 'x') + "=");
    lines.push_back("last");
    TmsMessage failed;
    TMemoryStream input(with(lines));
    try {
        failed.LoadFromStream(input);
        FAIL() << "no exception";
    } catch (const EMessageParserError&) {
        FAIL() << "became a parser error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Paragraph is too large");
    }
    // "first=E9" must come back in its encoded form, though it stood in a complete paragraph
    // before the one that failed. The body thus never mixes decoded and received lines.
    EXPECT_EQ(BodyOf(failed), lines);
}

// A part's own content type stands whatever its file name says; only a part without one takes
// the type its name suggests.
TEST(MimeDecoder, AttachmentTypeFromThePartBeforeTheName) {
    // The three parts cover a type that disagrees with the name, an empty type with a name, and a
    // type beside a name given in Content-Disposition. Just the second takes application/pdf from
    // its name; t.pdf stays text/plain.
    auto m =
        Load(Mime({"Content-Type: multipart/mixed; boundary=b"},
                  {"--b", "", "body", "--b", "Content-Type: application/x-own; name=r.pdf", "", "x",
                   "--b", "Content-Type: ; name=s.pdf", "", "y", "--b", "Content-Type: text/plain",
                   "Content-Disposition: attachment; filename=t.pdf", "", "z", "--b--"}));
    ASSERT_EQ(NamesOf(*m), (std::vector<std::string>{"r.pdf", "s.pdf", "t.pdf"}));
    EXPECT_EQ(m->Attachments()[0].ContentType().str(), "application/x-own");
    EXPECT_EQ(m->Attachments()[1].ContentType().str(), "application/pdf");
    EXPECT_EQ(m->Attachments()[2].ContentType().str(), "text/plain");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m->Attachments()[i].TransferEncoding(), te7Bit) << i;

    // The same rule holds for a message that is itself the attachment. "eA==" carries one byte,
    // 0x78, which is "x".
    auto single = Load(
        Mime({"Content-Type: application/x-own; name=r.pdf", "Content-Transfer-Encoding: base64"},
             {"eA=="}));
    ASSERT_EQ(NamesOf(*single), std::vector<std::string>{"r.pdf"});
    EXPECT_EQ(single->Attachments()[0].ContentType().str(), "application/x-own");
    EXPECT_EQ(single->Attachments()[0].TransferEncoding(), teBase64);
    EXPECT_EQ(DataOf(*single, 0), "x");
}

// The stored type is that of the part the body came from, not the multipart type of the message.
// Text after the closing boundary goes nowhere.
TEST(MimeDecoder, OnlyATextPartSetsTheContentTypeOfThatPart) {
    auto m = Load(Mime({"Content-Type: multipart/mixed; boundary=b"},
                       {"--b", "Content-Type: text/enriched", "", "rich", "--b--", "dropped"}));
    EXPECT_EQ(BodyOf(*m), std::vector<std::string>{"rich"});
    EXPECT_EQ(m->StoredContentType().str(), "text/enriched");
    EXPECT_EQ(m->Attachments().Count(), 0);
}

// The disposition outranks both the text type and the first position, which would otherwise make
// the part the body. The data is then kept as in other attachments, with its CR LF, and "iVBO"
// decodes to the three bytes 0x89, 'P' and 'N'.
TEST(MimeDecoder, FirstPartMarkedAsAttachmentIsTheFirstAttachment) {
    auto m = Load(Mime({"Content-Type: multipart/mixed; boundary=b"},
                       {"--b", "Content-Type: text/plain",
                        "Content-Disposition: attachment; filename=\"first.txt\"", "", "one", "--b",
                        "Content-Type: image/png; name=p.png", "Content-Transfer-Encoding: base64",
                        "", "iVBO", "--b--"}));
    EXPECT_TRUE(m->Body().Empty());
    EXPECT_EQ(NamesOf(*m), (std::vector<std::string>{"first.txt", "p.png"}));
    EXPECT_EQ(DataOf(*m, 0), "one\r\n");
    EXPECT_EQ(DataOf(*m, 1), "\x89PN");
}

// The first alternative becomes the body and the second is kept as an attachment named "_alt." and
// its index. The outer end after the inner one finishes the message, so the part placed behind it
// must not show up.
TEST(MimeDecoder, NestedAlternativeAsLastPartEndsTheMessage) {
    auto m = Load(Mime({"Content-Type: multipart/mixed; boundary=o"},
                       {"--o", "Content-Type: multipart/alternative; boundary=i", "", "--i",
                        "Content-Type: text/plain", "", "plain", "--i", "Content-Type: text/html",
                        "", "<p>html</p>", "--i--", "--o--",
                        "Content-Type: text/plain; name=never.txt", "", "x"}));
    EXPECT_EQ(BodyOf(*m), std::vector<std::string>{"plain"});
    EXPECT_EQ(NamesOf(*m), std::vector<std::string>{"_alt.0"});
}

// A nested alternative holding a single alternative closes right after its only part; the outer
// parts after it are still read, and only an outer end makes it the last part.
TEST(MimeDecoder, NestedAlternativeWithOneAlternative) {
    const std::vector<std::string> nested = {"--o",
                                             "Content-Type: multipart/alternative; boundary=i",
                                             "",
                                             "--i",
                                             "Content-Type: text/html",
                                             "",
                                             "<p>only</p>",
                                             "--i--"};
    auto with = [&](const std::vector<std::string>& tail) {
        std::vector<std::string> rest = nested;
        rest.insert(rest.end(), tail.begin(), tail.end());
        return Mime({"Content-Type: multipart/mixed; boundary=o"}, rest);
    };
    {
        // "inner epilogue" stands between the inner end and the next outer boundary and must be
        // skipped. The unnamed PDF is att.1 because kept.txt already has index 0.
        auto m = Load(with({"inner epilogue", "--o", "Content-Type: text/plain; name=kept.txt", "",
                            "x", "--o", "Content-Type: application/pdf", "", "pdf", "--o--"}));
        EXPECT_EQ(BodyOf(*m), std::vector<std::string>{"<p>only</p>"});
        EXPECT_EQ(NamesOf(*m), (std::vector<std::string>{"kept.txt", "att.1"}));
        EXPECT_EQ(DataOf(*m, 0), "x\r\n");
        EXPECT_EQ(DataOf(*m, 1), "pdf\r\n");
        // With outer parts following, the stored type is text/plain although the body came from
        // the HTML part; in the cases below, where the nested part is the last, it is text/html.
        // ContentType() still reports the outer type.
        EXPECT_EQ(m->StoredContentType().str(), "text/plain");
        EXPECT_EQ(m->ContentType(), "multipart/mixed");
    }
    // The first tail has an outer end with another part behind it that must be ignored. The second
    // is empty, so the input stops right after the inner end; that is accepted without a fallback
    // report.
    for (const auto& tail : {std::vector<std::string>{"--o--", "--o", "", "after the end"},
                             std::vector<std::string>{}}) {
        SCOPED_TRACE(tail.empty() ? "input ends" : "outer end follows");
        auto m = Load(with(tail));
        EXPECT_EQ(BodyOf(*m), std::vector<std::string>{"<p>only</p>"});
        EXPECT_EQ(m->StoredContentType().str(), "text/html");
        EXPECT_EQ(m->Attachments().Count(), 0);
    }
}

// The number runs on over both kinds of generated names, as it is the attachment's index, while
// the prefix returns to "att." once the nested part is closed.
TEST(MimeDecoder, AfterNestedAlternativeUnnamedPartsAreAttAgain) {
    auto m = Load(
        Mime({"Content-Type: multipart/mixed; boundary=o"},
             {"--o", "Content-Type: multipart/alternative; boundary=i", "", "--i",
              "Content-Type: text/plain", "", "plain", "--i", "Content-Type: text/html", "",
              "<p>html</p>", "--i--", "--o", "Content-Type: application/pdf", "", "pdf", "--o--"}));
    EXPECT_EQ(NamesOf(*m), (std::vector<std::string>{"_alt.0", "att.1"}));
    EXPECT_FALSE(m->Body().Empty());
}

// "R0lG" is a valid group and gives "GIF", so some data exists when '*' is met. The part is
// dropped all the same, and its name must not be in the list; the good one before it and the body
// text stay.
TEST(MimeDecoder, AttachmentDecodingErrorDiscardsThePartAndKeepsEarlierOnes) {
    const std::string input =
        Mime({"Content-Type: multipart/mixed; boundary=b"},
             {"--b", "", "body", "--b", "Content-Type: text/plain; name=good.txt", "", "good",
              "--b", "Content-Type: image/gif; name=bad.gif", "Content-Transfer-Encoding: base64",
              "", "R0lG*", "--b--"});
    auto m = Load(input);
    EXPECT_EQ(NamesOf(*m), (std::vector<std::string>{"good.txt", "original.eml"}));
    ExpectFallback(*m, "Error decoding the attachment", input);
    EXPECT_EQ(BodyOf(*m)[0], "body");
}

// The same overflow that throws "Paragraph is too large" from a text body is replaced here by the
// general attachment error, and the load succeeds with the original attached.
TEST(MimeDecoder, QuotedPrintableAttachmentTooLargeFallsBack) {
    std::vector<std::string> rest = {"--b",
                                     "",
                                     "body",
                                     "--b",
                                     "Content-Type: text/plain; name=q.txt",
                                     "Content-Transfer-Encoding: quoted-printable",
                                     ""};
    for (int i = 0; i < 130; ++i)
        rest.push_back(std::string(200, 'y') + "=");
    rest.push_back("--b--");
    const std::string input = Mime({"Content-Type: multipart/mixed; boundary=b"}, rest);
    auto m = Load(input);
    ExpectFallback(*m, "Error decoding the attachment", input);
}

// The inner boundary is closed, but no outer one follows. The HTML alternative was complete by
// then, so it stays as "_alt.0" in front of the original, unlike a part whose decoding failed.
TEST(MimeDecoder, UnclosedNestedAlternativeKeepsItsLastAttachment) {
    const std::string input =
        Mime({"Content-Type: multipart/mixed; boundary=o"},
             {"--o", "Content-Type: multipart/alternative; boundary=i", "", "--i", "", "plain",
              "--i", "Content-Type: text/html", "", "h", "--i--", "no outer line"});
    auto m = Load(input);
    EXPECT_EQ(NamesOf(*m), (std::vector<std::string>{"_alt.0", "original.eml"}));
    ExpectFallback(*m, "Cannot find closing boundary", input);
}

// The reader must give the same message whatever the size of the chunks its line reader takes,
// down to a byte at a time.
TEST(MimeDecoder, ResultDoesNotDependOnTheChunkSize) {
    for (const char* name :
         {"multipart_mixed.eml", "nested_alternative.eml", "plain_uu.eml", "single_qp.eml",
          "missing_boundary.eml", "nested_single_alternative.eml"}) {
        const std::string input =
            ReadFile(std::filesystem::path(POSTWATCH_TEST_DATA) / "mime" / name);
        auto reference = Load(input);
        // Small sizes make line breaks and boundary lines straddle chunks; at size 1 every CR LF
        // pair is split.
        for (std::uint16_t size : {1, 2, 3, 7, 64, 1000}) {
            SCOPED_TRACE(std::string(name) + " in chunks of " + std::to_string(size));
            TmsMessage m;
            TMemoryStream stream(input);
            TmsMessageDecoder decoder(stream);
            decoder.SetMessage(&m);
            // The size is set and the reader reset before DecodeMessage reads anything, so the
            // whole input, headers included, goes through chunks of this size.
            decoder.LineReader().SetBufferSize(size);
            decoder.LineReader().Reset();
            decoder.DecodeMessage();
            EXPECT_EQ(BodyOf(m), BodyOf(*reference));
            EXPECT_EQ(m.Headers(), reference->Headers());
            // Stops the test when the names differ, since the loop below indexes both messages
            // with the count of the first.
            ASSERT_EQ(NamesOf(m), NamesOf(*reference));
            for (int i = 0; i < m.Attachments().Count(); ++i)
                EXPECT_EQ(DataOf(m, i), DataOf(*reference, i));
        }
    }
}

// The text read in place, without a stream, gives the same message.
TEST(MimeDecoder, TextReadInPlaceGivesWhatAStreamGives) {
    // Counts the samples so that a directory without .eml files fails at the end instead of
    // passing with nothing compared.
    int samples = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(POSTWATCH_TEST_DATA) / "mime")) {
        if (entry.path().extension() != ".eml")
            continue;
        ++samples;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string input = ReadFile(entry.path());
        auto reference = Load(input);
        TmsMessage m;
        // The braces are needed: with parentheses this line would declare a function taking a
        // parameter named input. The view owns no text, so input has to outlive the decoder, which
        // its earlier declaration in the same scope ensures.
        TmsMessageDecoder decoder{std::string_view(input)};
        decoder.SetMessage(&m);
        decoder.DecodeMessage();
        EXPECT_EQ(BodyOf(m), BodyOf(*reference));
        EXPECT_EQ(m.Headers(), reference->Headers());
        EXPECT_EQ(m.ContentType(), reference->ContentType());
        EXPECT_EQ(m.CharSet(), reference->CharSet());
        ASSERT_EQ(NamesOf(m), NamesOf(*reference));
        for (int i = 0; i < m.Attachments().Count(); ++i)
            EXPECT_EQ(DataOf(m, i), DataOf(*reference, i));
    }
    EXPECT_GT(samples, 0);
}

// An article is loaded by the same call as a mail message and has news fields of its own. The
// display name has an unquoted dot, which must not cut "J. Smith" short, and Message-ID keeps its
// angle brackets.
TEST(MimeDecoder, ArticleTakesItsNewsHeaders) {
    TmsArticle a;
    TMemoryStream input(
        Crlf({"Path: a!b", "From: J. Smith <js@example.org>", "Newsgroups: alt.test",
              "Message-ID: <1@x>", "Subject: s", "", "text"}));
    a.LoadFromStream(input);
    EXPECT_EQ(a.NewsGroups(), "alt.test");
    EXPECT_EQ(a.Path(), "a!b");
    EXPECT_EQ(a.MessageID(), "<1@x>");
    EXPECT_EQ(a.Sender().Name().str(), "J. Smith");
    EXPECT_EQ(BodyOf(a), std::vector<std::string>{"text"});
}
