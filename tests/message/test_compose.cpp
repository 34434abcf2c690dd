/*
 * Checks that UTF-8 headers, file names and bodies are written within the line limits and read
 * back unchanged, and that the writer supplies Date and Message-ID. The smaller tests call the
 * encoding functions directly and decode the lines with the library's own readers. The round trip
 * writes messages through a filled TmsMessage and through a TmsDraft, and stores each text in a
 * Written record beside the values it must yield. Those records go through TmsMimeTree first, then
 * to disk, where a Python script parses them and answers in JSON keyed by file path.
 */
#include "message/mscompose.h"

#include "core/msstream.h"
#include "core/msstringlist.h"
#include "core/msstrutils.h"
#include "message/mscharset.h"
#include "message/mscoding.h"
#include "message/msheadertext.h"
#include "message/msmimetree.h"
#include "message/msmsg.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace ms;

namespace {

// Mixes characters of two, three and four UTF-8 bytes, 33 bytes in all. The literal is split after
// \x9F because a hex escape takes in all hex digits that follow, so the "e" would otherwise become
// part of it.
const std::string Greeting = "Gr\xC3\xBC\xC3\x9F"
                             "e aus K\xC3\xB6ln \xE2\x80\x93 "
                             "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80";
// 15 bytes, so Repeat(Zoe, 8) is 120 bytes and Repeat(Zoe, 20) is 300.
const std::string Zoe = "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m";
const std::string Resume = "R\xC3\xA9sum\xC3\xA9 f\xC3\xBCr J\xC3\xBCrgen.pdf";
// About 110 bytes of three-byte characters: too long for one line in any form.
const std::string LongName = [] {
    std::string name;
    for (int i = 0; i < 36; ++i)
        name += "\xE5\xB9\xB4";
    // 108 bytes of repeated characters and a nine-byte suffix make 117 bytes. Percent-encoded,
    // those 108 bytes alone take 324 characters, so the parameter has to be cut into sections.
    return name + "_2025.pdf";
}();
constexpr char PdfBytes[] = "%PDF-1.4\n\x00\x01\xFF\xFE binary\r\n%%EOF\n";
// The data holds a zero byte, so the length is passed explicitly; building from the pointer alone
// would stop there. The 1 taken off is the literal's own terminator.
const std::string Pdf(PdfBytes, sizeof PdfBytes - 1);

std::string Repeat(const std::string& Text, int Times) {
    std::string out;
    for (int i = 0; i < Times; ++i)
        out += Text;
    return out;
}

// Cuts at CR LF and keeps a last piece without one, so a text need not end in a line break.
// "a\r\n\r\nb" gives "a", "" and "b"; an empty text gives no lines.
std::vector<std::string> Split(const std::string& Text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = Text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(Text.substr(start, end - start));
    if (start < Text.size())
        lines.push_back(Text.substr(start));
    return lines;
}

// Every line at most 76 characters, every line after the first folded, and each encoded word
// whole UTF-8 on its own.
void ExpectFoldedWords(const std::vector<std::string>& Lines) {
    // Matches lower-case "utf-8" and an upper-case B exactly. Group 1 is the Base64 text without
    // its frame.
    const std::regex word("=\\?utf-8\\?B\\?([A-Za-z0-9+/=]*)\\?=");
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        EXPECT_LE(Lines[i].size(), 76u) << Lines[i];
        // A continuation must begin with a blank, or a reader would take it for a new header
        // field.
        if (i > 0) {
            EXPECT_EQ(Lines[i].front(), ' ') << Lines[i];
        }
        for (std::sregex_iterator it(Lines[i].begin(), Lines[i].end(), word), end; it != end;
             ++it) {
            std::string bytes;
            // Each word is decoded into a fresh string, so a character cut in two between words
            // shows up: both halves fail the UTF-8 check even though the joined bytes would pass.
            Base64DecodeLine((*it)[1].str(), bytes);
            EXPECT_TRUE(IsValidUtf8(bytes)) << (*it)[0];
        }
    }
}

// The last line gets its CR LF too, so a caller needs to add just one more to end a header block.
std::string Joined(const std::vector<std::string>& Lines) {
    std::string text;
    for (const std::string& line : Lines)
        text += line + "\r\n";
    return text;
}

// The value of a header field, read back with the header text reader.
std::string ReadBack(const std::vector<std::string>& Lines, const std::string& Name) {
    TStringList list(Lines);
    return DecodeHeaderText(GetRawHeaderValue(list, Name));
}

