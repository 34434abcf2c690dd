/*
 * Pins down the exact lines the message encoder writes and checks that the reader gets the same
 * content back. Most tests build a message with NewMessage and AddAtt, write it with Save, and
 * compare its lines after LinesOf or Normalized has removed what varies between runs. Reload sends
 * a written text through the reader for the round trips. A table of hostile values then goes
 * through the message properties, and each result is compared with the same message holding a
 * harmless value, first by the library's reader and then by a Python parser. Saving can change the
 * message itself, so several tests inspect it afterwards.
 */
#include "message/msencoder.h"

#include "core/msexcept.h"
#include "core/msstream.h"
#include "core/msstrutils.h"
#include "message/msmsg.h"
#include "message/msmsgcls.h"
#include "message/msuucode.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace ms;

namespace {

// Saving isn't free of side effects: it can double body dots, drop header lines and change an
// attachment's encoding in m.
std::string Save(TmsCustomMessage& m) {
    TMemoryStream out;
    m.SaveToStream(out);
    return out.Data();
}

// The lines of a written text; every line must end with CR LF.
std::vector<std::string> RawLinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "a line without CR LF at the end";
        // The break is needed: npos + 2 wraps round to 1, so the loop would search again from
        // there and never end.
        if (end == std::string::npos)
            break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// A Date or Message-ID line in the form the writer makes them.
const std::regex MadeDate("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}");
// The domain may hold just letters, digits, dots and hyphens. A generated line with anything else
// in it would stay in the lines and fail the layout tests.
const std::regex MadeMessageId("Message-ID: <[0-9a-f]+\\.[0-9a-f]{20}@[A-Za-z0-9.-]+>");

// The lines of a written text without the Date and Message-ID lines the writer adds to the header
// block (one of each at most); every line must end with CR LF.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines = RawLinesOf(text);
    bool date = false;
    bool id = false;
    // Stops at the empty line, so a body line of the same form is kept. There is no step in the
    // loop header, because erase already returns the next line.
    for (auto it = lines.begin(); it != lines.end() && !it->empty();) {
        // The flags allow one removal of each kind. A second Date or Message-ID line stays in the
        // result, so a writer that doubles them is noticed.
        if (!date && std::regex_match(*it, MadeDate)) {
            date = true;
            it = lines.erase(it);
        } else if (!id && std::regex_match(*it, MadeMessageId)) {
            id = true;
            it = lines.erase(it);
        } else {
            ++it;
        }
    }
    return lines;
}

// The written lines with each random boundary replaced by B1, B2, ... in order of appearance.
std::vector<std::string> Normalized(const std::string& text) {
    std::vector<std::string> boundaries;
    // A boundary is eight digits from 0 to 8. One in another form wouldn't be replaced, and the
    // layout comparison would fail.
    std::regex re("boundary=\"([0-8]{8})\"");
    // The header that announces a nested multipart comes after the outer one, so the outer
    // boundary becomes B1 and the nested one B2.
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        boundaries.push_back((*it)[1]);
    std::vector<std::string> lines = LinesOf(text);
    for (auto& line : lines)
        for (std::size_t i = 0; i < boundaries.size(); ++i) {
            std::string tag("B");
            tag += std::to_string(i + 1);
            // Replaces repeatedly until the boundary is gone from the line. This ends because a
            // tag such as "B1" can't contain eight digits.
            for (std::size_t p; (p = line.find(boundaries[i])) != std::string::npos;)
                line.replace(p, boundaries[i].size(), tag);
        }
    return lines;
}

// The fixed sender, recipient and subject match StdHeaders, so a change here has to be made there
// too.
std::unique_ptr<TmsMessage> NewMessage(const std::vector<std::string>& body = {}) {
    auto m = std::make_unique<TmsMessage>();
    m->Sender().SetName("Ann Lee");
    m->Sender().SetAddress("ann@example.org");
    m->Recipients().Add(std::make_unique<TmsMailAddress>("Bob", "bob@example.org"));
    m->SetSubject("Hi");
    m->SetBody(TStringList(body));
    return m;
}

TmsAttItem& AddAtt(TmsCustomMessage& m, const std::string& name, const std::string& type,
                   TmsTransferEncoding te, const std::string& data) {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName(name);
    item->SetContentType(type);
    item->SetTransferEncoding(te);
    item->Stream().WriteString(data);
    // The reference is taken before the move, since item is null afterwards. Moving the pointer
    // leaves the object where it is, so the reference is good for as long as the message keeps the
    // attachment.
    TmsAttItem& ref = *item;
    m.Attachments().Add(std::move(item));
    return ref;
}

// A new message reads the text, so nothing can be left over from the one that was written.
std::unique_ptr<TmsMessage> Reload(const std::string& text) {
    auto m = std::make_unique<TmsMessage>();
    TMemoryStream in(text);
    m->LoadFromStream(in);
    return m;
}

// The first four lines NewMessage leads to, in written order. The blanks after "From:" and "To:"
// are part of the expected layout.
const std::vector<std::string> StdHeaders = {"From:     Ann Lee <ann@example.org>",
                                             "To:       Bob <bob@example.org>", "Subject: Hi",
                                             "Mime-Version: 1.0"};

// Takes head by value, so StdHeaders itself isn't extended.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

} // namespace

// With no attachment the body follows the headers directly, without a boundary, and empty body
// lines are kept.
TEST(MimeEncoder, PlainTextLayout) {
    auto m = NewMessage({"Hello", "", "World"});
    EXPECT_EQ(LinesOf(Save(*m)),
              With(StdHeaders, {"Content-Type: text/plain; charset=\"us-ascii\"",
                                "Content-Transfer-Encoding: 7bit", "", "Hello", "", "World"}));
}

TEST(MimeEncoder, BodyDotIsDoubledInTheMessageToo) {
    auto m = NewMessage({".", "..", "x"});
    const auto lines = LinesOf(Save(*m));
    // The line ".." is left alone, so "." and ".." look the same in the output.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"..", "..", "x"}));
    // The doubling is done in the message's own body. Since ".." isn't changed again, a second
    // save writes the same lines.
    EXPECT_EQ(m->Body().Lines(), (std::vector<std::string>{"..", "..", "x"}));
}

TEST(MimeEncoder, LongLineOrIso8859MakesTheBodyQuotedPrintable) {
    // One character more than the 255 that still go out as 7-bit.
    auto longLine = NewMessage({std::string(256, 'a')});
    const auto lines = LinesOf(Save(*longLine));
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Content-Type: text/plain; charset=\"us-ascii\""),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Transfer-Encoding: quoted-printable"),
              lines.end());
    // 256 characters make three pieces of 65, each closed by a soft break "=", and a last piece of
    // 61. Counted from the end, the first piece is the fourth line.
    EXPECT_EQ(lines[lines.size() - 4], std::string(65, 'a') + "=");
    EXPECT_EQ(lines.back(), std::string(256 - 3 * 65, 'a'));

    // Here the charset is what changes the encoding, as the line is short: byte E9 is written as
    // "=E9".
    auto latin = NewMessage({"caf\xE9"});
    latin->SetCharSet(csISO8859);
    EXPECT_EQ(LinesOf(Save(*latin)),
              With(StdHeaders, {"Content-Type: text/plain; charset=\"iso-8859-1\"",
                                "Content-Transfer-Encoding: quoted-printable", "", "caf=E9"}));
}

