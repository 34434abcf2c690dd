#include "message/mscoding.h"

#include "core/msexcept.h"
#include "core/msstream.h"
#include "core/msstringlist.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ms::TMemoryStream;
using ms::TQuotedPrintable;
using ms::TStringList;

std::string B64Enc(const std::string& s, int maxLen = 255) {
    std::string d;
    ms::Base64Encode(s, d, maxLen);
    return d;
}

std::string B64Dec(const std::string& s, int maxLen = 255) {
    std::string d;
    ms::Base64Decode(s, d, maxLen);
    return d;
}

std::string RandomBytes(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(byte(rng));
    return s;
}

std::vector<std::string> EncodeQP(const std::string& bytes) {
    TMemoryStream stream(bytes);
    TStringList lines;
    TQuotedPrintable(&stream, &lines).Encode();
    return lines.Lines();
}

std::string DecodeQP(const std::vector<std::string>& lines) {
    TStringList list(lines);
    TMemoryStream stream;
    TQuotedPrintable(&stream, &list).Decode();
    return stream.Data();
}

std::string Words(const std::string& s) {
    std::string d;
    ms::DecodeEncodedWords(s, d);
    return d;
}

// ---- Base64 ----

TEST(Base64, EncodeTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {"Hello World", "SGVsbG8gV29ybGQ="},
        {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(B64Enc(c.in), c.out) << c.in;
}

TEST(Base64, EncodeLengthLimits) {
    std::mt19937 rng(7);
    std::string in189 = RandomBytes(rng, 189);
    std::string out = B64Enc(in189);
    EXPECT_EQ(out.size(), 252u);
    EXPECT_EQ(out.find('='), std::string::npos);

    // Past 189 bytes the padded text is cut at 255 characters; what is left still decodes to the
    // leading bytes.
    std::string in190 = in189 + "x";
    std::string cut = B64Enc(in190);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.substr(0, 252), out);
    EXPECT_EQ(B64Dec(cut), in190);

    // Input beyond 255 bytes is a short string: only the first 255 are encoded.
    std::string in300 = RandomBytes(rng, 300);
    EXPECT_EQ(B64Enc(in300, 1000), B64Enc(in300.substr(0, 255), 1000));
    EXPECT_EQ(B64Enc(in300, 1000).size(), 340u);

    EXPECT_EQ(B64Enc("ABC", 2), "QU");
    EXPECT_EQ(B64Enc("A", 3), "QQ=");
    EXPECT_EQ(B64Enc("A", 0), "");
}

TEST(Base64, DecodeTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"", ""},
        {".", ""},
        {"SGVsbG8gV29ybGQ=", "Hello World"},
        {"AP8Q", std::string("\0\xff\x10", 3)},
        // An incomplete last group gives the whole bytes its characters hold.
        {"QUI", "AB"},
        {"QQ", "A"},
        {"Q", ""},
        {"QUJDQQ", "ABCA"},
        // Pads are OR-ed in as 255: inside the text they spoil the bytes of their group.
        {"QQ==QUJD", std::string("A\x3F\xFF", 3) + "ABC"},
        // More pads at the end than bytes decoded empties the result.
        {"====", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(B64Dec(c.in), c.out) << c.in;
}

TEST(Base64, DecodeInvalidCharacter) {
    for (std::string in : {"QU JD", "QUJD\r\n", "QUJD\n", "QU-D", "QUJD\t", "QQ=\x80", ".."}) {
        std::string dest = "stale";
        try {
            ms::Base64Decode(in, dest);
            ADD_FAILURE() << "no error for " << in;
        } catch (const ms::EInOutError& e) {
            EXPECT_EQ(e.Message(), "Invalid Character");
        }
    }
    // What was decoded before the bad character stays in Dest.
    std::string dest;
    EXPECT_THROW(ms::Base64Decode("QUJDQUJD QQ==", dest), ms::EInOutError);
    EXPECT_EQ(dest, "ABCABC");
}

TEST(Base64, DecodeMaxLenAndShortInput) {
    EXPECT_EQ(B64Dec("QUJD", 2), "AB");
    // The pad count is taken off what MaxLen left.
    EXPECT_EQ(B64Dec("QUI=", 1), "");
    // Only the first 255 characters are read: 63 groups and the incomplete group "QUJ".
    std::string in;
    for (int i = 0; i < 64; ++i)
        in += "QUJD";
    std::string out = B64Dec(in, 1000);
    EXPECT_EQ(out.size(), 191u);
    EXPECT_EQ(out.substr(186), "ABCAB");
}