const char* const Python = "/usr/bin/python3";

// Runs the UTF8_READER script over the files and parses its standard output as JSON. A timeout
// yields an empty object, so the caller's comparisons then fail as well instead of hanging.
QJsonObject ReadWithPython(const QStringList& Files) {
    QProcess p;
    p.start(Python, QStringList{UTF8_READER} + Files);
    if (!p.waitForFinished(60000)) {
        // After the kill a short second wait lets the process end before the QProcess object is
        // destroyed.
        p.kill();
        p.waitForFinished(2000);
        ADD_FAILURE() << "the Python reader did not finish";
        return {};
    }
    // A non-zero exit is recorded without stopping; the output is still parsed, and text that
    // isn't JSON becomes an empty object. The script's error output is read just when this check
    // fails.
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// A missing key or a value of another type gives an empty string, so it appears as a mismatch and
// not as a crash.
std::string Str(const QJsonValue& Value) {
    return Value.toString().toStdString();
}

// Binary data can't travel as plain JSON text, so the script reports attachment bytes in hex and
// the expected bytes are converted likewise.
std::string Hex(const std::string& Bytes) {
    return QByteArray::fromStdString(Bytes).toHex().toStdString();
}

// Works on its own copy, since the parameter is taken by value. It lets text with CR LF be
// compared with expected text that has bare LF.
std::string WithoutCR(std::string Text) {
    std::erase(Text, '\r');
    return Text;
}

} // namespace

TEST(Utf8Writer, HeaderTextBecomesFoldedEncodedWords) {
    struct Case {
        std::string Label;
        std::string Text;
    };
    // The rows cover one short word, several folded words, four-byte characters that mustn't be
    // cut, and a long ASCII run before a single accent. The last row is pure ASCII but looks like
    // an encoded word, so it has to be encoded too, or a reader would decode "YQ==" to "a".
    const Case cases[] = {
        {"Subject: ", "caf\xC3\xA9"},
        {"Subject: ", Greeting},
        {"Subject: ", Repeat(Greeting, 12)}, // far beyond 255 bytes
        {"Subject:  ", Repeat("\xF0\x9F\x98\x80", 40)},
        {"Subject: ", Repeat("a", 100) + "\xC3\xA9"},
        {"Subject: ", "=?utf-8?B?YQ==?= is text, not a word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text.substr(0, 40));
        const std::vector<std::string> lines = EncodeHeaderField(c.Label, c.Text);
        // A fatal check, because lines[0] is used next.
        ASSERT_FALSE(lines.empty());
        // The first word follows the label directly, even in the row that starts with 100 plain
        // letters: the ASCII part isn't left outside the words.
        EXPECT_TRUE(lines[0].starts_with(c.Label + "=?utf-8?B?")) << lines[0];
        ExpectFoldedWords(lines);
        EXPECT_EQ(ReadBack(lines, "Subject"), c.Text);
        // A second way back, without the header list: the label is cut off and the folded rest
        // decoded as it stands. The line breaks between adjacent words must vanish here, and Trim
        // removes the one at the end.
        EXPECT_EQ(Trim(DecodeMimeWords(Joined(lines).substr(c.Label.size()))), c.Text);
    }
    // ASCII text stays as it stands, on one line.
    EXPECT_EQ(EncodeHeaderField("Subject: ", "Hello, world"),
              std::vector<std::string>{"Subject: Hello, world"});
}

TEST(Utf8Writer, DisplayNamesAreEncodedAndTheAddressStays) {
    struct Case {
        std::string Name;
        std::string Trailer;
    };
    // The last row has 28 two-byte characters, 56 bytes or 76 Base64 characters. With the 12
    // characters of "=?utf-8?B?" and "?=" that passes 76, so the name needs more than one word.
    const Case cases[] = {
        {Zoe, ""}, {Zoe, ","}, {Repeat(Zoe, 8), ""}, {Repeat("\xC3\xA9", 28), ","}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name.substr(0, 30));
        const auto lines = EncodeAddressField("From:     ", c.Name, "zoe@example.org", c.Trailer);
        ExpectFoldedWords(lines);
        // The address and the trailer stay plain ASCII at the very end, outside the encoded words.
        EXPECT_TRUE(lines.back().ends_with(" <zoe@example.org>" + c.Trailer)) << lines.back();
        std::string field = ReadBack(lines, "From");
        // The trailing comma separates addresses in a list and isn't part of this one, so it is
        // cut off before parsing.
        field.resize(field.size() - c.Trailer.size());
        TmsMailAddress read;
        ParseMailAddress(field, read);
        EXPECT_EQ(read.Address().str(), "zoe@example.org");
        // The longest name here has 120 bytes, so the cut at 255 changes nothing for these rows.
        EXPECT_EQ(DecodeMimeWords(read.Name().str()), c.Name.substr(0, 255));
    }
    // An ASCII name that already carries quotes is written as it stands, without a second pair.
    EXPECT_EQ(EncodeAddressField("To: ", "\"Lee, Bob\"", "b@x.org"),
              std::vector<std::string>{"To: \"Lee, Bob\" <b@x.org>"});
}