// The quoted-printable body is the encoding of the body text: a line that holds a line break of
// its own is more than one paragraph, and a paragraph that does not fit fails before any of the
// text is written.
TEST(MimeEncoder, QuotedPrintableBodyIsTheEncodingOfTheText) {
    // A lone CR and a run of LFs inside body lines both divide paragraphs. "c\n\nd" comes out as
    // "c" and "d" with nothing between them; the one empty line is the empty body entry.
    auto m = NewMessage({"a\rb", "c\n\nd", "", "caf\xE9"});
    m->SetCharSet(csISO8859);
    const auto lines = LinesOf(Save(*m));
    EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
              (std::vector<std::string>{"a", "b", "c", "d", "", "caf=E9"}));

    // The good line "ok" comes first, so a writer that worked line by line would already have
    // written it when the long one fails.
    m = NewMessage({"ok", std::string(24576, 'x')});
    m->SetCharSet(csISO8859);
    TMemoryStream out;
    try {
        // The save has to throw. If it returns, the next line records the failure, so a missing
        // error can't pass unnoticed.
        m->SaveToStream(out);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Paragraph is too large");
    }
    const std::string head = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    // Guards the subtraction below: with a shorter output it would wrap round and substr would
    // throw.
    ASSERT_GE(out.Data().size(), head.size());
    // The output ends with the empty line after the headers. The header block is therefore already
    // in the stream when the error comes, but nothing of the body is.
    EXPECT_EQ(out.Data().substr(out.Data().size() - head.size()), head);
}

TEST(MimeEncoder, HeaderLines) {
    auto m = NewMessage({"x"});
    // Names with a dot or a comma are put in quotes; the CC name below already has its own and
    // gets no second pair.
    m->Sender().SetName("J. Smith");
    m->Recipients().Add(std::make_unique<TmsMailAddress>("Lee, Carl", "carl@example.org"));
    m->CC().Add(std::make_unique<TmsMailAddress>("\"Dr. Who\"", "who@example.org"));
    // None of the expected lines mentions this recipient: by default a BCC entry leaves no trace
    // in the header.
    m->BCC().Add(std::make_unique<TmsMailAddress>("Hidden", "h@example.org"));
    // The receipt goes to the sender's address, written without the name.
    m->SetReturnReceipt(true);
    m->SetPriority(ptHigh);
    // The writer makes its own Subject and To lines, so these stored ones are dropped, whatever
    // their letter case, while X-Custom stays.
    m->Headers().Add("Subject: old subject");
    m->Headers().Add("X-Custom: kept");
    m->Headers().Add("to: removed");
    // Starts with a blank, so it belongs to the "to:" line above it and has to go with it. Left
    // alone it would become a continuation of X-Custom.
    m->Headers().Add(" removed continuation");
    const auto lines = LinesOf(Save(*m));
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9),
              (std::vector<std::string>{
                  "From:     \"J. Smith\" <ann@example.org>", "To:       Bob <bob@example.org>,",
                  "          \"Lee, Carl\" <carl@example.org>",
                  "CC:       \"Dr. Who\" <who@example.org>", "Return-Receipt-To: <ann@example.org>",
                  "X-Priority: 1", "X-Custom: kept", "Subject: Hi", "Mime-Version: 1.0"}));
    // The dropped lines are gone from the message's own header list too, so saving prunes it for
    // good.
    EXPECT_EQ(m->Headers().Lines(), std::vector<std::string>{"X-Custom: kept"});

    // Normal priority is expressed by the absence of the header; high gives 1 and low gives 5.
    auto normal = NewMessage({"x"});
    for (const auto& line : LinesOf(Save(*normal)))
        EXPECT_FALSE(line.starts_with("X-Priority")) << line;
    auto low = NewMessage({"x"});
    low->SetPriority(ptLow);
    const auto lowLines = LinesOf(Save(*low));
    EXPECT_NE(std::find(lowLines.begin(), lowLines.end(), "X-Priority: 5"), lowLines.end());
}

TEST(MimeEncoder, Iso2022JpNamesAndSubjectBecomeEncodedWords) {
    auto m = NewMessage({"x"});
    m->SetCharSet(csISO2022jp);
    // Eight bytes: the escape into the Japanese set, one two-byte character and the escape back to
    // ASCII. All eight are encoded, which makes the twelve Base64 characters below.
    m->Sender().SetName("\x1B$B$3\x1B(B");
    m->SetSubject("\x1B$B$3\x1B(B");
    const auto lines = LinesOf(Save(*m));
    EXPECT_EQ(lines[0], "From:     =?ISO-2022-JP?B?GyRCJDMbKEI=?= <ann@example.org>");
    EXPECT_EQ(lines[2], "Subject: =?ISO-2022-JP?B?GyRCJDMbKEI=?=");
    // The charset is spelled in upper case inside the encoded words and in lower case here.
    EXPECT_EQ(lines[4], "Content-Type: text/plain; charset=\"iso-2022-jp\"");
}

TEST(MimeEncoder, ArticleHeaders) {
    TmsArticle a;
    a.Sender().SetName("J. Smith");
    a.Sender().SetAddress("js@example.org");
    a.SetNewsGroups("alt.test");
    a.SetSubject("News");
    a.Headers().Add("Newsgroups: other.group");
    a.Body().Add("text");
    // An article differs from a message in several ways: the name with a dot isn't quoted,
    // "Subject:" is followed by two blanks, and the caller's own Newsgroups line is kept beside
    // the one from the property.
    EXPECT_EQ(
        LinesOf(Save(a)),
        (std::vector<std::string>{"From:     J. Smith <js@example.org>", "Newsgroups: alt.test",
                                  "Newsgroups: other.group", "Subject:  News", "Mime-Version: 1.0",
                                  "Content-Type: text/plain; charset=\"us-ascii\"",
                                  "Content-Transfer-Encoding: 7bit", "", "text"}));
}

TEST(MimeEncoder, MixedLayoutWithTwoFiles) {
    auto m = NewMessage({"Body"});
    // The directory part of the file name must not appear in the output, and the lone dot in the
    // data has to be doubled.
    AddAtt(*m, "C:\\docs\\a.txt", "text/plain", te7Bit, "line\r\n.\r\nend\r\n");
    // 57 bytes fill one line; the block after it is empty and gives an empty line.
    AddAtt(*m, "b.bin", "application/octet-stream", teBase64, std::string(57, 'z'));
    std::string b64Line;
    // Three "z" bytes encode to "enp6", so 57 bytes give 19 groups, a full line of 76 characters.
    for (int i = 0; i < 19; ++i)
        b64Line += "enp6";
    // The body declares "7bit" while the attachment says "7 bit", and the test holds both
    // spellings fixed. Data that ends in a line break, like a.txt, leaves one more empty line
    // before the boundary.
    EXPECT_EQ(Normalized(Save(*m)),
              With(StdHeaders, {"Content-Type: multipart/mixed; boundary=\"B1\"",
                                "",
                                "This is a multipart message in MIME format",
                                "",
                                "--B1",
                                "Content-Type: text/plain; charset=\"us-ascii\"",
                                "Content-Transfer-Encoding: 7bit",
                                "",
                                "Body",
                                "",
                                "--B1",
                                "Content-Type: text/plain; name=\"a.txt\"",
                                "Content-Transfer-Encoding: 7 bit",
                                "Content-Disposition: attachment; filename=\"a.txt\"",
                                "",
                                "line",
                                "..",
                                "end",
                                "",
                                "",
                                "--B1",
                                "Content-Type: application/octet-stream; name=\"b.bin\"",
                                "Content-Transfer-Encoding: Base64",
                                "Content-Disposition: attachment; filename=\"b.bin\"",
                                "",
                                b64Line,
                                "",
                                "",
                                "--B1--"}));
}