// A data line at full length decodes as the short rules decode its pieces: the same result for
// every line up to 255 characters, and the whole of a longer one.
TEST(Base64, DecodeLineTakesTheWholeLine) {
    std::mt19937 rng(7);
    for (const std::string in : {"QQ==", "QUI", "Q", "", ".", "QQ==QUJD", "====", "AP8Q"}) {
        std::string line = "stale";
        ms::Base64DecodeLine(in, line);
        EXPECT_EQ(line, B64Dec(in)) << in;
    }
    std::string long64, bytes;
    for (int i = 0; i < 40; ++i) {
        const std::string piece = RandomBytes(rng, 57);
        bytes += piece;
        long64 += B64Enc(piece);
    }
    long64 += "QUI=";
    bytes += "AB";
    std::string out;
    ms::Base64DecodeLine(long64, out);
    EXPECT_EQ(out, bytes);
    ms::Base64DecodeLine(long64, long64);
    EXPECT_EQ(long64, bytes);

    // A bad character far beyond the 255th is found, and what came before it stays.
    std::string bad = std::string(400, 'A') + "*AAA";
    EXPECT_THROW(ms::Base64DecodeLine(bad, out), ms::EInOutError);
    EXPECT_EQ(out, std::string(300, '\0'));
}

TEST(Base64, SourceMayBeDest) {
    std::string s = "QUJD";
    ms::Base64Decode(s, s);
    EXPECT_EQ(s, "ABC");
    ms::Base64Encode(s, s);
    EXPECT_EQ(s, "QUJD");
}

TEST(Base64, CharValue) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(ms::Base64CharValue(alphabet[i]), i) << alphabet[i];
    EXPECT_EQ(ms::Base64CharValue('='), 255);
    int invalid = 0;
    for (int c = 0; c < 256; ++c) {
        char ch = static_cast<char>(c);
        if (alphabet.find(ch) != std::string::npos || ch == '=')
            continue;
        EXPECT_THROW(ms::Base64CharValue(ch), ms::EInOutError) << c;
        ++invalid;
    }
    EXPECT_EQ(invalid, 256 - 65);
}

TEST(Base64, RoundTripRandom) {
    std::mt19937 rng(20240601);
    for (int i = 0; i < 2000; ++i) {
        std::string in = RandomBytes(rng, static_cast<std::size_t>(i % 190));
        std::string enc = B64Enc(in);
        ASSERT_EQ(enc.size() % 4, 0u);
        ASSERT_EQ(B64Dec(enc), in) << i;
    }
}

// ---- quoted-printable lines ----

TEST(QuotedPrintable, EncodeLineTable) {
    struct Case {
        std::string in;
        bool soft;
        std::string out;
    } cases[] = {
        {"a=b", false, "a=3Db"},
        {"\t", false, "=09"},
        {"\xE9", false, "=E9"},
        {"\x05", false, "=05"},
        {"\r\n", false, "=0D=0A"},
        {"\x7F~ ", false, "\x7F~ "},
        {"ends in space ", false, "ends in space "},
        {"a\t=", true, "a=09="},
        {"==", true, "=3D="},
        {"=", false, "=3D"},
        {"=", true, "="},
        {"", true, ""},
    };
    TQuotedPrintable qp(nullptr, nullptr);
    for (const auto& c : cases) {
        std::string line = c.in;
        qp.EncodeLine(line, c.soft);
        EXPECT_EQ(line, c.out) << c.in;
    }
}

TEST(QuotedPrintable, EncodeLineCutsAt255) {
    TQuotedPrintable qp(nullptr, nullptr);
    std::string expected;
    for (int i = 0; i < 85; ++i)
        expected += "=FF";
    for (bool soft : {false, true}) {
        std::string line(100, '\xFF');
        if (soft)
            line += '=';
        qp.EncodeLine(line, soft);
        EXPECT_EQ(line, expected) << soft;
    }
}

TEST(QuotedPrintable, DecodeLineTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"=41=42", "AB"}, {"a=3D", "a="}, {"=3d", "="},
        {"=4G", "=4G"},   {"==41", "=A"}, {"x=A", "x\n"}, // one digit before the end of the line
        {"=", "="},       {"a=", "a="},   {"=C3=A9t=C3=A9", "\xC3\xA9t\xC3\xA9"},
        {"=2541", "%41"}, // a produced byte is not examined again
    };
    TQuotedPrintable qp(nullptr, nullptr);
    for (const auto& c : cases) {
        std::string line = c.in;
        qp.DecodeLine(line);
        EXPECT_EQ(line, c.out) << c.in;
    }
}