TEST(Utf8Writer, FileNamesAsCharsetParametersAndEncodedWords) {
    struct Case {
        std::string Name;
        std::vector<std::string> Disposition; // the lines, when they are known exactly
    };
    const Case cases[] = {
        {"report.pdf", {"Content-Disposition: attachment; filename=\"report.pdf\""}},
        {Resume,
         {"Content-Disposition: attachment;",
          " filename*=utf-8''R%C3%A9sum%C3%A9%20f%C3%BCr%20J%C3%BCrgen.pdf"}},
        {LongName, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The last argument selects the form for a non-ASCII name: true gives percent-encoded
        // charset parameters, false gives encoded words. An ASCII name becomes an ordinary quoted
        // parameter.
        const auto disposition =
            EncodeFileNameField("Content-Disposition: attachment", "filename", c.Name, true);
        const auto type =
            EncodeFileNameField("Content-Type: application/pdf", "name", c.Name, false);
        // An empty list marks the row without exact lines, the long name; its first section is
        // checked further down.
        if (!c.Disposition.empty()) {
            EXPECT_EQ(disposition, c.Disposition);
        }
        for (const auto& lines : {disposition, type})
            for (const std::string& line : lines)
                EXPECT_LE(line.size(), 76u) << line;
        // The plain name has no encoded word to decode, so for that row this checks just length
        // and folding.
        ExpectFoldedWords(type);
        // "*0*" is section 0 in percent-encoded form, and the charset stands in that section. It
        // sits on the second line because the header line breaks after the disposition.
        if (c.Name == LongName) {
            EXPECT_TRUE(disposition[1].starts_with(" filename*0*=utf-8''%E5%B9%B4"))
                << disposition[1];
        }

        // The tree reader takes either header alone.
        for (const auto& lines : {disposition, type}) {
            // Joined ends the last header line, and the next CR LF makes the empty line before the
            // data. With one header present at a time, the name can't come from the other.
            const std::string part = Joined(lines) + "\r\ndata\r\n";
            EXPECT_EQ(TmsMimeTree(part).Root().FileName(), c.Name) << part;
        }
    }
}

TEST(Utf8Writer, TextTransferFollowsTheContent) {
    struct Case {
        std::string Text;
        TmsTextTransfer Transfer;
    };
    // The limit for 7-bit lines lies between 255 and 256 characters. A few accents in ASCII text
    // give quoted-printable; text made of non-ASCII bytes gives Base64, as three characters per
    // byte would triple its size.
    const Case cases[] = {
        {"plain ASCII\r\n", TmsTextTransfer::tt7Bit},
        {Repeat("a", 255) + "\r\n", TmsTextTransfer::tt7Bit},
        {Repeat("a", 256) + "\r\n", TmsTextTransfer::ttQuotedPrintable},
        {"Hallo J\xC3\xBCrgen, anbei der Bericht.\r\n", TmsTextTransfer::ttQuotedPrintable},
        {Repeat("\xD0\x9F\xD1\x80\xD0\xB8", 10) + "\r\n", TmsTextTransfer::ttBase64},
        {Repeat("\xE6\x9D\xB1", 3), TmsTextTransfer::ttBase64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseTextTransfer(c.Text), c.Transfer) << c.Text.substr(0, 40);
}

TEST(MessageWriter, DateAndMessageIdUnlessTheCallerGaveThem) {
    // Seconds may run up to 60, for a leap second, since the pattern admits a leading 6.
    const std::regex date("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] [A-Z][a-z]{2} "
                          "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}");
    struct Case {
        std::string Sender;
        std::vector<std::string> Own;
        std::string DateLine; // empty: one the writer makes
        std::string IdLine;   // empty: one the writer makes, at IdDomain
        std::string IdDomain;
    };
    // With an empty address there is no domain to take, so what follows the "@" is the fallback
    // host, including the closing ">".
    const std::string host = MakeMessageIdValue("").substr(MakeMessageIdValue("").find('@') + 1);
    // A sender without a domain, or with one that can't stand in an identifier, falls back to the
    // host. The last two rows supply one of the two lines in a different letter case, which must
    // be recognised and kept.
    const Case cases[] = {
        {"ann@example.org", {}, "", "", "example.org>"},
        {"ann", {}, "", "", host},
        {"ann@[bad domain]", {}, "", "", host},
        {"ann@example.org",
         {"DATE: Mon, 01 Jan 2024 00:00:00 +0000"},
         "DATE: Mon, 01 Jan 2024 00:00:00 +0000",
         "",
         "example.org>"},
        {"ann@example.org", {"Message-Id: <own@here>"}, "", "Message-Id: <own@here>", ""},
    };
    for (const auto charset : {csUSASCII, csUTF8}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Sender + (c.Own.empty() ? "" : " " + c.Own[0]));
            TmsMessage m;
            m.SetCharSet(charset);
            m.Sender().SetAddress(c.Sender);
            m.Recipients().Add(std::make_unique<TmsMailAddress>("Bob", "bob@example.org"));
            m.SetHeaders(TStringList(c.Own));
            m.SetBody(TStringList(std::vector<std::string>{"x"}));
            TMemoryStream out;
            m.SaveToStream(out);
            std::vector<std::string> dates;
            std::vector<std::string> ids;
            // Stops at the empty line, so text in the body can't be counted as a header.
            for (const std::string& line : Split(out.Data())) {
                if (line.empty())
                    break;
                // Eleven characters are the length of "MESSAGE-ID:". Upper case makes the search
                // find "DATE:" and "Message-Id:" as well.
                const std::string upper = UpperCase(line.substr(0, 11));
                if (upper.starts_with("DATE:"))
                    dates.push_back(line);
                if (upper.starts_with("MESSAGE-ID:"))
                    ids.push_back(line);
            }
            // Exactly one of each: the writer neither leaves the line out nor adds its own beside
            // the caller's. Fatal, because both lists are indexed below.
            ASSERT_EQ(dates.size(), 1u);
            ASSERT_EQ(ids.size(), 1u);
            if (c.DateLine.empty())
                EXPECT_TRUE(std::regex_match(dates[0], date)) << dates[0];
            else
                EXPECT_EQ(dates[0], c.DateLine);
            if (c.IdLine.empty()) {
                EXPECT_TRUE(std::regex_match(
                    ids[0], std::regex("Message-ID: <[0-9a-f]+\\.[0-9a-f]{20}@.+>")))
                    << ids[0];
                // IdDomain includes the ">", so the comparison covers the end of the identifier.
                EXPECT_TRUE(ids[0].ends_with(c.IdDomain)) << ids[0];
            } else {
                EXPECT_EQ(ids[0], c.IdLine);
            }
        }
    }
    // The same address twice must still give different identifiers.
    EXPECT_NE(MakeMessageIdValue("a@b.org"), MakeMessageIdValue("a@b.org"));

    // An article's own Message-ID property is the one written.
    TmsArticle article;
    article.SetNewsGroups("alt.test");
    article.SetMessageID("<art@news.example>");
    TMemoryStream out;
    article.SaveToStream(out);
    EXPECT_NE(out.Data().find("\r\nMessage-ID: <art@news.example>\r\n"), std::string::npos);
}