TEST(MimeEncoder, Base64AndUUBlockEdges) {
    auto empty = NewMessage();
    AddAtt(*empty, "e.bin", "application/octet-stream", teBase64, "");
    // The last two lines are the one that ends the headers and the one an empty block of data
    // produces.
    const auto lines = LinesOf(Save(*empty));
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - 4, lines.end()),
        (std::vector<std::string>{"Content-Transfer-Encoding: Base64",
                                  "Content-Disposition: attachment; filename=\"e.bin\"", "", ""}));

    // In UU mode the output has no MIME headers; the files follow the text, each between "begin"
    // and "end".
    auto uu = NewMessage({"text"});
    uu->SetEncoding(meUU);
    AddAtt(*uu, "dir/zero.bin", "application/octet-stream", teBase64, "");
    AddAtt(*uu, "cat.txt", "text/plain", teBase64, "Cat");
    // A data line starts with its length as a character, 32 plus the count: three bytes give "#",
    // and "Cat" becomes "0V%T". Zero is written as a backquote, and a data line also ends in one,
    // so the empty file has "``" before the closing "`".
    EXPECT_EQ(LinesOf(Save(*uu)),
              (std::vector<std::string>{"From:     Ann Lee <ann@example.org>",
                                        "To:       Bob <bob@example.org>", "Subject: Hi", "",
                                        "text", "", "begin 600 zero.bin", "``", "`", "end", "",
                                        "begin 600 cat.txt", "#0V%T`", "`", "end"}));
}

namespace {

// What a POP3 or SMTP transport does to the text: a line beginning with "." loses that ".".
std::string Unstuffed(const std::string& text) {
    // Removes one dot from any line that starts with one, so ".." becomes "." again. The generated
    // Date and Message-ID lines are lost on the way, which doesn't matter to the tests that use
    // it.
    std::string out;
    for (const std::string& line : LinesOf(text))
        out += (line.starts_with(".") ? line.substr(1) : line) + "\r\n";
    return out;
}

} // namespace

// A data line "." is a line of the file: 7-bit data is dot-stuffed like a body line, and a
// quoted-printable line "." (a whole line or the last piece of a long one) is escaped.
TEST(MimeEncoder, DataDotLinesAreKept) {
    auto m = NewMessage();
    AddAtt(*m, "a.txt", "text/plain", te7Bit, "a\r\n.\r\nb");
    std::string text = Save(*m);
    auto lines = LinesOf(text);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"", "a", "..", "b"}));
    // The lone dot comes back as a line of the file. The last line gained a CR LF because the
    // writer ends it with one.
    EXPECT_EQ(Reload(Unstuffed(text))->Attachments()[0].Stream().Data(), "a\r\n.\r\nb\r\n");

    // A soft break after 65 characters leaves the dot alone on the next line, where it would look
    // like the end of the message to the transport.
    const std::string longLine = std::string(65, 'q') + ".";
    m = NewMessage();
    AddAtt(*m, "q.txt", "text/plain", teQuotedPrintable, ".\r\n" + longLine + "\r\nb");
    text = Save(*m);
    lines = LinesOf(text);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"=2E", std::string(65, 'q') + "=", "=2E", "b"}));
    // The escaped dots don't start with ".", so removing a dot per line changes nothing, and the
    // text reads the same with and without that step.
    for (const std::string& received : {text, Unstuffed(text)})
        EXPECT_EQ(Reload(received)->Attachments()[0].Stream().Data(),
                  ".\r\n" + longLine + "\r\nb\r\n");

    // The body is handled in two ways: a line that is just a dot is doubled, and a dot left over
    // from a long line is escaped. The doubled one needs the transport's step before reading, so
    // just the unstuffed text is reloaded.
    m = NewMessage({".", longLine});
    m->SetCharSet(csISO8859);
    text = Save(*m);
    lines = LinesOf(text);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"..", std::string(65, 'q') + "=", "=2E"}));
    EXPECT_EQ(Reload(Unstuffed(text))->Body().Lines(), (std::vector<std::string>{".", longLine}));
}

TEST(MimeEncoder, AlternativesWithBody) {
    auto m = NewMessage({"plain"});
    // The "_alt." prefix marks an alternative form of the body, in either letter case as the next
    // line shows. Such a part is written without a name or disposition.
    AddAtt(*m, "_alt.1", "text/html", te7Bit, "<p>html</p>");
    AddAtt(*m, "_ALT.2", "text/enriched", te7Bit, "rich");
    // The content type follows from the attachments; the test never sets it.
    EXPECT_EQ(m->ContentType(), "multipart/alternative");
    EXPECT_EQ(Normalized(Save(*m)),
              With(StdHeaders, {"Content-Type: multipart/alternative; boundary=\"B1\"",
                                "",
                                "This is a multipart message in MIME format",
                                "",
                                "--B1",
                                "Content-Type: text/plain; charset=\"us-ascii\"",
                                "Content-Transfer-Encoding: 7bit",
                                "",
                                "plain",
                                "",
                                "--B1",
                                "Content-Type: text/html",
                                "Content-Transfer-Encoding: 7 bit",
                                "",
                                "<p>html</p>",
                                "",
                                "",
                                "--B1",
                                "Content-Type: text/enriched",
                                "Content-Transfer-Encoding: 7 bit",
                                "",
                                "rich",
                                "",
                                "--B1--"}));
}

TEST(MimeEncoder, NestedAlternativeClosesBeforeTheNextFile) {
    // One alternative and one ordinary file: the body and its alternative form a group of their
    // own inside the mixed message.
    auto m = NewMessage({"plain"});
    AddAtt(*m, "_alt.1", "text/html", te7Bit, "<p>html</p>");
    AddAtt(*m, "report.pdf", "application/pdf", teBase64, "PDF");
    // "--B2--" has to come before the next "--B1", or a reader would count the PDF among the
    // alternatives.
    EXPECT_EQ(Normalized(Save(*m)),
              With(StdHeaders, {"Content-Type: multipart/mixed; boundary=\"B1\"",
                                "",
                                "This is a multipart message in MIME format",
                                "",
                                "--B1",
                                "Content-Type:  multipart/alternative; boundary=\"B2\"",
                                "Content-Transfer-Encoding: 7bit",
                                "",
                                "--B2",
                                "Content-Type: text/plain; charset=\"us-ascii\"",
                                "Content-Transfer-Encoding: 7bit",
                                "",
                                "plain",
                                "",
                                "--B2",
                                "Content-Type: text/html",
                                "Content-Transfer-Encoding: 7 bit",
                                "",
                                "<p>html</p>",
                                "",
                                "--B2--",
                                "",
                                "--B1",
                                "Content-Type: application/pdf; name=\"report.pdf\"",
                                "Content-Transfer-Encoding: Base64",
                                "Content-Disposition: attachment; filename=\"report.pdf\"",
                                "",
                                "UERG",
                                "",
                                "--B1--"}));
}

