/*
 * Pins down the uuencode line coder and the helpers that recognise a begin line and take the file
 * name out of it. Fixed tables check decoding and encoding one by one, and a round trip over
 * random bytes ties the two together. FoxText and FoxLine serve both directions as the full line
 * of 45 bytes and 61 characters, so they have to change as a pair.
 */
#include "message/msuucode.h"

#include "core/msexcept.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A full line as another writer produced it, for the 45 bytes below.
const std::string FoxText = "The quick brown fox jumps over the lazy dog!!";
const std::string FoxLine = "M5&AE('%U:6-K(&)R;W=N(&9O>\"!J=6UP<R!O=F5R('1H92!L87IY(&1O9R$A";

TEST(UUCode, Alphabet) {
    ASSERT_EQ(std::strlen(ms::UUAlphabet), 64u);
    EXPECT_EQ(ms::UUAlphabet[0], '`');
    EXPECT_EQ(ms::UUAlphabet[1], '!');
    EXPECT_EQ(ms::UUAlphabet[45], 'M');
    EXPECT_EQ(ms::UUAlphabet[63], '_');
}

TEST(UUCode, CharValue) {
    for (int v = 0; v < 64; ++v)
        EXPECT_EQ(ms::UUCharValue(ms::UUAlphabet[v]), v);
    // A blank is a second spelling of zero, which the alphabet writes as a backquote, so the loop
    // above does not cover it.
    EXPECT_EQ(ms::UUCharValue(' '), 0);
    // Some of these lie right at the edge of the valid range, such as 'a' just after the
    // backquote. The last two are negative where char is signed.
    for (char c : {'\0', '\t', '\n', '\x1F', 'a', 'z', '{', '~', '\x7F', '\x80', '\xFF'}) {
        try {
            ms::UUCharValue(c);
            ADD_FAILURE() << "no error for " << int(c);
        } catch (const ms::EInOutError& e) {
            EXPECT_EQ(e.Message(), "Invalid Character");
        }
    }
}

TEST(UUCode, DecodeLineTable) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"Cat", "#0V%T", "Cat"},
        {"Cat with extra character", "#0V%T`", "Cat"},
        {"full line", FoxLine, FoxText},
        {"short full line", "M" + FoxLine.substr(1, 20),
         FoxText.substr(0, 15) + std::string(30, '\0')},
        {"count only", "M", std::string(45, '\0')},
        {"blank as zero", "!  ", std::string(1, '\0')},
        {"zero bytes", "`", ""},
        {"empty line", "", ""},
        // A count above 45 gets the 45 bytes a line carries.
        {"count above 45", "N" + FoxLine.substr(1), FoxText},
        // A full line reads only its first 60 data characters.
        {"full line, junk after", FoxLine + "abc", FoxText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ms::UUDecodeLine(c.in), c.out) << c.name;
}

TEST(UUCode, DecodeLineInvalid) {
    // A count above 45 reads every character, so the one after the 60th must be valid too.
    std::string tooLong = FoxLine + "a";
    tooLong[0] = 'N';
    // In "#0V%T~" the count of 3 needs only four data characters, yet the fifth is still checked,
    // unlike the junk after a full line.
    for (const std::string& line :
         std::vector<std::string>{"#0V%a", "#0V%T~", "a0V%T", "#0\tV%", tooLong}) {
        EXPECT_THROW(ms::UUDecodeLine(line), ms::EInOutError) << line;
    }
}

TEST(UUCode, EncodeLineTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Cat", "#0V%T`"},           {"", "``"}, {"A", "!00"}, {"AB", "\"04("}, {FoxText, FoxLine},
        {FoxText + "more", FoxLine}, // more than a line carries is cut
    };
    for (const auto& c : cases)
        EXPECT_EQ(ms::UUEncodeLine(c.in), c.out) << c.in;
}

TEST(UUCode, EncodeLineLengths) {
    for (std::size_t c = 0; c <= 45; ++c) {
        std::string line = ms::UUEncodeLine(std::string(c, 'x'));
        // Integer division: 1 byte gives 1 + 1 + 1 = 3, as in "!00", and 44 bytes give 1 + 58 + 1
        // = 60. A full line has no extra last character, hence 61.
        std::size_t expected = c == 45 ? 61 : 1 + c * 4 / 3 + 1;
        EXPECT_EQ(line.size(), expected) << c;
        EXPECT_EQ(line[0], ms::UUAlphabet[c]);
    }
}

TEST(UUCode, RoundTripRandom) {
    std::mt19937 rng(4545);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        // The lengths run from 0 to 45 again and again, and the fixed seed repeats the same bytes
        // in every run, so a failing round can be reproduced.
        std::string data(static_cast<std::size_t>(i % 46), '\0');
        for (auto& ch : data)
            ch = static_cast<char>(byte(rng));
        std::string line = ms::UUEncodeLine(data);
        ASSERT_EQ(ms::UUDecodeLine(line), data) << i;
    }
}

TEST(UUCode, IsBeginLine) {
    struct Case {
        std::string line;
        // Case does not matter, and the mode only has to convert as a number: a sign or a hex
        // "$1F" passes, two digits before a blank do not.
        bool begin;
    } cases[] = {
        {"begin 644 file.txt", true},
        {"BEGIN 600 X", true},
        {"Begin 644", true},
        {"begin0644name", true},
        {"begin  644 x", true},
        {"begin $1F x", true},
        {"begin -12 x", true},
        {"begin    6", true}, // the three characters after trimming are just "6"
        {"beginning of the text", false},
        {"begin 64 name", false},
        {"begin", false},
        {"begin 6", false},
        {"begin abc def", false},
        {"begin 6x4 name", false},
        {"", false},
        {"start 644 file", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ms::IsUUBeginLine(c.line), c.begin) << c.line;
}

TEST(UUCode, FileName) {
    struct Case {
        // Blanks at the end stay in an unquoted name, while a quote that is never closed gives no
        // name at all.
        std::string line, name;
    } cases[] = {
        {"begin 644 \"my file.txt\"", "my file.txt"},
        {"begin 644", ""},
        {"begin 644 ", ""},
        {"begin 644 name.txt  ", "name.txt  "},
        {"begin 644 \"unterminated", ""},
        {"begin 644 \"\"", ""},
        {"begin0644name.txt", "ame.txt"}, // always the first 10 characters off
    };
    for (const auto& c : cases)
        EXPECT_EQ(ms::UUFileName(c.line), c.name) << c.line;
}

} // namespace
