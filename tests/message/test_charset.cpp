// The charset layer: one conversion to UTF-8 behind the header text decoder and the part tree, so
// that a header reads the same through either.
#include "message/mscharset.h"
#include "message/msheadertext.h"
#include "message/msmimetree.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace ms;
using namespace std::string_view_literals;

namespace {

// Every byte as an escape: "=XX" for an encoded word, "%XX" for an extended parameter.
std::string Escaped(std::string_view Bytes, char Mark) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : Bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += Mark;
        out += Hex[b >> 4];
        out += Hex[b & 15];
    }
    return out;
}

} // namespace

TEST(Charset, BothReadersDecodeAHeaderAlike) {
    const struct {
        std::string_view Bytes;
        std::string_view Charset;
        std::string_view Text;
    } rows[] = {
        {"Caf\xE9", "ISO-8859-1", "Caf\xC3\xA9"},
        {"Caf\xE9", "latin1", "Caf\xC3\xA9"},
        {"\x80 5", "windows-1252", "\xE2\x82\xAC 5"},
        {"\xC1\xC2", "KOI8-R", "\xD0\xB0\xD0\xB1"},
        {"\xE2\x82\xAC", "utf-8", "\xE2\x82\xAC"},
        {"\xA4\xA2", "EUC-JP", "\xE3\x81\x82"},
        {"\x83\x65\x83\x58\x83\x67", "Shift_JIS", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
        {"\x1b$B$F$9$H\x1b(B", "ISO-2022-JP", "\xE3\x81\xA6\xE3\x81\x99\xE3\x81\xA8"},
        {"a+AKM-", "UTF-7", "a\xC2\xA3"},
        {"a\0b\0"sv, "UTF-16LE", "ab"},
        {"plain.txt", "us-ascii", "plain.txt"},
        {"plain.txt", "windows-1250", "plain.txt"},
        // Not UTF-8 after all, or a charset nobody knows: read as ISO-8859-1.
        {"\xFF", "UTF-8", "\xC3\xBF"},
        {"caf\xE9", "x-no-such-charset", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "x-no-such-charset", "caf\xC3\xA9"},
        // Bytes the charset cannot map, a sequence cut off, and ASCII bytes that are not ASCII
        // in the charset: the converter's reading, not the bytes as they came.
        {"a\x81", "windows-1252", "a\xEF\xBF\xBD"},
        {"\x1b$B$", "ISO-2022-JP", "\xEF\xBF\xBD"},
        {"1\x5C", "Shift_JIS", "1\xC2\xA5"},
    };
    for (const auto& r : rows) {
        const std::string label = std::string(r.Charset) + " " + Escaped(r.Bytes, '=');
        EXPECT_EQ(ToUtf8(r.Bytes, r.Charset), r.Text) << label;

        // The header text decoder, through an encoded word.
        const std::string word =
            "=?" + std::string(r.Charset) + "?Q?" + Escaped(r.Bytes, '=') + "?=";
        EXPECT_EQ(DecodeHeaderText(word), r.Text) << label;

        // The part tree, through an extended parameter of either header.
        const std::string message =
            "Content-Type: application/octet-stream; name*=" + std::string(r.Charset) + "''" +
            Escaped(r.Bytes, '%') +
            "\r\nContent-Disposition: attachment; filename*=" + std::string(r.Charset) + "'en'" +
            Escaped(r.Bytes, '%') + "\r\n\r\nbody\r\n";
        const TmsMimeTree tree(message);
        EXPECT_EQ(tree.Root().Parameter("name"), r.Text) << label;
        EXPECT_EQ(tree.Root().FileName(), r.Text) << label;
    }
}

TEST(Charset, Utf8IsWellFormedOnly) {
    const struct {
        std::string_view Text;
        bool Valid;
    } rows[] = {
        {"", true},
        {"plain ASCII text, long enough to be read eight bytes at a time", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 and after", true},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true}, // U+FFFF, U+10FFFF
        {"text first, then \xE9", false},
        {"\xC0\xAF", false},         // an overlong "/"
        {"\xE0\x80\xAF", false},     // the same, in three bytes
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x82", false}, // cut off
        {"\x80", false},     // a continuation byte alone
        {"\xC3\xA9\xA9", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(IsValidUtf8(r.Text), r.Valid) << Escaped(r.Text, '=');
        EXPECT_EQ(IsUtf8Text(r.Text), r.Valid) << Escaped(r.Text, '=');
    }
}

TEST(Charset, Latin1WidensEachByte) {
    EXPECT_EQ(Latin1ToUtf8("a\x80\xA0\xFF"), "a\xC2\x80\xC2\xA0\xC3\xBF");
    EXPECT_EQ(Latin1ToUtf8(""), "");
}

// A converter may hand back forms that are no UTF-8 (glibc's takes "UTF-8" with a stray byte
// behind it for UTF-8 and passes bytes above U+10FFFF): the text is still well-formed.
TEST(Charset, WhatAConverterHandsBackIsWellFormed) {
    for (const char* charset : {"UTF-8\xFB", "utf-8\x01", "UTF-16"}) {
        const std::string text = ms::ToUtf8("Beric\xA0\xF5\xBC\x90\x91 x", charset);
        EXPECT_TRUE(ms::IsValidUtf8(text)) << charset;
    }
}