// With no body text, the first part is the HTML file itself and no empty text/plain part is
// written ahead of it.
TEST(MimeEncoder, HtmlBodyAttachmentFirstCarriesNoName) {
    auto m = NewMessage();
    AddAtt(*m, "_htmbody.htm", "text/html", teQuotedPrintable, "<p>x</p>");
    AddAtt(*m, "pic.gif", "image/gif", teBase64, "GIF89a");
    const auto lines = Normalized(Save(*m));
    // The first four lines are StdHeaders, so the comparison starts at the Content-Type line.
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 4, lines.end()),
        (std::vector<std::string>{
            "Content-Type: multipart/mixed; boundary=\"B1\"", "",
            "This is a multipart message in MIME format", "", "--B1", "Content-Type: text/html",
            "Content-Transfer-Encoding: Quoted-Printable", "", "<p>x</p>", "", "", "--B1",
            "Content-Type: image/gif; name=\"pic.gif\"", "Content-Transfer-Encoding: Base64",
            "Content-Disposition: attachment; filename=\"pic.gif\"", "", "R0lGODlh", "",
            "--B1--"}));
}

TEST(MimeEncoder, FormattedBodies) {
    // The type is recognised in any letter case, and for HTML the charset line says iso-8859-1
    // although the message is set to ISO-2022-JP.
    auto html = NewMessage({"<p>caf\xE9</p>"});
    html->SetContentType("Text/HTML");
    html->SetCharSet(csISO2022jp);
    EXPECT_EQ(
        LinesOf(Save(*html)),
        With(StdHeaders, {"Content-Type: text/html; charset=\"iso-8859-1\"",
                          "Content-Transfer-Encoding: quoted-printable", "", "<p>caf=E9</p>"}));

    // A lone _htmbody.htm attachment is the formatted body.
    auto att = NewMessage();
    // The file's content takes the place of the body, without a boundary, name or disposition.
    AddAtt(*att, "_htmbody.htm", "text/html", teQuotedPrintable, "<p>from the file</p>");
    EXPECT_EQ(LinesOf(Save(*att)), With(StdHeaders, {"Content-Type: text/html",
                                                     "Content-Transfer-Encoding: quoted-printable",
                                                     "", "<p>from the file</p>"}));
}

TEST(MimeEncoder, SingleAttachmentAndEdifact) {
    auto pdf = NewMessage();
    // A lone file with no body text makes the whole message that file: its type and name stand in
    // the main header, and the path is cut down to "r.pdf".
    AddAtt(*pdf, "C:\\x\\r.pdf", "application/pdf", teBase64, "PDF");
    EXPECT_EQ(
        LinesOf(Save(*pdf)),
        With(StdHeaders,
             {"Content-Type: application/pdf; name=\"r.pdf\"", "Content-Transfer-Encoding: Base64",
              "Content-Disposition: attachment; filename=\"r.pdf\"", "", "UERG"}));

    auto edi = NewMessage();
    // The special name overrides both the given type and the given Base64 encoding.
    TmsAttItem& item = AddAtt(*edi, "_EDIFACT", "application/octet-stream", teBase64, "UNA:+");
    EXPECT_EQ(LinesOf(Save(*edi)),
              With(StdHeaders, {"Content-Type: application/edifact",
                                "Content-Transfer-Encoding: Quoted-Printable", "", "UNA:+"}));
    // The change is made in the attachment itself, so it is still there after saving.
    EXPECT_EQ(item.TransferEncoding(), teQuotedPrintable);
}

TEST(MimeEncoder, BodyUnderAnOwnContentTypeWithoutAttachments) {
    auto m = NewMessage({"BEGIN:VCALENDAR"});
    // The type is the caller's, while the charset parameter and the transfer encoding are still
    // filled in by the writer.
    m->SetContentType("text/calendar");
    EXPECT_EQ(LinesOf(Save(*m)),
              With(StdHeaders, {"Content-Type: text/calendar; charset=\"us-ascii\"",
                                "Content-Transfer-Encoding: 7bit", "", "BEGIN:VCALENDAR"}));
    auto back = Reload(Save(*m));
    EXPECT_EQ(back->Body().Lines(), std::vector<std::string>{"BEGIN:VCALENDAR"});
}

TEST(MimeEncoder, MultipartWithoutAttachmentsIsClosed) {
    auto m = NewMessage({"only text"});
    // A multipart type was set but there is nothing to attach. The text still goes into a part,
    // and the closing boundary has to follow.
    m->SetContentType("multipart/mixed");
    const auto lines = Normalized(Save(*m));
    EXPECT_EQ(lines.back(), "--B1--");
    auto back = Reload(Save(*m));
    // The empty line is the break the writer puts before the boundary, which the reader counts as
    // body text.
    EXPECT_EQ(back->Body().Lines(), (std::vector<std::string>{"only text", ""}));
    EXPECT_EQ(back->Attachments().Count(), 0);
}

TEST(MimeEncoder, OutputStartsAtPositionZero) {
    auto m = NewMessage({"x"});
    TMemoryStream out(std::string(10, '#'));
    // The position is moved to the end of the old content on purpose: the writer has to start at
    // the beginning anyway and overwrite the filler.
    out.SetPosition(10);
    m->SaveToStream(out);
    EXPECT_TRUE(out.Data().starts_with("From:     Ann Lee"));
}

TEST(MimeEncoder, WrongMessageClassIsRejected) {
    TmsArticle a;
    TMemoryStream out;
    TmsMessageEncoder encoder(&a);
    encoder.SetOutput(&out);
    // The constructor and SetOutput accept the article; the mismatch comes out as an exception
    // when encoding starts.
    EXPECT_THROW(encoder.EncodeMessage(), EInvalidCast);
}

TEST(MimeEncoder, MakeBoundaryDigitsAreUniformOverZeroToEight) {
    // Ten counters, one more than the digits in use, so that a 9 would be counted and found below.
    std::array<int, 10> counts{};
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string b = TmsCustomEncoder::MakeBoundary();
        ASSERT_EQ(b.size(), 8u);
        seen.insert(b);
        for (char c : b) {
            ASSERT_TRUE(c >= '0' && c <= '9') << b;
            ++counts[static_cast<std::size_t>(c - '0')];
        }
    }
    EXPECT_EQ(counts[9], 0);
    // 16,000 digits: each of the nine values about 1,778 times.
    for (int d = 0; d < 9; ++d) {
        // The standard deviation is about 40, so both limits lie more than five deviations from
        // 1,778 and an unlucky run is very unlikely to break them.
        EXPECT_GT(counts[d], 1550) << d;
        EXPECT_LT(counts[d], 2010) << d;
    }
    // There are 9 to the power of 8, about 43 million, possible boundaries, so 2,000 draws should
    // hardly repeat; the limit leaves room for a few that do.
    EXPECT_GT(seen.size(), 1990u);
}