namespace {

// A UTF-8 message component with a name, a subject, a text and a PDF of the given kinds.
std::unique_ptr<TmsMessage> Utf8Message(const std::string& Subject,
                                        const std::vector<std::string>& Body,
                                        const std::string& FileName) {
    // The names hold accents in one recipient and a comma in the other, so encoding and quoting
    // are both exercised in one address list.
    auto m = std::make_unique<TmsMessage>();
    m->SetCharSet(csUTF8);
    m->Sender().SetName(Zoe);
    m->Sender().SetAddress("zoe@example.org");
    m->Recipients().Add(
        std::make_unique<TmsMailAddress>("J\xC3\xBCrgen M\xC3\xBCller", "j@example.org"));
    m->Recipients().Add(std::make_unique<TmsMailAddress>("Lee, Bob", "bob@example.org"));
    m->SetSubject(Subject);
    m->SetBody(TStringList(Body));
    // Without a file name nothing is attached and the message has a single part.
    if (!FileName.empty()) {
        auto item = std::make_unique<TmsAttItem>();
        item->SetFileNameAndType(FileName, "application/pdf", teBase64);
        item->Stream().WriteString(Pdf);
        // The move hands the item over to the message, so it must be complete by then.
        m->Attachments().Add(std::move(item));
    }
    return m;
}

// The written message with the values a reader must find in it. An empty FileName means that no
// attachment is expected.
struct Written {
    std::string Text;
    std::string Subject;
    std::vector<std::pair<std::string, std::string>> To;
    std::string Body; // lines ended by LF
    std::string FileName;
};

} // namespace

