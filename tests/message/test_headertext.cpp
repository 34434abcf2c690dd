// Header values for display: encoded words decoded by their charsets into UTF-8.
#include "core/msstringlist.h"
#include "message/msheadertext.h"

#include <gtest/gtest.h>

using namespace ms;

TEST(HeaderTextTest, EncodedWordsBecomeUtf8) {
    const struct {
        const char* Raw;
        const char* Shown;
    } cases[] = {
        {"=?UTF-8?B?SsO2cmc=?=", "J\xC3\xB6rg"},
        {"=?utf-8?q?J=C3=B6rg?= Smith", "J\xC3\xB6rg Smith"},
        {"=?ISO-8859-1?Q?Caf=E9?=", "Caf\xC3\xA9"},
        {"=?iso-8859-1?b?Q2Fm6Q==?=", "Caf\xC3\xA9"},
        {"=?ISO-2022-JP?B?GyRCJEYkOSRIGyhC?=", "\xE3\x81\xA6\xE3\x81\x99\xE3\x81\xA8"},
        // Raw ISO-2022-JP outside any word.
        {"\x1b$B$F$9$H\x1b(B!", "\xE3\x81\xA6\xE3\x81\x99\xE3\x81\xA8!"},
        // Blanks between two words go; blanks between a word and text stay.
        {"=?UTF-8?Q?a?= \t =?UTF-8?Q?b?= c", "ab c"},
        {"x =?UTF-8?Q?a?=", "x a"},
        // A character split between two words of one charset.
        {"=?UTF-8?B?4oI=?= =?UTF-8?B?rHVybw==?=", "\xE2\x82\xACuro"},
        {"=?UTF-8?Q?a_b=5Fc?=", "a b_c"},
        {"=?utf-8*en?q?hi?=", "hi"},
        // Unknown charset: the bytes as UTF-8 when they are, else as ISO-8859-1.
        {"=?x-unknown?Q?caf=E9?=", "caf\xC3\xA9"},
        // What cannot be decoded stays as it stands.
        {"=?UTF-8?B?**?=", "=?UTF-8?B?**?="},
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
        {"=?UTF-8?Q?open", "=?UTF-8?Q?open"},
        // 8-bit text outside words, and control characters.
        {"Caf\xE9", "Caf\xC3\xA9"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"a\tb\r\nc\x01\x7F", "a b  c"},
        {"=?UTF-8?Q?bell=07?=", "bell"},
        // Bytes the charset cannot map.
        {"=?UTF-8?Q?=FF?=", "\xC3\xBF"},
        {"=?ISO-2022-JP?B?GyRCJA==?=", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeHeaderText(c.Raw), c.Shown) << c.Raw;
}

TEST(HeaderTextTest, RawValueIsUnfoldedAndUndecoded) {
    TStringList lines;
    lines.Add("Received: from x");
    lines.Add("subject : =?UTF-8?Q?a?=");
    lines.Add("\t=?UTF-8?Q?b?=");
    lines.Add("  ");
    lines.Add(" end");
    lines.Add("Subject: second");
    lines.Add("From: " + std::string(300, 'f'));
    EXPECT_EQ(GetRawHeaderValue(lines, "Subject"), "=?UTF-8?Q?a?= =?UTF-8?Q?b?= end");
    EXPECT_EQ(GetRawHeaderValue(lines, "FROM").size(), 300u);
    EXPECT_EQ(GetRawHeaderValue(lines, "Sub"), "");
    EXPECT_EQ(GetRawHeaderValue(lines, "To"), "");
}