// Writing and reading back each shape, with the extra line breaks the reader adds before each
// boundary line.
TEST(MimeRoundTrip, EachShapeComesBack) {
    const std::string text = "first\r\nsecond\r\n";
    const std::string binary = [] {
        // 7 and 256 have no common factor, so the first 256 steps produce every byte value once,
        // zero, CR and LF included, and 1,000 bytes cover them all.
        std::string s;
        for (int i = 0; i < 1000; ++i)
            s += static_cast<char>(i * 7 % 256);
        return s;
    }();

    {
        auto m = NewMessage({"plain", "", "text"});
        auto back = Reload(Save(*m));
        EXPECT_EQ(back->Body().Lines(), (std::vector<std::string>{"plain", "", "text"}));
        EXPECT_EQ(back->Subject().str(), "Hi");
        EXPECT_EQ(back->Sender().Name().str(), "Ann Lee");
        ASSERT_EQ(back->Recipients().Count(), 1);
        EXPECT_EQ(back->Recipients()[0].Address().str(), "bob@example.org");
    }
    {
        // The 300 characters are cut by soft breaks when written and have to come back as a single
        // line.
        auto m = NewMessage({"caf\xE9", std::string(300, 'w')});
        m->SetCharSet(csISO8859);
        auto back = Reload(Save(*m));
        EXPECT_EQ(back->CharSet(), csISO8859);
        EXPECT_EQ(back->Body().Lines(),
                  (std::vector<std::string>{"caf\xE9", std::string(300, 'w')}));
    }
    {
        // Four files show what the position and the encoding do to the extra line breaks.
        auto m = NewMessage({"body"});
        AddAtt(*m, "a.txt", "text/plain", te7Bit, text);
        AddAtt(*m, "q.txt", "text/plain", teQuotedPrintable, "caf\xE9\r\n");
        AddAtt(*m, "b.bin", "application/octet-stream", teBase64, binary);
        AddAtt(*m, "last.txt", "text/plain", te7Bit, text);
        auto back = Reload(Save(*m));
        EXPECT_EQ(back->Body().Lines(), (std::vector<std::string>{"body", ""}));
        ASSERT_EQ(back->Attachments().Count(), 4);
        // A text part gains two line breaks before another boundary, and one when it is the last
        // part, as [3] shows. Base64 data gains none, since line breaks between its characters
        // carry no data.
        EXPECT_EQ(back->Attachments()[0].Stream().Data(), text + "\r\n\r\n");
        EXPECT_EQ(back->Attachments()[1].Stream().Data(), "caf\xE9\r\n\r\n\r\n");
        EXPECT_EQ(back->Attachments()[1].TransferEncoding(), teQuotedPrintable);
        EXPECT_EQ(back->Attachments()[2].Stream().Data(), binary);
        EXPECT_EQ(back->Attachments()[3].Stream().Data(), text + "\r\n");
        EXPECT_EQ(back->Attachments()[2].FileName().str(), "b.bin");
    }
    {
        auto m = NewMessage({"plain"});
        AddAtt(*m, "_alt.0", "text/html", te7Bit, "<p>h</p>\r\n");
        auto back = Reload(Save(*m));
        EXPECT_EQ(back->ContentType(), "multipart/alternative");
        EXPECT_EQ(back->Body().Lines(), (std::vector<std::string>{"plain", ""}));
        ASSERT_EQ(back->Attachments().Count(), 1);
        // The part is written without a name, so "_alt.0" is given by the reader. That lets a
        // message which was read be written again in the same shape.
        EXPECT_EQ(back->Attachments()[0].FileName().str(), "_alt.0");
        EXPECT_EQ(back->Attachments()[0].Stream().Data(), "<p>h</p>\r\n\r\n");
    }
    {
        auto m = NewMessage({"plain"});
        AddAtt(*m, "_alt.0", "text/html", te7Bit, "<p>h</p>\r\n");
        AddAtt(*m, "r.pdf", "application/pdf", teBase64, binary);
        auto back = Reload(Save(*m));
        // The nested group is dissolved in reading: body, alternative and file end up in one
        // message, with the outer type.
        EXPECT_EQ(back->ContentType(), "multipart/mixed");
        EXPECT_EQ(back->Body().Lines(), (std::vector<std::string>{"plain", ""}));
        ASSERT_EQ(back->Attachments().Count(), 2);
        EXPECT_EQ(back->Attachments()[0].FileName().str(), "_alt.0");
        EXPECT_EQ(back->Attachments()[0].Stream().Data(), "<p>h</p>\r\n\r\n");
        EXPECT_EQ(back->Attachments()[1].FileName().str(), "r.pdf");
        EXPECT_EQ(back->Attachments()[1].Stream().Data(), binary);
    }
    {
        auto m = NewMessage();
        AddAtt(*m, "r.pdf", "application/pdf", teBase64, binary);
        auto back = Reload(Save(*m));
        ASSERT_EQ(back->Attachments().Count(), 1);
        EXPECT_EQ(back->Attachments()[0].FileName().str(), "r.pdf");
        EXPECT_EQ(back->Attachments()[0].ContentType().str(), "application/pdf");
        EXPECT_EQ(back->Attachments()[0].Stream().Data(), binary);
        // The file is the whole message, so nothing of it may appear as body text.
        EXPECT_TRUE(back->Body().Empty());
    }
    {
        auto m = NewMessage({"see files"});
        m->SetEncoding(meUU);
        AddAtt(*m, "b.bin", "application/octet-stream", teBase64, binary);
        // 45 bytes are exactly one full UU line, the edge at which a further empty data line could
        // arise.
        AddAtt(*m, "c.txt", "text/plain", teBase64, std::string(45, 'c'));
        auto back = Reload(Save(*m));
        // The text has no MIME headers, so the reader has to recognise the mode from the content.
        EXPECT_EQ(back->Encoding(), meUU);
        EXPECT_EQ(back->Body().Lines(), (std::vector<std::string>{"see files", ""}));
        ASSERT_EQ(back->Attachments().Count(), 2);
        EXPECT_EQ(back->Attachments()[0].Stream().Data(), binary);
        EXPECT_EQ(back->Attachments()[1].Stream().Data(), std::string(45, 'c'));
    }
    {
        auto m = NewMessage({"<p>x</p>"});
        m->SetContentType("text/html");
        auto back = Reload(Save(*m));
        EXPECT_EQ(back->ContentType(), "text/html");
        EXPECT_EQ(back->Body().Lines(), std::vector<std::string>{"<p>x</p>"});
    }
    {
        TmsArticle a;
        a.Sender().SetAddress("js@example.org");
        a.SetNewsGroups("alt.test");
        a.SetSubject("s");
        a.Body().Add("text");
        TMemoryStream out;
        a.SaveToStream(out);
        TmsArticle back;
        // Sets the stream back to its start, as the same one is used for writing and reading.
        out.SetPosition(0);
        back.LoadFromStream(out);
        EXPECT_EQ(back.NewsGroups(), "alt.test");
        EXPECT_EQ(back.Subject().str(), "s");
        EXPECT_EQ(back.Body().Lines(), std::vector<std::string>{"text"});
    }
}