TEST(Utf8Writer, RoundTripThroughPythonAndTheTreeReader) {
    std::vector<Written> written;
    // Each text holds a different mix: few accents, almost no ASCII, and no accents at all. The
    // lines with a lone dot must come back as one dot.
    const std::vector<std::string> texts[] = {
        {"Hallo J\xC3\xBC"
         "rgen,",
         "", "anbei der Bericht.", "."},
        {Repeat("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ", 30), "\xE6\x9D\xB1"},
        {"plain ASCII only", "."},
    };
    const std::string subjects[] = {Greeting, Repeat(Greeting, 10), "Plain subject"};
    const std::string files[] = {Resume, LongName, ""};
    for (int i = 0; i < 3; ++i) {
        auto m = Utf8Message(subjects[i], texts[i], files[i]);
        TMemoryStream out;
        m->SaveToStream(out);
        // Subject and recipients are read from the component after they were set, so the check
        // compares the writer with what the component holds. The second subject was 330 bytes long
        // when it was handed over.
        Written w{out.Data(), m->Subject().str(), {}, {}, files[i]};
        for (int r = 0; r < m->Recipients().Count(); ++r)
            w.To.emplace_back(m->Recipients()[r].Name().str(), m->Recipients()[r].Address().str());
        for (const std::string& line : texts[i])
            w.Body += line + "\n";
        written.push_back(std::move(w));
    }
    // The value writer, with values beyond any short string.
    TmsDraft draft;
    // 300 bytes of sender name, with a CC name of 400 bytes, a subject of 990 and a file name of
    // 304 below.
    draft.From = {Repeat(Zoe, 20), "zoe@example.org"};
    draft.To = {{"J\xC3\xBCrgen", "j@example.org"}, {"Lee, Bob", "bob@example.org"}};
    draft.CC = {{Repeat("\xC3\xA9", 200), "c@example.org"}};
    draft.Subject = Repeat(Greeting, 30);
    draft.Text = Repeat("Zeile mit \xC3\xBC"
                        "berl\xC3\xA4nge ",
                        40) +
                 "\n.\nEnde\n";
    // The type is left empty, yet the Python check expects application/pdf for this file too, so
    // ComposeMessage has to supply it.
    draft.Attachments = {{Repeat("\xE5\xB9\xB4", 100) + ".pdf", "", Pdf}};
    // This becomes written[3]; the Python loop picks out the long names by that index.
    written.push_back({ComposeMessage(draft),
                       draft.Subject,
                       {{"J\xC3\xBCrgen", "j@example.org"}, {"Lee, Bob", "bob@example.org"}},
                       draft.Text,
                       draft.Attachments[0].FileName});

    for (const Written& w : written) {
        SCOPED_TRACE(w.Subject.substr(0, 30));
        // The limit is 78 here and covers the header block alone, up to the first empty line.
        for (const std::string& line : Split(w.Text.substr(0, w.Text.find("\r\n\r\n"))))
            EXPECT_LE(line.size(), 78u) << line;
        // The tree reader and the header text reader.
        const TmsMimeTree tree(w.Text);
        // The tree's headers are rebuilt as lines so that the header list reader can look them up.
        // RawValue follows the colon with nothing added.
        TStringList headers;
        for (const TmsMimeHeader& h : tree.Root().Headers())
            headers.Add(std::string(h.Name) + ":" + std::string(h.RawValue));
        EXPECT_EQ(DecodeHeaderText(GetRawHeaderValue(headers, "Subject")), w.Subject);
        // The pointers refer to parts inside the tree, so they are valid just as long as it lives.
        // Containers are left out, which puts the text at 0 and the file at 1.
        std::vector<const TmsMimePart*> leaves;
        tree.ForEachPart([&](const TmsMimePart& p) {
            if (p.IsLeaf())
                leaves.push_back(&p);
        });
        ASSERT_EQ(leaves.size(), w.FileName.empty() ? 1u : 2u);
        // Holds for the message with a plain ASCII body as well: the charset follows the setting
        // and not the content.
        EXPECT_EQ(leaves[0]->Parameter("charset"), "utf-8");
        EXPECT_EQ(WithoutCR(leaves[0]->Decoded()), w.Body);
        if (!w.FileName.empty()) {
            EXPECT_EQ(leaves[1]->FileName(), w.FileName);
            EXPECT_EQ(leaves[1]->Decoded(), Pdf);
        }
    }
    // The component reader of the short, unfolded subject.
    {
        auto m = Utf8Message("caf\xC3\xA9", {"x"}, "");
        TMemoryStream out;
        m->SaveToStream(out);
        TmsMessage back;
        // The stream was just written, so it is set back to the start before reading.
        out.SetPosition(0);
        back.LoadFromStream(out);
        EXPECT_EQ(back.Subject().str(), "caf\xC3\xA9");
    }

    // By now the library's own readers have checked the messages, so a missing interpreter skips
    // just the rest.
    if (!QFile::exists(Python))
        GTEST_SKIP() << Python << " is missing: Python's email package cannot read the messages";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList names;
    for (const Written& w : written) {
        // The list grows in the order of the records, so names[i] belongs to written[i]. The full
        // path is also the key in the script's answer.
        names << dir.filePath(QString("%1.eml").arg(names.size()));
        // Leaving the loop body closes the file, so its data is on disk before the script starts.
        QFile f(names.back());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(w.Text.data(), static_cast<qint64>(w.Text.size()));
    }
    const QJsonObject seen = ReadWithPython(names);
    for (qsizetype i = 0; i < names.size(); ++i) {
        const Written& w = written[static_cast<std::size_t>(i)];
        SCOPED_TRACE(w.Subject.substr(0, 30));
        const QJsonObject s = seen[names[i]].toObject();
        EXPECT_EQ(Str(s["subject"]), w.Subject);
        // Names that fit one encoded word through the modern header classes too; longer ones
        // through the readers that join adjacent words (see utf8_reader.py).
        const bool longNames = i == 3;
        // The "from" form is left out for the long name, as the comment above explains;
        // "from_words" is checked for all four messages.
        for (const char* key : {"from", "from_words"}) {
            if (longNames && key == std::string("from"))
                continue;
            const QJsonArray from = s[key].toArray()[0].toArray();
            EXPECT_EQ(Str(from[0]), longNames ? draft.From.Name : Zoe) << key;
            EXPECT_EQ(Str(from[1]), "zoe@example.org") << key;
        }
        for (const char* key : {"to", "to_words"}) {
            const QJsonArray to = s[key].toArray();
            ASSERT_EQ(to.size(), static_cast<qsizetype>(w.To.size())) << key;
            for (std::size_t k = 0; k < w.To.size(); ++k) {
                const QJsonArray one = to[static_cast<qsizetype>(k)].toArray();
                EXPECT_EQ(Str(one[0]), w.To[k].first) << key;
                EXPECT_EQ(Str(one[1]), w.To[k].second) << key;
            }
        }
        if (longNames) {
            EXPECT_EQ(Str(s["cc_words"].toArray()[0].toArray()[0]), draft.CC[0].Name);
        }
        EXPECT_FALSE(s["date"].isNull());
        EXPECT_FALSE(s["message_id"].isNull());
        EXPECT_EQ(WithoutCR(Str(s["body"])), w.Body);
        EXPECT_EQ(Str(s["body_charset"]), "utf-8");
        const QJsonArray atts = s["attachments"].toArray();
        // Fatal, because atts[0] is read when a file is expected.
        ASSERT_EQ(atts.size(), w.FileName.empty() ? 0 : 1);
        if (!w.FileName.empty()) {
            EXPECT_EQ(Str(atts[0].toObject()["filename"]), w.FileName);
            EXPECT_EQ(Str(atts[0].toObject()["type"]), "application/pdf");
            EXPECT_EQ(Str(atts[0].toObject()["data"]), Hex(Pdf));
        }
        // Parser complaints count as failures, even where the values came out right; they are
        // printed as JSON.
        EXPECT_TRUE(s["defects"].toArray().isEmpty())
            << QJsonDocument(s["defects"].toArray()).toJson().toStdString();
    }
}

