// The MIME part tree reader: structure, parameters and the content decoders.
#include "message/msmimetree.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace ms;

namespace {

// Message text with LF written as CR LF.
std::string Crlf(std::string_view Text) {
    // Text must hold bare LF only: a CR goes in before each LF unseen, so a CR LF passed in would
    // come out as CR CR LF.
    std::string out;
    for (char c : Text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Headers must end with its own line end, because the CR LF added here is the blank line that
// closes the header block. The check is an EXPECT since the ASSERT macros return without a value
// and so cannot stand in a function that returns a string. The content is returned as a string of
// its own, so it outlives the local tree.
std::string LeafContent(std::string_view Headers, std::string_view Body) {
    const TmsMimeTree tree(std::string(Headers) + "\r\n" + std::string(Body));
    EXPECT_TRUE(tree.Root().IsLeaf());
    return tree.Root().Decoded();
}

} // namespace

TEST(MimeTree, ParametersJoinContinuationsAndApplyCharsets) {
    struct Case {
        const char* Value;
        const char* Param;
        const char* Expected;
    };
    // Sections written name*0, name*1 are joined by their number and not by their place, so name*1
    // before name*0 still gives "first-second". Percent escapes count only in a section whose name
    // ends in a star: after name*0* the plain name*1="%41" stays "%41". Where both name and name*
    // are given, the starred one wins. An unquoted value runs on through blanks, so "plain.txt (a
    // comment)" keeps its comment, while a comment standing before a parameter is skipped.
    const Case cases[] = {
        {"text/plain; name=\"a \\\"b\\\".txt\"", "name", "a \"b\".txt"},
        {"text/plain; name=plain.txt (a comment)", "name", "plain.txt (a comment)"},
        {"text/plain; (comment) charset=us-ascii", "charset", "us-ascii"},
        {"x/y; name*=UTF-8''%E2%82%AC%20sign.txt", "name", "\xE2\x82\xAC sign.txt"},
        {"x/y; name*=iso-8859-1'de'caf%E9.txt", "name", "caf\xC3\xA9.txt"},
        {"x/y; name*0=\"long-\"; name*1=\"name\"; name*2=.txt", "name", "long-name.txt"},
        {"x/y; name*1=\"second\"; name*0=\"first-\"", "name", "first-second"},
        {"x/y; name*0*=utf-8''%C3%BC; name*1=\"%41\"", "name", "\xC3\xBC%41"},
        {"x/y; name=\"fallback\"; name*=utf-8''preferred", "name", "preferred"},
        {"multipart/mixed; boundary=\"a;b=\\\"c\\\"\"; x=1", "boundary", "a;b=\"c\""},
        {"multipart/mixed; BOUNDARY=Up", "boundary", "Up"},
        {"x/y; name=caf\xE9", "name", "caf\xC3\xA9"},
        {"x/y; flag; name=ok", "name", "ok"},
        {"x/y; name=\"unterminated", "name", "unterminated"},
        // A comment that ends in a lone backslash at the very end of the value.
        {"x/y; name=ok; (note\\", "name", "ok"},
    };
    // The marker "<absent>" tells a parameter that was not found from one with an empty value.
    // Names are compared exactly, so the row with BOUNDARY passes only because the parser
    // lower-cases parameter names. With duplicates, the last match would be the one compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        const auto [type, params] = ParseMimeHeaderValue(c.Value);
        std::string found = "<absent>";
        for (const auto& p : params)
            if (p.Name == c.Param)
                found = p.Value;
        EXPECT_EQ(found, c.Expected);
    }
    // The type is trimmed on both sides and lower-cased, so callers can compare it with a plain
    // string.
    EXPECT_EQ(ParseMimeHeaderValue(" Text/HTML ; charset=x").first, "text/html");
}

TEST(MimeTree, EncodedWordsBecomeUtf8) {
    // In the Q form an underscore stands for a blank, and text that follows the word directly
    // stays joined to it.
    EXPECT_EQ(DecodeMimeWords("=?iso-8859-1?Q?caf=E9_au_lait?=.txt"), "caf\xC3\xA9 au lait.txt");
    // The blank between two adjacent words is dropped; the one blank in the result comes from the
    // underscore in "_x".
    EXPECT_EQ(DecodeMimeWords("=?UTF-8?B?4oKs?= =?utf-8?q?_x?="), "\xE2\x82\xAC x");
    EXPECT_EQ(DecodeMimeWords("a =?utf-8?b?Yg==?= c"), "a b c");
    EXPECT_EQ(DecodeMimeWords("=?broken"), "=?broken");
    // The byte FF can never occur in UTF-8 and the charset is unknown, so it is read as
    // ISO-8859-1: U+00FF, written C3 BF in UTF-8.
    EXPECT_EQ(MimeTextToUtf8("\xFF", "no-such-charset"), "\xC3\xBF");
    EXPECT_EQ(MimeTextToUtf8("\xE2\x82\xAC", ""), "\xE2\x82\xAC");
}

TEST(MimeTree, ContentDecodersAreLenient) {
    struct Case {
        const char* Encoding;
        std::string Body;
        std::string Expected;
    };
    // Base64 works in groups of four characters for three bytes. "SGVsbA" is one full group,
    // "Hel", and two characters whose 12 bits still hold one whole byte, "l"; a lone character has
    // only 6 bits and yields nothing. In the uuencoded rows the first character of a line is the
    // byte count plus 32: "#" is 3, and "$" is 4, one more than the four characters after it
    // carry, so the missing byte is filled with zero.
    const Case cases[] = {
        {"base64", "SGVs\r\nbG8=\r\n", "Hello"},
        {"base64", "SG Vs*bG8", "Hello"}, // blanks and a stray character skipped
        {"base64", "SGk=SGk=", "HiHi"},   // a second group after padding
        {"base64", "SGVsbA", "Hell"},     // padding missing
        {"base64", "S", ""},              // a lone character carries no byte
        {"quoted-printable", "a=3Db=\r\nc  \r\nd=3d", "a=bc\r\nd="},
        {"quoted-printable", "x=ZZy=4\r\n", "x=ZZy=4\r\n"}, // broken escapes stay
        {"quoted-printable", "end=  \r\nnext", "endnext"},  // soft break with trailing blanks
        {"quoted-printable", "unix\nlines=\n!", "unix\nlines!"},
        {"x-uuencode", "begin 644 f\r\n#8V%T\r\n`\r\nend\r\n", "cat"},
        {"x-uue", "#8V%T\r\n", "cat"}, // no begin line: all is data
        {"uuencode", "begin 600 f\n$8V%T\n`\n", std::string("cat\0", 4)}, // count past the data
        {"8bit", "caf\xE9\r\n", "caf\xE9\r\n"},
        {"x-unknown", "kept=3D", "kept=3D"},
    };
    for (const Case& c : cases) {
        // The encoding alone would not name the failing row, as several rows share one, so the
        // body goes into the trace too.
        SCOPED_TRACE(std::string(c.Encoding) + ": " + c.Body);
        EXPECT_EQ(
            LeafContent(std::string("Content-Transfer-Encoding: ") + c.Encoding + "\r\n", c.Body),
            c.Expected);
    }
}

// Forty thousand lines of eight base64 characters carry six bytes each, 240000 in all. That is
// enough for the decoder to call its sink more than once, so a group lost or doubled where two
// pieces meet would show in the sum or in the repeating pattern.
TEST(MimeTree, LargeContentArrivesInPiecesThatAddUp) {
    std::string b64;
    for (int i = 0; i < 40000; ++i)
        b64 += "AAECAwQF\r\n"; // 0..5, six bytes a line
    const TmsMimeTree tree("Content-Transfer-Encoding: base64\r\n\r\n" + b64);
    std::vector<std::size_t> sizes;
    std::string joined;
    // Each piece is copied inside the call, so the test does not rely on a view staying valid
    // after the sink returns.
    tree.Root().Decode([&](std::string_view s) {
        sizes.push_back(s.size());
        joined.append(s);
    });
    EXPECT_GT(sizes.size(), 1u);
    ASSERT_EQ(joined.size(), 240000u);
    // An ASSERT stops at the first wrong byte, where an EXPECT could report thousands of them.
    for (std::size_t i = 0; i < joined.size(); ++i)
        ASSERT_EQ(joined[i], static_cast<char>(i % 6)) << i;
    EXPECT_EQ(joined, tree.Root().Decoded());
}

TEST(MimeTree, MultipartKeepsPreambleEpilogueAndViewsOfTheText) {
    // The separator has trailing blanks and the closing line a trailing tab; both must still be
    // taken as boundary lines.
    const std::string text = Crlf("Content-Type: multipart/mixed; boundary=\"xy\"\n"
                                  "\n"
                                  "pre\n"
                                  "--xy\n"
                                  "Content-Type: text/plain\n"
                                  "\n"
                                  "one\n"
                                  "--xy  \n"
                                  "no headers here\n"
                                  "--xy--\t\n"
                                  "epi\n");
    // This tree looks into the caller's text instead of holding its own, so text has to outlive
    // the tree and stay unchanged.
    const TmsMimeTree tree = TmsMimeTree::OverView(text);
    const TmsMimePart& root = tree.Root();
    ASSERT_TRUE(root.IsMultipart());
    // The line end before a boundary line belongs to the boundary, so the preamble is "pre" and
    // the first body is "one", both without CR LF. No boundary follows the epilogue, which
    // therefore keeps its line end.
    EXPECT_EQ(root.Preamble(), "pre");
    EXPECT_EQ(root.Epilogue(), "epi\r\n");
    EXPECT_FALSE(root.ClosingBoundaryMissing());
    ASSERT_EQ(root.Parts().size(), 2u);
    const TmsMimePart& one = *root.Parts()[0];
    EXPECT_EQ(one.Body(), "one");
    EXPECT_EQ(one.Raw(), "Content-Type: text/plain\r\n\r\none");
    // Comparing addresses, not characters, proves that the part is a view into the given text and
    // not a copy.
    EXPECT_EQ(one.Raw().data(), text.data() + text.find("Content-Type: text/plain"));
    EXPECT_EQ(one.Parent(), &root);
    EXPECT_EQ(one.Depth(), 1);
    // A part that starts without headers is all content, typed text/plain.
    const TmsMimePart& two = *root.Parts()[1];
    EXPECT_TRUE(two.Headers().empty());
    EXPECT_EQ(two.ContentType(), "text/plain");
    EXPECT_EQ(two.Body(), "no headers here");
}

TEST(MimeTree, BoundariesMatchOnlyWholeLines) {
    // The inner boundary starts with the outer one; neither may be taken for the other.
    const std::string text = Crlf("Content-Type: multipart/mixed; boundary=abc\n\n"
                                  "--abc\n"
                                  "Content-Type: multipart/alternative; boundary=abc-1\n\n"
                                  "--abc-1\n\nfirst\n"
                                  "--abc-1\n\nsecond --abc\n"
                                  "--abc-1--\n"
                                  "--abc\n\nlast\n"
                                  "--abc--\n");
    const TmsMimeTree tree(text);
    const auto& parts = tree.Root().Parts();
    ASSERT_EQ(parts.size(), 2u);
    // The nested part is checked with ASSERT before its children are indexed, because a wrongly
    // split outer level would leave nothing to index.
    ASSERT_TRUE(parts[0]->IsMultipart());
    ASSERT_EQ(parts[0]->Parts().size(), 2u);
    EXPECT_EQ(parts[0]->Parts()[0]->Decoded(), "first");
    // The "--abc" here stands in the middle of a line, so it is content and ends neither the inner
    // nor the outer part.
    EXPECT_EQ(parts[0]->Parts()[1]->Decoded(), "second --abc");
    EXPECT_EQ(parts[1]->Decoded(), "last");
}

TEST(MimeTree, UnclosedAndEmptyMultipartsEndAtTheirParent) {
    const TmsMimeTree unclosed(Crlf("Content-Type: multipart/mixed; boundary=b\n\n"
                                    "--b\n\nonly part\nstill the part\n"));
    // With no boundary line after it, the part runs to the end of the text, and its last CR LF is
    // content.
    ASSERT_EQ(unclosed.Root().Parts().size(), 1u);
    EXPECT_TRUE(unclosed.Root().ClosingBoundaryMissing());
    EXPECT_EQ(unclosed.Root().Parts()[0]->Decoded(), "only part\r\nstill the part\r\n");

    const TmsMimeTree none(Crlf("Content-Type: multipart/mixed; boundary=b\n\nno parts\n"));
    EXPECT_TRUE(none.Root().IsMultipart());
    EXPECT_TRUE(none.Root().Parts().empty());
    EXPECT_EQ(none.Root().Preamble(), "no parts\r\n");

    // Without a boundary, or under an encoding that hides its lines, a multipart is a leaf.
    const TmsMimeTree noBoundary("Content-Type: multipart/mixed\r\n\r\n--b\r\n");
    EXPECT_TRUE(noBoundary.Root().IsLeaf());
    // The enclosed message is not parsed through its base64 coat. The part stays a leaf, and
    // decoding it gives the message text as plain bytes, which a caller could parse in turn.
    const TmsMimeTree encoded(
        "Content-Type: message/rfc822\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nU3ViamVjdDogeA0KDQpoaQ==\r\n");
    EXPECT_TRUE(encoded.Root().IsLeaf());
    EXPECT_EQ(encoded.Root().Decoded(), "Subject: x\r\n\r\nhi");
}

TEST(MimeTree, HeadersFoldAndKeepTheirOrder) {
    // Seven header lines make five fields, because the lines that begin with a blank or a tab
    // belong to the field above them.
    const TmsMimeTree tree(Crlf("Subject: one\n two\nX-Empty:\nContent-Type: text/html;\n"
                                "\tcharset=\"utf-8\"\nContent-Disposition: ATTACHMENT; "
                                "filename=\"x.html\"\nContent-Transfer-Encoding: 8BIT\n\nbody"));
    const TmsMimePart& root = tree.Root();
    ASSERT_EQ(root.Headers().size(), 5u);
    // The stored name keeps its spelling, while the lookups that follow ignore case.
    EXPECT_EQ(root.Headers()[0].Name, "Subject");
    EXPECT_EQ(root.Header("subject"), "one two");
    // Header returns an empty string both for an absent field and for one without a value, so only
    // HasHeader can tell them apart.
    EXPECT_TRUE(root.HasHeader("x-empty"));
    EXPECT_EQ(root.Header("X-Empty"), "");
    EXPECT_EQ(root.ContentType(), "text/html");
    EXPECT_EQ(root.Parameter("charset"), "utf-8");
    EXPECT_EQ(root.Disposition(), "attachment");
    EXPECT_EQ(root.FileName(), "x.html");
    EXPECT_EQ(root.Encoding(), TmsPartEncoding::pe8Bit);
    EXPECT_EQ(root.EncodingName(), "8bit");
    EXPECT_EQ(root.Body(), "body");
}

TEST(MimeTree, DepthAndPartLimitsRaiseClearErrors) {
    // Enclosed messages, each one level deeper.
    std::string deep = "Subject: leaf\r\n\r\nbottom";
    for (int i = 0; i < 5; ++i)
        deep = "Content-Type: message/rfc822\r\n\r\n" + deep;
    EXPECT_NO_THROW(TmsMimeTree(deep, 5));
    try {
        TmsMimeTree tree(deep, 4);
        // Reached only if the constructor accepts the text, as the exception leaves the block
        // before this line.
        FAIL() << "no error past the depth limit";
    } catch (const EMimeTreeError& e) {
        EXPECT_EQ(e.Message(), "The message nests its parts deeper than 4 levels");
    }
    std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    // Ten parts and the root make eleven, and the root counts toward the limit: 11 passes and 10
    // does not. The 32 only leaves the depth limit out of play.
    for (int i = 0; i < 10; ++i)
        many += "--b\r\n\r\nx\r\n";
    EXPECT_NO_THROW(TmsMimeTree(many, 32, 11));
    EXPECT_THROW(TmsMimeTree(many, 32, 10), EMimeTreeError);

    const TmsMimeTree tree(deep);
    int count = 0;
    // Each message holds exactly one other, and a part is visited before what it encloses, so the
    // depth of each part equals the number of parts visited before it.
    tree.ForEachPart([&](const TmsMimePart& p) { EXPECT_EQ(p.Depth(), count++); });
    EXPECT_EQ(count, 6);
}

TEST(MimeTree, LenientFormsOfOtherReaders) {
    // Each row: a message, then what the tree must show of it.
    struct Case {
        const char* Name;
        std::string Text;
        std::string Subject;     // the root's Subject header
        std::string Type;        // the root's content type
        std::string FileName;    // the last leaf's file name
        std::string LastContent; // the last leaf's decoded content
    };
    // In the row with the folded blank both headers name a file, and the name from
    // Content-Disposition wins over the one from Content-Type.
    const Case cases[] = {
        {"mbox separator line",
         Crlf("From ann@example.org Mon Jan  1 00:00:00 2024\nSubject: saved\n"
              "Content-Type: text/plain\n\nbody\n"),
         "saved", "text/plain", "", "body\r\n"},
        {"stray fold before the first field",
         Crlf(" stray\n\tfold\nSubject: after\nContent-Type: text/html\n\n<p>\n"), "after",
         "text/html", "", "<p>\r\n"},
        {"fold keeps its blank",
         Crlf("Subject: s\nContent-Type: application/pdf;\n name=\"x.pdf\"\n"
              "Content-Disposition: attachment;\n\tfilename=\"y.pdf\"\n\n%PDF\n"),
         "s", "application/pdf", "y.pdf", "%PDF\r\n"},
        {"closing line with characters after it",
         Crlf("Subject: m\nContent-Type: multipart/mixed; boundary=XY\n\n--XY\n\ntext\n--XY\n"
              "Content-Type: application/octet-stream; name=a.bin\n\ndata\n--XY-->\n"
              "epilogue a sender wrote\n"),
         "m", "multipart/mixed", "a.bin", "data"},
        {"indented content without headers stays content",
         Crlf("  indented first line\nplain text\n"), "", "text/plain", "",
         Crlf("  indented first line\nplain text\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TmsMimeTree tree(c.Text);
        EXPECT_EQ(tree.Root().Header("Subject"), c.Subject);
        EXPECT_EQ(tree.Root().ContentType(), c.Type);
        // Each leaf visited overwrites the pointer, so the last one in visiting order remains. It
        // points into the tree, which lives to the end of this pass.
        const TmsMimePart* last = nullptr;
        tree.ForEachPart([&](const TmsMimePart& p) {
            if (p.IsLeaf())
                last = &p;
        });
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->FileName(), c.FileName);
        EXPECT_EQ(last->Decoded(), c.LastContent);
    }

    // The fold's blank stays in the value, so the parameter after it is a parameter.
    const TmsMimeTree folded(Crlf("Content-Type: application/pdf\n name=\"x.pdf\"\n\n%PDF\n"));
    EXPECT_EQ(folded.Root().Header("Content-Type"), "application/pdf name=\"x.pdf\"");
    EXPECT_EQ(folded.Root().ContentType(), "application/pdf");
    // No semicolon stands before the parameter; the blank left by the fold is enough to end the
    // type and start a parameter.
    EXPECT_EQ(folded.Root().FileName(), "x.pdf");
    // Blanks around the slash are removed, and the comment neither joins the type nor counts as a
    // parameter.
    const auto [spaced, none] = ParseMimeHeaderValue(" Text / Plain (comment)");
    EXPECT_EQ(spaced, "text/plain");
    EXPECT_TRUE(none.empty());

    // After the closing line with characters after it, the rest is the epilogue.
    const TmsMimeTree closed(cases[3].Text);
    ASSERT_EQ(closed.Root().Parts().size(), 2u);
    EXPECT_FALSE(closed.Root().ClosingBoundaryMissing());
    EXPECT_EQ(closed.Root().Epilogue(), "epilogue a sender wrote\r\n");

    // A boundary that never comes: the whole body is the preamble, none of it lost.
    const TmsMimeTree lost(Crlf("Content-Type: multipart/mixed; boundary=nowhere\n\n"
                                "--elsewhere\n\nall of it\n"));
    EXPECT_TRUE(lost.Root().Parts().empty());
    EXPECT_TRUE(lost.Root().ClosingBoundaryMissing());
    // "--elsewhere" looks like a boundary line but is not the declared one, so it does not split
    // the body.
    EXPECT_EQ(lost.Root().Preamble(), lost.Root().Body());
    EXPECT_EQ(lost.Root().Preamble(), Crlf("--elsewhere\n\nall of it\n"));
}