namespace {

// Texts from outside that try to add a header line, end a header block or end a quoted parameter.
const std::vector<std::string> HostileValues = {
    "hello\r\nBcc: victim@example.org",
    "hello\nBcc: victim@example.org",
    "hello\rBcc: victim@example.org",
    "two\r\n\r\nbreaks end the header block",
    "\r\nX-Leading: break",
    "x.pdf\"; boundary=\"zzz",
    "q\\\"; name=\"evil.exe",
    "x.pdf\"\r\nContent-Type: text/html; name=\"y.html",
    // Without a colon or backslash, which would end a file name's directory part.
    "a.pdf\"\r\n\r\nbody text",
    "a.pdf\r\n\tfolded",
};

// The text as the rule writes it: each CR LF, CR or LF one blank.
std::string OneLine(const std::string& text) {
    // CR LF stands first in the pattern, so the pair becomes one blank; with CR first it would
    // become two.
    return std::regex_replace(text, std::regex("\r\n|\r|\n"), " ");
}

// The names of the header lines at the start of a written text (continuation lines belong to the
// line before them).
std::vector<std::string> HeaderNames(const std::string& text) {
    // The names are put in upper case and keep their order and their duplicates, so an added,
    // missing or moved line makes two lists differ.
    std::vector<std::string> names;
    for (const std::string& line : LinesOf(text)) {
        if (line.empty())
            break;
        if (line[0] != ' ' && line[0] != '\t')
            names.push_back(UpperCase(line.substr(0, line.find(':'))));
    }
    return names;
}

// The added CR LF ensures that the last line is complete, which LinesOf demands.
std::vector<std::string> HeaderNames(const TStringList& headers) {
    return HeaderNames(headers.Text() + "\r\n");
}

// The reader has to be of the class that wrote the text, as the properties are later fetched
// through casts to it.
std::unique_ptr<TmsCustomMessage> ReloadAs(bool article, const std::string& text) {
    std::unique_ptr<TmsCustomMessage> m;
    if (article)
        m = std::make_unique<TmsArticle>();
    else
        m = std::make_unique<TmsMessage>();
    TMemoryStream in(text);
    m->LoadFromStream(in);
    return m;
}

// Writes the BCC list while the cases are written.
struct TWritingBcc {
    // exchange sets the flag and hands back its earlier value in one step. The destructor restores
    // it, also when a case throws, so later tests don't write BCC lines.
    TWritingBcc() : Before(WriteBccHeader.exchange(true)) {}
    ~TWritingBcc() { WriteBccHeader = Before; }
    bool Before;
};

// One property the writer puts into a header line.
struct THostileProperty {
    // The name used in failure messages.
    const char* What;
    bool Article;
    // Applied to a message that is otherwise complete, so the property under test is what differs
    // between two messages.
    std::function<void(TmsCustomMessage&, const std::string&)> Set;
    // What the library's reader gives back for it.
    std::function<std::string(const TmsCustomMessage&)> Get;
    // What that must be for a value (its line breaks already made blanks).
    std::function<std::string(const std::string&)> Expect;
    // Where the peer reader must find the same text: a header of the message, "filename" for the
    // name of the last part, or nothing.
    std::string PeerField;
    // Only the values with line breaks apply: a content type is the caller's own parameter text.
    bool LineBreaksOnly = false;
};

// A cast to a reference throws when the object is an article, so a table row with the wrong flag
// fails at once.
TmsMessage& AsMessage(TmsCustomMessage& m) {
    return dynamic_cast<TmsMessage&>(m);
}
const TmsMessage& AsMessage(const TmsCustomMessage& m) {
    return dynamic_cast<const TmsMessage&>(m);
}

std::string Trimmed(const std::string& v) {
    return Trim(v);
}
// Takes the last attachment, the one with the hostile name in each row that uses it. Without any
// it returns an empty string, so a lost part is a mismatch and not an access outside the list.
std::string FileNameOf(const TmsCustomMessage& m) {
    const TmsAttList& atts = m.Attachments();
    return atts.Count() == 0 ? std::string() : atts[atts.Count() - 1].FileName().str();
}

const std::vector<THostileProperty>& HostileProperties() {
    // Built once and kept for the whole run: the cases store pointers to these rows, so the table
    // must not be a temporary.
    static const std::vector<THostileProperty> properties = {
        {"Subject", false, [](TmsCustomMessage& m, const std::string& v) { m.SetSubject(v); },
         [](const TmsCustomMessage& m) { return m.Subject().str(); }, Trimmed, "Subject"},
        {"sender name", false,
         [](TmsCustomMessage& m, const std::string& v) { m.Sender().SetName(v); },
         [](const TmsCustomMessage& m) { return m.Sender().Name().str(); }, StripQuotes, ""},
        {"sender address", false,
         [](TmsCustomMessage& m, const std::string& v) { m.Sender().SetAddress(v); },
         [](const TmsCustomMessage& m) { return m.Sender().Address().str(); }, StripQuotes, ""},
        {"recipient name", false,
         [](TmsCustomMessage& m, const std::string& v) { AsMessage(m).Recipients()[0].SetName(v); },
         [](const TmsCustomMessage& m) { return AsMessage(m).Recipients()[0].Name().str(); },
         StripQuotes, ""},
        {"recipient address", false,
         [](TmsCustomMessage& m, const std::string& v) {
             AsMessage(m).Recipients()[0].SetAddress(v);
         },
         [](const TmsCustomMessage& m) { return AsMessage(m).Recipients()[0].Address().str(); },
         StripQuotes, ""},
        {"CC name", false,
         [](TmsCustomMessage& m, const std::string& v) {
             AsMessage(m).CC().Add(std::make_unique<TmsMailAddress>(v, "cc@example.org"));
         },
         [](const TmsCustomMessage& m) { return AsMessage(m).CC()[0].Name().str(); }, StripQuotes,
         ""},
        {"CC address", false,
         [](TmsCustomMessage& m, const std::string& v) {
             AsMessage(m).CC().Add(std::make_unique<TmsMailAddress>("Cid", v));
         },
         [](const TmsCustomMessage& m) { return AsMessage(m).CC()[0].Address().str(); },
         StripQuotes, ""},
        {"BCC name", false,
         [](TmsCustomMessage& m, const std::string& v) {
             AsMessage(m).BCC().Add(std::make_unique<TmsMailAddress>(v, "bcc@example.org"));
         },
         [](const TmsCustomMessage& m) { return AsMessage(m).BCC()[0].Name().str(); }, StripQuotes,
         ""},
        {"BCC address", false,
         [](TmsCustomMessage& m, const std::string& v) {
             AsMessage(m).BCC().Add(std::make_unique<TmsMailAddress>("Bea", v));
         },
         [](const TmsCustomMessage& m) { return AsMessage(m).BCC()[0].Address().str(); },
         StripQuotes, ""},
        {"Return-Receipt-To", false,
         [](TmsCustomMessage& m, const std::string& v) {
             // The sender's address is what reaches this header, so setting the flag alone would
             // test nothing. It is expected in angle brackets.
             AsMessage(m).SetReturnReceipt(true);
             m.Sender().SetAddress(v);
         },
         [](const TmsCustomMessage& m) { return GetHeaderValue(m.Headers(), "Return-Receipt-To"); },
         [](const std::string& v) { return "<" + v + ">"; }, "Return-Receipt-To"},
        {"file name of a single attachment", false,
         [](TmsCustomMessage& m, const std::string& v) {
             // Clearing the text makes the file the whole message, so its name lands in the main
             // header.
             m.Body().Clear();
             AddAtt(m, v, "application/pdf", teBase64, "PDF");
         },
         FileNameOf, [](const std::string& v) { return Trim(ExtractFilePart(v)); }, "filename"},
        {"file name in a multipart message", false,
         [](TmsCustomMessage& m, const std::string& v) {
             // A body and an ordinary file come first, so the hostile name stands in the header of
             // the last part.
             AddAtt(m, "first.txt", "text/plain", te7Bit, "first");
             AddAtt(m, v, "application/pdf", teBase64, "PDF");
         },
         FileNameOf, [](const std::string& v) { return Trim(ExtractFilePart(v)); }, "filename"},
        {"content type of an attachment", false,
         [](TmsCustomMessage& m, const std::string& v) { AddAtt(m, "r.pdf", v, teBase64, "PDF"); },
         FileNameOf, [](const std::string&) { return std::string("r.pdf"); }, "filename", true},
        {"file name in UU mode", false,
         [](TmsCustomMessage& m, const std::string& v) {
             // Without MIME headers the name goes into the "begin" line, where a line break would
             // cut it short and push the rest into the file's data.
             m.SetEncoding(meUU);
             AddAtt(m, v, "application/pdf", teBase64, "PDF");
         },
         FileNameOf,
         // The begin line reads back by its own rule (a name in double quotes loses them).
         [](const std::string& v) { return UUFileName("begin 600 " + ExtractFilePart(v)); }, ""},
        {"article subject", true,
         [](TmsCustomMessage& m, const std::string& v) { m.SetSubject(v); },
         [](const TmsCustomMessage& m) { return m.Subject().str(); }, Trimmed, "Subject"},
        {"article sender name", true,
         [](TmsCustomMessage& m, const std::string& v) { m.Sender().SetName(v); },
         [](const TmsCustomMessage& m) { return m.Sender().Name().str(); }, StripQuotes, ""},
        {"Newsgroups", true,
         [](TmsCustomMessage& m, const std::string& v) {
             dynamic_cast<TmsArticle&>(m).SetNewsGroups(v);
         },
         [](const TmsCustomMessage& m) { return dynamic_cast<const TmsArticle&>(m).NewsGroups(); },
         Trimmed, "Newsgroups"},
    };
    return properties;
}

// Builds the ordinary message of the right class first and sets the property last, so that the
// tested value replaces the default.
std::unique_ptr<TmsCustomMessage> HostileMessage(const THostileProperty& p, const std::string& v) {
    std::unique_ptr<TmsCustomMessage> m;
    if (p.Article) {
        auto a = std::make_unique<TmsArticle>();
        a->Sender().SetName("Ann Lee");
        a->Sender().SetAddress("ann@example.org");
        a->SetNewsGroups("alt.test");
        a->SetSubject("Hi");
        a->Body().Add("body");
        m = std::move(a);
    } else {
        m = NewMessage({"body"});
    }
    p.Set(*m, v);
    return m;
}

// One written message of the table, with what a reader must find in it.
struct THostileCase {
    std::string What;
    // Points into the static table, which outlives the cases.
    const THostileProperty* Property;
    std::string Text;     // written with the hostile value
    std::string Baseline; // written with a harmless value
    std::string Readable; // the value as it must be read back
};

std::vector<THostileCase> HostileCases() {
    // Lives until the function returns, so hostile and harmless texts are written under the same
    // setting.
    TWritingBcc bcc;
    std::vector<THostileCase> cases;
    for (const THostileProperty& p : HostileProperties()) {
        // The same property with the value "plain": its headers and parts are the pattern that the
        // hostile texts must match.
        const std::string baseline = Save(*HostileMessage(p, "plain"));
        for (const std::string& v : HostileValues) {
            // For a content type a quote is legitimate parameter text, so the four values that
            // hold one are left out and six remain.
            if (p.LineBreaksOnly && v.find('"') != std::string::npos)
                continue;
            THostileCase c;
            // PrintToString shows CR and LF as escapes, which keeps the label of a failure on one
            // line.
            c.What = std::string(p.What) + " = " + ::testing::PrintToString(v);
            c.Property = &p;
            c.Text = Save(*HostileMessage(p, v));
            c.Baseline = baseline;
            // The break becomes a blank first, then the property's own rule applies. For a
            // subject, "\r\nX-Leading: break" becomes " X-Leading: break" and then, trimmed,
            // "X-Leading: break".
            c.Readable = p.Expect(OneLine(v));
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

} // namespace

// No line break from a property reaches a header line the writer composes: each one is a blank,
// the text is read back as such, and the header lines are those of a harmless value.
TEST(MimeEncoder, PropertiesNeverAddHeaderLines) {
    for (const THostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.What);
        // Equal lists mean that no header was added, lost or moved.
        EXPECT_EQ(HeaderNames(c.Text), HeaderNames(c.Baseline));
        // Looks at all lines, not just the header block, so a fragment that slipped into the body
        // or a part's header is found too.
        for (const std::string& line : LinesOf(c.Text))
            EXPECT_FALSE(line.starts_with("Bcc: victim") || line.starts_with("X-Leading") ||
                         line.starts_with("breaks") || line.starts_with("Content-Type: text/html"))
                << line;

        std::unique_ptr<TmsCustomMessage> back;
        try {
            back = ReloadAs(c.Property->Article, c.Text);
        } catch (const Exception& e) {
            // A reader error counts against this case alone; the loop goes on with the others.
            ADD_FAILURE() << "the reader failed: " << e.Message();
            continue;
        }
        auto plain = ReloadAs(c.Property->Article, c.Baseline);
        EXPECT_EQ(c.Property->Get(*back), c.Readable);
        EXPECT_EQ(HeaderNames(back->Headers()), HeaderNames(plain->Headers()));
        // The body must be untouched: a value that ended the header block early would push header
        // lines into it.
        EXPECT_EQ(back->Body().Lines(), plain->Body().Lines());
        EXPECT_EQ(back->Attachments().Count(), plain->Attachments().Count());
        // The shorter count limits the loop, so a differing number of parts, already reported
        // above, doesn't lead to an access outside a list.
        for (int i = 0; i < std::min(back->Attachments().Count(), plain->Attachments().Count());
             ++i)
            EXPECT_EQ(back->Attachments()[i].Stream().Data(),
                      plain->Attachments()[i].Stream().Data());
    }
}

namespace {

const char* const Python = "/usr/bin/python3";

// What the peer reader saw in each of the files, by file name.
QJsonObject ReadWithPeer(const QStringList& files) {
    // Runs the PEER_READER script with the file paths as arguments and parses the JSON it prints.
    // On a timeout the process is killed and an empty object returned.
    QProcess p;
    p.start(Python, QStringList{PEER_READER} + files);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(2000);
        ADD_FAILURE() << "the peer reader did not finish";
        return {};
    }
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(p.readAllStandardOutput(), &error);
    // Output that isn't JSON is reported with the parser's message, apart from the exit code, so
    // the two causes can be told apart.
    EXPECT_FALSE(doc.isNull()) << error.errorString().toStdString();
    return doc.object();
}

// Per part: the header names and the names of the Content-Type and Content-Disposition
// parameters (after the type and the disposition themselves).
std::vector<std::string> Shape(const QJsonArray& parts) {
    // Records names and leaves the values out, so that a hostile message and its harmless
    // counterpart give the same shape although their texts differ.
    std::vector<std::string> shape;
    for (const QJsonValue& part : parts) {
        const QJsonObject o = part.toObject();
        std::string line = "part:";
        for (const QJsonValue& h : o["headers"].toArray())
            line += " " + h.toArray()[0].toString().toLower().toStdString();
        for (const char* key : {"type_params", "disposition_params"}) {
            line += std::string(" | ") + key + ":";
            const QJsonArray params = o[key].toArray();
            for (qsizetype k = 1; k < params.size(); ++k)
                line += " " + params[k].toArray()[0].toString().toStdString();
        }
        shape.push_back(line);
    }
    return shape;
}

std::string PeerHeader(const QJsonArray& parts, const std::string& name) {
    // parts[0] carries the headers of the message itself. The first match wins, in any letter
    // case.
    for (const QJsonValue& h : parts[0].toObject()["headers"].toArray())
        if (h.toArray()[0].toString().toLower().toStdString() == LowerCase(name))
            return h.toArray()[1].toString().toStdString();
    // A visible marker, so that a missing header shows clearly in the failed comparison.
    return "(none)";
}

} // namespace

// The same table read by an independent parser: no added header, part or parameter, and the text
// as the rule says.
TEST(MimeEncoder, PeerReaderSeesNoAddedHeaderOrParameter) {
    if (!QFile::exists(Python))
        GTEST_SKIP() << Python << " is missing: the peer reader cannot run";
    const std::vector<THostileCase> cases = HostileCases();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Two files per case, hostile before baseline, so case i is found at 2 * i and 2 * i + 1
        // below. The order of the two words must not change.
        for (const char* kind : {"hostile", "baseline"}) {
            const QString file = dir.filePath(QString("%1.%2.eml").arg(i).arg(kind));
            // The file is closed at the end of each pass, before the script reads it.
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            const std::string& text = kind[0] == 'h' ? cases[i].Text : cases[i].Baseline;
            f.write(text.data(), static_cast<qint64>(text.size()));
            files << file;
        }
    }
    const QJsonObject seen = ReadWithPeer(files);
    // One answer per file: a message the script left out would otherwise be compared as an empty
    // list. Fatal, since the lookups below depend on it.
    ASSERT_EQ(seen.size(), files.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const THostileCase& c = cases[i];
        SCOPED_TRACE(c.What);
        const QJsonArray parts = seen[files[static_cast<int>(2 * i)]].toArray();
        const QJsonArray plain = seen[files[static_cast<int>(2 * i + 1)]].toArray();
        // An extra boundary, name or filename parameter would show here, even where the expected
        // text itself is read correctly.
        EXPECT_EQ(Shape(parts), Shape(plain));
        const std::string& field = c.Property->PeerField;
        if (field == "filename") {
            // The last part holds the tested name, whether the message has one part or several.
            EXPECT_EQ(parts.last().toObject()["filename"].toString().toStdString(), c.Readable);
        } else if (!field.empty()) {
            EXPECT_EQ(PeerHeader(parts, field), c.Readable);
        }
    }
}