TEST(Utf8Writer, ComponentDefaultStaysUsAscii) {
    TmsMessage m;
    EXPECT_EQ(m.CharSet(), csUSASCII);
    m.SetCharSet(csUTF8);
    const QJsonObject json = m.SaveComponent();
    // The charset is stored by name, so the text "csUTF8" is part of the saved form and has to
    // stay stable.
    EXPECT_EQ(json["CharSet"].toString(), "csUTF8");
    TmsMessage back;
    back.LoadComponent(json);
    EXPECT_EQ(back.CharSet(), csUTF8);
}

TEST(Utf8Writer, QuotedPrintableLinesKeepTheLimitAndDecodeBack) {
    // Runs of escapes where a line must break, a dot and a blank at the edges, "=" signs.
    const std::string rows[] = {
        Repeat("a", 70) + Repeat("\xC3\xA9", 40) + Repeat("b", 200),
        ". leading dot and a trailing blank ",
        Repeat("x=y ", 40),
        Repeat("\xE6\x9D\xB1", 60),
        "",
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE(row.substr(0, 30));
        const std::vector<std::string> lines = QuotedPrintableLines(row);
        TStringList list;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            list.Add(lines[i]);
            EXPECT_LE(lines[i].size(), 76u) << lines[i];
            // No line may start with a dot, so mail transport has nothing to double or strip.
            // substr also works on the empty line, where front() would not.
            EXPECT_NE(lines[i].substr(0, 1), ".") << lines[i];
            if (i + 1 < lines.size()) {
                // The "=" at the end is a soft break: the decoder joins the next line to it
                // without a line break.
                EXPECT_EQ(lines[i].back(), '=') << lines[i];
            } else {
                // A blank at the end of the last line could be lost on the way, so it has to be
                // escaped. The empty row gives an empty line, which is allowed.
                EXPECT_TRUE(lines[i].empty() ||
                            (lines[i].back() != ' ' && lines[i].back() != '\t'));
            }
        }
        TMemoryStream decoded;
        TQuotedPrintable(&decoded, &list).Decode(true);
        std::string text = decoded.Data();
        // The rows hold no line break, so one that the decoder puts at the end is removed before
        // comparing.
        if (text.ends_with("\r\n"))
            text.resize(text.size() - 2);
        EXPECT_EQ(text, row);
    }
    const std::string encoded = Repeat("=C3=A9", 30); // 180 characters of escapes
    std::string back;
    for (const std::string& piece : RewrapQuotedPrintable(encoded)) {
        EXPECT_LE(piece.size(), 76u);
        // Taking off the soft break and joining the pieces must restore the text. With 75 usable
        // characters per piece, the 180 characters need at least three.
        back += piece.back() == '=' ? piece.substr(0, piece.size() - 1) : piece;
    }
    EXPECT_EQ(back, encoded);
}