TEST(QuotedPrintable, SplitParagraph) {
    TQuotedPrintable qp(nullptr, nullptr);
    TStringList pieces;
    pieces.Add("stale");
    qp.SplitParagraph("", 65, pieces);
    EXPECT_EQ(pieces.Lines(), std::vector<std::string>{""});
    qp.SplitParagraph("one two three", 5, pieces);
    EXPECT_EQ(pieces.Lines(), (std::vector<std::string>{"one=", " two=", " thre=", "e"}));
}

// ---- TQuotedPrintable::Encode ----

TEST(QuotedPrintable, EncodeTable) {
    const std::string a65(65, 'a');
    const std::string hundred = std::string(65, 'x') + std::string(35, 'y');
    // Short words: positions 2..66 hold a space at 60 (0-based 59), the last one there.
    const std::string words = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll "
                              "mmmmmmm nnnn oooo";
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"hard cut", hundred, {std::string(65, 'x') + "=", std::string(35, 'y')}},
        {"words",
         words,
         {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll=", " mmmmmmm nnnn oooo"}},
        {"space at 66", a65 + " bbb", {a65 + "=", " bbb"}},
        {"exact 65", a65, {a65 + "=", ""}},
        {"crlf crlf", "x\r\n\r\ny", {"x", "", "y"}},
        {"lf lf", "x\n\ny", {"x", "y"}},
        {"lf cr", "x\n\ry", {"x", "y"}},
        {"cr cr", "x\r\ry", {"x", "y"}},
        {"crlf cr", "x\r\n\ry", {"x", "", "y"}},
        {"last lf is text", "abc\n", {"abc=0A"}},
        {"last crlf", "abc\r\n", {"abc"}},
        {"lone lf", "\n", {"=0A"}},
        {"zero byte", std::string("ab\0cd\r\nef", 9), {"ab", "ef"}},
        {"escapes", "caf\xE9 = ok\t", {"caf=E9 =3D ok=09"}},
        {"escape at cut", std::string(64, 'a') + "==", {std::string(64, 'a') + "=3D=", "=3D"}},
        {"empty stream", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeQP(c.in), c.out) << c.name;
}

TEST(QuotedPrintable, EncodeAppendsAndStartsAtZero) {
    TMemoryStream stream(std::string("one\r\ntwo"));
    stream.Seek(0, ms::TSeekOrigin::soEnd);
    TStringList lines;
    lines.Add("kept");
    TQuotedPrintable(&stream, &lines).Encode();
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"kept", "one", "two"}));
    EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(QuotedPrintable, EncodeParagraphLimit) {
    // 24,575 bytes fit, also when the paragraph is the end of the stream.
    for (const std::string& tail : {std::string("\r\n"), std::string()}) {
        std::vector<std::string> lines = EncodeQP(std::string(24575, 'a') + tail);
        EXPECT_EQ(lines.size(), 24575u / 65 + 1);
    }
    TMemoryStream stream(std::string("abc\r\n") + std::string(24576, 'a') + "\r\nz");
    TStringList lines;
    try {
        TQuotedPrintable(&stream, &lines).Encode();
        ADD_FAILURE() << "no error";
    } catch (const ms::Exception& e) {
        EXPECT_EQ(e.Message(), "Paragraph is too large");
    }
    EXPECT_EQ(lines.Lines(), std::vector<std::string>{"abc"});
}