// The user's own header lines are header lines by design: a line break in one stays where a
// continuation line follows, and becomes a blank anywhere else.
TEST(MimeEncoder, OwnHeaderLinesBreakOnlyBeforeContinuations) {
    // In "a\r\n\r\n body" the first break is followed by another break and becomes a blank, while
    // the second comes before a blank and stays. That gives "X-Own: a " and " body", with no empty
    // line between them.
    const struct {
        std::string Line;
        std::vector<std::string> Written;
    } cases[] = {
        {"X-Own: plain", {"X-Own: plain"}},
        {"X-Own: hello\r\nBcc: victim@example.org", {"X-Own: hello Bcc: victim@example.org"}},
        {"X-Own: a\nBcc: b\rCc: c", {"X-Own: a Bcc: b Cc: c"}},
        {"X-Own: folded\r\n\tsecond\n third", {"X-Own: folded", "\tsecond", " third"}},
        {"X-Own: a\r\n\r\n body", {"X-Own: a ", " body"}},
        {"X-Own: end\r\n", {"X-Own: end "}},
        // A break at the start never makes an empty line, which would end the header block.
        {"\r\n Bcc: victim@example.org", {"  Bcc: victim@example.org"}},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList files;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Line));
        auto m = NewMessage({"body"});
        m->Headers().Add(c.Line);
        const std::string text = Save(*m);
        const std::vector<std::string> lines = LinesOf(text);
        // Makes sure that the ranges below lie inside the list.
        ASSERT_GE(lines.size(), 4u + c.Written.size());
        // From and To fill the first two lines, so the caller's line starts at index 2, and
        // Subject has to follow directly after it.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 2 + c.Written.size()),
                  c.Written);
        EXPECT_EQ(lines[2 + c.Written.size()], "Subject: Hi");
        auto back = Reload(text);
        // An early end of the header block would show up here as extra body lines.
        EXPECT_EQ(back->Body().Lines(), std::vector<std::string>{"body"});
        EXPECT_EQ(back->Subject().str(), "Hi");

        // The number in the name is the index of the case, so files[i] and cases[i] belong
        // together in the second loop.
        files << dir.filePath(QString("%1.eml").arg(files.size()));
        QFile f(files.back());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), static_cast<qint64>(text.size()));
    }

    if (!QFile::exists(Python))
        GTEST_SKIP() << Python << " is missing: the peer reader cannot run";
    const QJsonObject seen = ReadWithPeer(files);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(::testing::PrintToString(c.Line));
        // The last case starts with a blank once its break is replaced, so a parser reads it as a
        // continuation of the To line and it adds no header name.
        const bool own = c.Line.starts_with("X-Own");
        std::vector<std::string> expected = {"from", "to"};
        if (own)
            expected.push_back("x-own");
        expected.insert(expected.end(),
                        {"subject", "mime-version", "content-type", "content-transfer-encoding"});
        std::vector<std::string> names;
        for (const QJsonValue& h : seen[files[i]].toArray()[0].toObject()["headers"].toArray())
            names.push_back(h.toArray()[0].toString().toLower().toStdString());
        // The writer's own Date and Message-ID.
        for (const char* made : {"date", "message-id"})
            if (auto it = std::find(names.begin(), names.end(), made); it != names.end())
                names.erase(it);
        // Compares the order too, and since one Date and one Message-ID at most were removed, a
        // duplicate of either would still be in the list.
        EXPECT_EQ(names, expected);
    }
}