TEST(Utf8Writer, BodiesAndEnclosedMessagesKeepTheirForms) {
    // Mostly ASCII with a long run of accents: quoted-printable, no line past 76.
    const std::string text = Repeat("word ", 60) + Repeat("\xC3\xA9", 50) + "\n";
    auto m = Utf8Message("Subject", {text}, "");
    TMemoryStream out;
    m->SaveToStream(out);
    TmsDraft draft;
    draft.From = {"Zoe", "zoe@example.org"};
    draft.To = {{"Bob", "bob@example.org"}};
    draft.Text = text;
    const std::string inner = "From: a@example.org\r\nSubject: inner\r\n\r\nHello\r\n";
    draft.Attachments = {{"inner.eml", "message/rfc822", inner}};
    const std::string composed = ComposeMessage(draft);
    for (const std::string& message : {out.Data(), composed}) {
        EXPECT_NE(message.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
        // Holds for all lines of both messages, headers and enclosed message included.
        for (const std::string& line : Split(message))
            EXPECT_LE(line.size(), 76u) << line;
    }
    // RFC 2046: a message inside another is never Base64.
    EXPECT_NE(
        composed.find("message/rfc822; name=\"inner.eml\"\r\nContent-Transfer-Encoding: 7bit"),
        std::string::npos)
        << composed;
    // The enclosed message stands in the output byte for byte, with no line refolded.
    EXPECT_NE(composed.find(inner), std::string::npos);
}