// The writer encodes body lines one paragraph at a time; that must be what Encode makes of the
// line followed by CR LF, and a paragraph that does not fit must fail before any line is out.
TEST(QuotedPrintable, EncodeParagraphMatchesEncode) {
    for (const std::string& paragraph :
         {std::string(), std::string("."), std::string(65, 'a'), std::string(64, 'a') + "==",
          std::string("caf\xE9 = ok\t"), std::string("ab\0cd", 5), std::string(24575, 'w'),
          std::string(
              "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmmmmm nnnn oooo")}) {
        std::vector<std::string> lines;
        TQuotedPrintable::EncodeParagraph(paragraph,
                                          [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(lines, EncodeQP(paragraph + "\r\n")) << paragraph.substr(0, 20);
    }
    int emitted = 0;
    try {
        TQuotedPrintable::EncodeParagraph(std::string(24576, 'w'),
                                          [&](std::string_view) { ++emitted; });
        ADD_FAILURE() << "no error";
    } catch (const ms::Exception& e) {
        EXPECT_EQ(e.Message(), "Paragraph is too large");
    }
    EXPECT_EQ(emitted, 0);
}

// With an application object the codecs give its event loop a turn while they work (here: an
// event posted before the call is delivered by the time it returns).
TEST(QuotedPrintable, CodecsGiveTheEventLoopTurns) {
    struct TCounter : QObject {
        int Events = 0;
        bool event(QEvent*) override {
            ++Events;
            return true;
        }
    } counter;
    int argc = 1;
    char name[] = "test_mailmessage";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto post = [&] { QCoreApplication::postEvent(&counter, new QEvent(QEvent::User)); };

    post();
    EncodeQP("abc\r\ndef");
    EXPECT_EQ(counter.Events, 1);
    post();
    TQuotedPrintable::EncodeParagraph("x", [](std::string_view) {});
    EXPECT_EQ(counter.Events, 2);
    post();
    DecodeQP({"a=", "b"});
    EXPECT_EQ(counter.Events, 3);
}

// ---- TQuotedPrintable::Decode ----

TEST(QuotedPrintable, DecodeTable) {
    struct Case {
        std::vector<std::string> in;
        std::string out;
    } cases[] = {
        {{"abc=", "def"}, "abcdef\r\n"},
        {{"=41=42"}, "AB\r\n"},
        {{"a=3D"}, "a=\r\n"},
        {{"a=3D=", "b"}, "a=b\r\n"},
        {{"=4G"}, "=4G\r\n"},
        {{"abc\x1A"}, "abc\x1A"},
        {{"ab=1A", "cd"},
         "ab\x1A"
         "cd\r\n"},
        {{""}, "\r\n"},
        {{"", ""}, "\r\n\r\n"},
        {{"a=", "b=", "c"}, "abc\r\n"},
        {{"trailing soft="}, "trailing soft"},
        {{}, ""},
        // A line is a short string: 255 characters, and the CR LF falls off a full one.
        {{std::string(300, 'a'), "b"}, std::string(255, 'a') + "b\r\n"},
        {{std::string(254, 'a')}, std::string(254, 'a') + "\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeQP(c.in), c.out) << (c.in.empty() ? "" : c.in.front());
}

// With full lines a line is neither cut nor robbed of its line break.
TEST(QuotedPrintable, DecodeFullLines) {
    struct Case {
        std::vector<std::string> in;
        std::string out;
    } cases[] = {
        {{std::string(300, 'a'), "b"}, std::string(300, 'a') + "\r\nb\r\n"},
        {{std::string(254, 'a')}, std::string(254, 'a') + "\r\n"},
        {{std::string(299, 'a') + "=", "=41"}, std::string(299, 'a') + "A\r\n"},
        {{"x=3D", "ab=1A"}, "x=\r\nab\x1A"},
    };
    for (const auto& c : cases) {
        TStringList list(c.in);
        TMemoryStream stream;
        TQuotedPrintable(&stream, &list).Decode(true);
        EXPECT_EQ(stream.Data(), c.out) << c.in.front().substr(0, 10);
    }
}

TEST(QuotedPrintable, DecodeWritesAtPosition) {
    TStringList lines(std::vector<std::string>{"x"});
    TMemoryStream stream(std::string("head:"));
    stream.Seek(0, ms::TSeekOrigin::soEnd);
    TQuotedPrintable(&stream, &lines).Decode();
    EXPECT_EQ(stream.Data(), "head:x\r\n");
}

TEST(QuotedPrintable, DecodeParagraphLimit) {
    auto paragraph = [](std::size_t lastLen) {
        std::vector<std::string> lines{"first"};
        for (int i = 0; i < 122; ++i)
            lines.push_back(std::string(200, 'a') + "=");
        lines.push_back(std::string(lastLen, 'b'));
        return lines;
    };
    // 24,400 + 172 + CR LF = 24,574 bytes fit.
    EXPECT_EQ(DecodeQP(paragraph(172)).size(), 7u + 24574u);

    TStringList lines(paragraph(173));
    TMemoryStream stream;
    try {
        TQuotedPrintable(&stream, &lines).Decode();
        ADD_FAILURE() << "no error";
    } catch (const ms::Exception& e) {
        EXPECT_EQ(e.Message(), "Paragraph is too large");
    }
    EXPECT_EQ(stream.Data(), "first\r\n");
}

TEST(QuotedPrintable, RoundTripRandom) {
    // Paragraphs of any bytes but CR, LF and zero, joined and ended by CR LF, come back exactly
    // (a paragraph ending in Ctrl-Z would lose its CR LF, so none does).
    std::mt19937 rng(424242);
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> length(0, 700);
    std::uniform_int_distribution<int> paragraphs(1, 8);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        for (int p = paragraphs(rng); p > 0; --p) {
            int len = length(rng);
            for (int i = 0; i < len; ++i) {
                int b = byte(rng);
                if (b == '\r' || b == '\n' || b > 200)
                    b = ' '; // plenty of spaces to break at
                text += static_cast<char>(b);
            }
            if (!text.empty() && text.back() == '\x1A')
                text.back() = 'z';
            text += "\r\n";
        }
        std::vector<std::string> lines = EncodeQP(text);
        for (const auto& line : lines)
            ASSERT_LE(line.size(), 196u);
        ASSERT_EQ(DecodeQP(lines), text) << round;
    }
}

// ---- strings and encoded words ----

TEST(QuotedPrintable, DecodeString) {
    struct Case {
        std::string in;
        int maxLen;
        std::string out;
    } cases[] = {
        {"Caf=E9", 255, "Caf\xE9"}, {"a=0D=0Ab", 255, "a"}, {"", 255, ""},
        {"abc", 2, "ab"},           {"soft=", 255, "soft"},
    };
    for (const auto& c : cases) {
        std::string d = "stale";
        ms::DecodeQuotedPrintableString(c.in, d, c.maxLen);
        EXPECT_EQ(d, c.out) << c.in;
    }
}

TEST(EncodedWords, DecodeTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"=?iso-8859-1?Q?Caf=E9?=", "Caf\xE9"},
        {"=?us-ascii?B?SGVsbG8=?= World", "HelloWorld"},
        {"=?x?Q?a_b?=", "a b"},
        {"plain_text", "plain_text"},
        {"a_b =?x?Q?c?=", "a b c"},
        {"=?x?Q?a?= =?x?Q?b?=", "ab"},
        {"Re: =?utf-8?b?QUJD?= end", "Re: ABCend"},
        {"=?x?B?YV9i?=", "a b"}, // an underscore that Base64 produced
        {"=?x?Q?=41?=", "A"},    // the end marker right after "?Q?" is skipped
        {"=?x?q?=41?=", "41?="}, // ... only after the capital letter
        {"abc =?x?Q?def", "abc =?x?Q?def"},
        {"=?x?X?abc?=", "abc"}, // an unknown encoding keeps its text
        {"a=?=b", "ab"},        // an end marker overlapping the start
        {"=?x?Q?"
         "?=",
         ""},
        {"=?"
         "?=",
         ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Words(c.in), c.out) << c.in;
}

TEST(EncodedWords, ErrorsAndLimits) {
    EXPECT_THROW(Words("=?x?B?QU JD?="), ms::EInOutError);
    // The text is a short string before and after each decoded word.
    std::string longText = "=?x?Q?a?=" + std::string(300, 'b');
    EXPECT_EQ(Words(longText), "a" + std::string(246, 'b'));
    std::string s = "=?x?Q?a?= b";
    ms::DecodeEncodedWords(s, s);
    EXPECT_EQ(s, "ab");
}

TEST(EncodedWords, ISO2022JPHeader) {
    auto enc = [](const std::string& s) {
        std::string d;
        ms::EncodeISO2022JPHeader(s, d);
        return d;
    };
    EXPECT_EQ(enc("Hello"), "Hello");
    EXPECT_EQ(enc(""), "");
    EXPECT_EQ(enc("\x1B$B"), "=?ISO-2022-JP?B?GyRC?=");

    std::string jp177 = "\x1B" + std::string(176, 'j');
    std::string word = enc(jp177);
    EXPECT_EQ(word.size(), 18u + 236u);
    EXPECT_EQ(word.substr(word.size() - 2), "?=");
    std::string decoded;
    ms::DecodeEncodedWords(word, decoded);
    EXPECT_EQ(decoded, jp177);

    std::string cut = enc("\x1B" + std::string(177, 'j'));
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_NE(cut.substr(cut.size() - 2), "?=");
}

} // namespace
