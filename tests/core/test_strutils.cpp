#include "core/msexcept.h"
#include "core/msshortstring.h"
#include "core/msstrutils.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ms;

TEST(StrUtils, CasingChangesOnlyAsciiLetters) {
    EXPECT_EQ(UpperCase("abcXYZ09-\xe4\xfc"), "ABCXYZ09-\xe4\xfc");
    EXPECT_EQ(LowerCase("ABCxyz09-\xc4\xdc"), "abcxyz09-\xc4\xdc");
    EXPECT_TRUE(SameText("Content-Type", "CONTENT-type"));
    // In Latin-1 these bytes are the two cases of one letter, yet they differ here because only
    // ASCII letters are folded.
    EXPECT_FALSE(SameText("\xe4", "\xc4"));
    EXPECT_FALSE(SameText("abc", "abcd"));
}

TEST(StrUtils, TrimRemovesBlanksAndControlCharacters) {
    EXPECT_EQ(Trim(" \t\r\n x y \x01\x1f"), "x y");
    EXPECT_EQ(TrimLeft("  a  "), "a  ");
    EXPECT_EQ(TrimRight("  a  "), "  a");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim("\xa0x\xa0"), "\xa0x\xa0"); // bytes above 127 are text
}

// A value of nullopt means that the text must be refused.
struct IntCase {
    const char* text;
    std::optional<std::int32_t> value;
};

TEST(StrUtils, StrToIntFollowsTheStandardConversion) {
    // Hexadecimal input may fill all 32 bits and is then read as a signed pattern, so $FFFFFFFF
    // gives -1, while the decimal 2147483648 is already out of range. Blanks around the number are
    // refused, not trimmed.
    const IntCase cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"$1F", 31},
        {"x1f", 31},
        {"X1F", 31},
        {"0x10", 16},
        {"0X10", 16},
        {"-$10", -16},
        {"$FFFFFFFF", -1},
        {"$100000000", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"12.5", std::nullopt},
        {"1e3", std::nullopt},
        {"--1", std::nullopt},
        {"$G", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TryStrToInt(c.text), c.value);
    }
}

TEST(StrUtils, StrToIntRaisesConvertErrorWithTheText) {
    try {
        StrToInt("12x");
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'12x' is not a valid integer value");
    }
    EXPECT_EQ(StrToIntDef("junk", 7), 7);
}

TEST(StrUtils, StrToInt64TakesValuesBeyond32Bits) {
    EXPECT_EQ(TryStrToInt64("3000000000"), 3000000000LL);
    EXPECT_EQ(TryStrToInt64("9223372036854775807"), INT64_MAX);
    // One above INT64_MAX must be refused, not wrapped to a negative number.
    EXPECT_EQ(TryStrToInt64("9223372036854775808"), std::nullopt);
    EXPECT_EQ(TryStrToInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_THROW(StrToInt64("3000000000x"), EConvertError);
}

TEST(ShortString, EveryAssignmentCutsTo255Bytes) {
    std::string long300(300, 'a');
    ShortString s = long300;
    EXPECT_EQ(s.size(), 255u);
    s = std::string("abc");
    EXPECT_EQ(s.str(), "abc");
    s = long300.c_str();
    EXPECT_EQ(s.size(), 255u);
    ShortString t = "xy";
    // The two bytes already there count towards the limit, so 253 of the 300 are appended.
    t += std::string(300, 'b');
    EXPECT_EQ(t.size(), 255u);
    EXPECT_EQ(t.str().substr(0, 3), "xyb");
    EXPECT_EQ(ToShort(long300), std::string(255, 'a'));
    // The explicit length keeps the NUL and the b; built from the literal alone, the string would
    // end after the a.
    std::string withZero("a\0b", 3);
    EXPECT_EQ(ShortString(withZero).size(), 3u); // bytes, not C text
}

TEST(ShortString, CutNeverSplitsAUtf8Character) {
    // Each row: the bytes before the cut point and what follows; the kept length.
    struct Case {
        std::string Head;
        std::string Tail;
        std::size_t Kept;
    };
    const std::string a254(254, 'a');
    const std::string a253(253, 'a');
    const std::string a252(252, 'a');
    const Case cases[] = {
        {a254 + "\xC3", "\xA9z", 254},           // a two-byte character across the cut
        {a253 + "\xE2\x82", "\xACz", 253},       // three bytes, two before the cut
        {a254 + "\xE2", "\x82\xAC", 254},        // three bytes, one before the cut
        {a252 + "\xF0\x9F\x98", "\x80", 252},    // four bytes
        {a253 + "\xC3\xA9", "z", 255},           // a character that ends at the cut stays
        {a254 + "\xE9", "\xA9z", 255},           // ISO-8859-1 bytes: no UTF-8 character, cut as is
        {a254 + "\xE2", "\x82z", 255},           // a broken sequence is cut as it stands
        {std::string(255, '\xA9'), "\xA9", 255}, // continuation bytes without a lead
    };
    for (const Case& c : cases) {
        const std::string value = c.Head + c.Tail;
        EXPECT_EQ(ShortString(value).str(), value.substr(0, c.Kept)) << c.Head.substr(250);
        ShortString appended = "x";
        appended += value.substr(1);
        EXPECT_EQ(appended.str(), "x" + value.substr(1, c.Kept - 1)) << c.Head.substr(250);
    }
}

TEST(StrUtils, EscapeControlsShowsControlCharactersAsHex) {
    struct Case {
        std::string In;
        std::string Out;
    };
    const Case cases[] = {
        {"+OK ready", "+OK ready"},
        {"tab\tstays", "tab\tstays"},
        {"\x1b]52;c;aGk=\x07\x1b[2J", "\\x1B]52;c;aGk=\\x07\\x1B[2J"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"cr\rlf\n", "cr\\x0Dlf\\x0A"},
        {"\x1f\x20\x7e\x7f", "\\x1F ~\\x7F"},
        // Bytes of other code pages are text, not controls; 0x80 is a C1 control there.
        {"\x80\xe9\xff", "\\x80\xe9\xff"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeControls(c.In), c.Out) << c.Out;
}

TEST(StrUtils, EscapeControlsShowsC1ControlsAndKeepsUtf8Whole) {
    struct Case {
        std::string In;
        std::string Out;
    };
    const Case cases[] = {
        // CSI, NEL and the ends of the range, as UTF-8 and as lone bytes.
        {"a\xC2\x9B"
         "2Jb",
         "a\\xC2\\x9B2Jb"},
        {"\xC2\x80\xC2\x85\xC2\x9F", "\\xC2\\x80\\xC2\\x85\\xC2\\x9F"},
        {"\x9B"
         "31m red",
         "\\x9B31m red"},
        {"Caf\xE9 \x93quoted\x94", "Caf\xE9 \\x93quoted\\x94"},
        // Just outside the range: text.
        {"\xC2\xA0\xC2\xBF \xC3\x80", "\xC2\xA0\xC2\xBF \xC3\x80"},
        // Continuation bytes 0x80..0x9F inside valid sequences stay.
        {"gr\xC3\xBC\xC3\x9F \xE2\x80\x94 \xE2\x82\xAC \xE3\x81\x82 \xF0\x9F\x98\x80",
         "gr\xC3\xBC\xC3\x9F \xE2\x80\x94 \xE2\x82\xAC \xE3\x81\x82 \xF0\x9F\x98\x80"},
        {"\xED\x9F\xBF \xEF\xBF\xBD \xF4\x8F\xBF\xBF",
         "\xED\x9F\xBF \xEF\xBF\xBD \xF4\x8F\xBF\xBF"},
        // Sequences that are not UTF-8 are bytes: their C1 bytes are escaped, the rest stays.
        {"\xC0\x9B \xC1\x80", "\xC0\\x9B \xC1\\x80"}, // overlong
        {"\xE0\x80\x9B", "\xE0\\x80\\x9B"},           // overlong
        {"\xED\xA0\x80", "\xED\xA0\\x80"},            // surrogate
        {"\xF4\x90\x80\x80", "\xF4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xF5\x80", "\xF5\\x80"},
        {"\xE2\x80", "\xE2\\x80"}, // cut short
        {"\xE2\x80\x1B[m", "\xE2\\x80\\x1B[m"},
        {"\xC2", "\xC2"},
        {"\xC2\xC2\x9B", "\xC2\\xC2\\x9B"},
        {"\x9B\x9B", "\\x9B\\x9B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeControls(c.In), c.Out) << c.Out;
}
