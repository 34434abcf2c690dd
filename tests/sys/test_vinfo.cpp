/*
 * Checks how version entries are read from ELF files, mostly with files crafted here byte by byte.
 * MakeResource encodes a tree of nodes behind a short header, MakeElf wraps it as a section named
 * .kvversion, and the fixture's Write stores the result in a temporary folder for ReadFromFile.
 * Other tests hand the encoded tree straight to VerQueryValue, or read the file named by
 * VINFO_PROBE. The last ones feed in damaged, oversized and blocking input.
 */
#include "sys/msvinfo.h"

#include "core/msstrutils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace ms;

namespace {

// Writers of crafted files, kept apart from the build's own generator.
struct TNode {
    std::string Key;
    // Raw bytes that may contain zeros; the length comes from the string, not from a terminator.
    std::string Value;
    std::vector<TNode> Children;
};

// Appends the low Width bytes of Value, lowest first: 0x04E4 with width 2 becomes E4 04. Higher
// bits are dropped.
void PutLE(std::string& Out, std::uint64_t Value, int Width) {
    for (int i = 0; i < Width; ++i)
        Out.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
}

// The same bytes highest first, so 0x04E4 becomes 04 E4.
void PutBE(std::string& Out, std::uint64_t Value, int Width) {
    for (int i = Width - 1; i >= 0; --i)
        Out.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
}

// A node is a 12-byte header (whole size, key length, value length, four bytes each), then key,
// value and children without padding. The whole size includes the header and all descendants, so
// the children are encoded first. The leaf ProductName with the value Product and its closing zero
// takes 12 + 11 + 8 = 31 bytes.
std::string EncodeNode(const TNode& Node) {
    std::string children;
    for (const TNode& child : Node.Children)
        children += EncodeNode(child);
    std::string out;
    PutLE(out, 12 + Node.Key.size() + Node.Value.size() + children.size(), 4);
    PutLE(out, Node.Key.size(), 4);
    PutLE(out, Node.Value.size(), 4);
    return out + Node.Key + Node.Value + children;
}

using TEntries = std::vector<std::pair<std::string, std::string>>;

// A resource with the given translations (language, code page) and string tables (key, entries).
std::string MakeResource(const std::vector<std::pair<int, int>>& Translations,
                         const std::vector<std::pair<std::string, TEntries>>& Tables) {
    TNode strings{"StringFileInfo", "", {}};
    for (const auto& [key, entries] : Tables) {
        TNode table{key, "", {}};
        // The closing zero is counted in the value length, which is why queries for Product expect
        // 8 bytes.
        for (const auto& [name, text] : entries)
            table.Children.push_back({name, text + std::string(1, '\0'), {}});
        strings.Children.push_back(table);
    }
    std::string pairs;
    // Each pair takes four bytes, language first: 0x1009 and 0x04E4 become 09 10 E4 04, and the
    // matching table key is 100904E4. With no translations the node is still written, with an
    // empty value.
    for (const auto& [lang, codePage] : Translations) {
        PutLE(pairs, static_cast<std::uint64_t>(lang), 2);
        PutLE(pairs, static_cast<std::uint64_t>(codePage), 2);
    }
    // The root's value is the 28-byte fixed part, all zeros here. VarFileInfo has to stay the
    // second child, because the next line reaches it by index.
    TNode root{"VersionInfo", std::string(28, '\0'), {strings, {"VarFileInfo", "", {}}}};
    root.Children[1].Children.push_back({"Translation", pairs, {}});
    // These eight bytes come before the root node, so its size field starts at offset 8 and its
    // two lengths at 12 and 16. The malformed-tree test patches those offsets directly.
    std::string out = "KVVI";
    PutLE(out, 1, 2);
    PutLE(out, 0, 2);
    return out + EncodeNode(root);
}

// A relocatable-looking ELF file: its sections' data, then the section name table, then the
// section headers.
std::string MakeElf(const std::vector<std::pair<std::string, std::string>>& Sections,
                    bool Is64 = true, bool Big = false) {
    // The byte order applies to the ELF fields alone; section contents are copied as they are, so
    // a resource keeps its little-endian numbers even in a big-endian file.
    auto put = [Big](std::string& Out, std::uint64_t Value, int Width) {
        Big ? PutBE(Out, Value, Width) : PutLE(Out, Value, Width);
    };
    const std::size_t headerSize = Is64 ? 64 : 52;
    const std::size_t entrySize = Is64 ? 64 : 40;

    // Names are referred to by their offset in this table, and the leading zero makes offset 0 the
    // empty name. With .text and .kvversion the offsets are 1 and 7, and .shstrtab lands at 18.
    std::string names(1, '\0');
    std::string data;
    struct TPlaced {
        std::size_t Name, Offset, Size;
    };
    std::vector<TPlaced> placed;
    for (const auto& [name, content] : Sections) {
        placed.push_back({names.size(), headerSize + data.size(), content.size()});
        names += name + std::string(1, '\0');
        data += content;
    }
    const std::size_t namesName = names.size();
    names += ".shstrtab";
    names.push_back('\0');
    // Added only once the table contains its own name, so that the recorded size is final.
    placed.push_back({namesName, headerSize + data.size(), names.size()});
    data += names;
    const std::size_t shoff = headerSize + data.size();

    std::string out = "\x7F"
                      "ELF";
    out.push_back(Is64 ? 2 : 1);
    out.push_back(Big ? 2 : 1);
    out.push_back(1);
    out.resize(16, '\0');
    put(out, 1, 2);  // type: relocatable
    put(out, 62, 2); // machine
    put(out, 1, 4);  // version
    put(out, 0, Is64 ? 8 : 4);
    put(out, 0, Is64 ? 8 : 4);
    // The section header offset stands at 0x28 in a 64-bit file and at 0x20 in a 32-bit one,
    // because the two zero fields before it change width with the class.
    put(out, shoff, Is64 ? 8 : 4);
    put(out, 0, 4);
    put(out, headerSize, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, entrySize, 2);
    // The count includes the empty section 0, so placed[i] becomes section i + 1. Two given
    // sections make three placed ones: the count is 4 and the name table has index 3.
    put(out, placed.size() + 1, 2);
    put(out, placed.size(), 2); // the name table is the last section
    out += data;

    out.append(entrySize, '\0'); // section 0
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const bool isNames = i + 1 == placed.size();
        std::string entry;
        put(entry, placed[i].Name, 4);
        put(entry, isNames ? 3 : 1, 4); // string table / program data
        put(entry, 0, Is64 ? 8 : 4);
        put(entry, 0, Is64 ? 8 : 4);
        put(entry, placed[i].Offset, Is64 ? 8 : 4);
        put(entry, placed[i].Size, Is64 ? 8 : 4);
        // Fills the remaining fields with zeros: 40 of 64 bytes are written for the 64-bit class,
        // 24 of 40 for the 32-bit one.
        entry.resize(entrySize, '\0');
        out += entry;
    }
    return out;
}

// One entry for each accessor, all with different texts, so a mix-up between two accessors shows.
const TEntries kEntries = {{"CompanyName", "Maker"},         {"FileDescription", "Desc"},
                           {"FileVersion", "2.3.4.5"},       {"InternalName", "INTERNAL"},
                           {"LegalCopyright", "(C) Maker"},  {"LegalTrademarks", "TM"},
                           {"OriginalFilename", "orig.bin"}, {"ProductName", "Product"},
                           {"ProductVersion", "2.3"},        {"Comments", "Note"}};

class VersionInfoTest : public ::testing::Test {
protected:
    std::filesystem::path Dir;

    void SetUp() override {
        char pattern[] = "/tmp/test_vinfo.XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern must be a writable array and Dir
        // is taken from it only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }

    std::string Write(const std::string& Name, const std::string& Content) {
        std::string path = (Dir / Name).string();
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before its path is returned. An existing file of that name is replaced.
        std::ofstream(path, std::ios::binary) << Content;
        return path;
    }
};

void ExpectAllEmpty(const TmsVersionInfo& v) {
    for (const std::string* s :
         {&v.CompanyName(), &v.FileDescription(), &v.FileVersion(), &v.InternalName(),
          &v.LegalCopyright(), &v.LegalTrademarks(), &v.OriginalFilename(), &v.ProductName(),
          &v.ProductVersion(), &v.Comments()})
        EXPECT_EQ(*s, "");
}

TEST_F(VersionInfoTest, FilesWithoutResourceGiveEmptyEntries) {
    const std::vector<std::string> names = {
        Write("text.txt", "just some text\n"),
        Write("other.o", MakeElf({{".text", "code"}, {".kvversio", "x"}})),
        Write("empty", ""),
        (Dir / "missing").string(),
        Dir.string(),
        "/proc/self/exe", // the test itself carries no resource
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TmsVersionInfo v;
        v.ReadFromFile(name);
        // The name is kept even when nothing could be read from the file.
        EXPECT_EQ(v.FileName(), name);
        ExpectAllEmpty(v);
    }
}

TEST_F(VersionInfoTest, ReadsTheTableOfTheFirstTranslation) {
    const std::string resource = MakeResource({{0x1009, 0x04E4}}, {{"100904E4", kEntries}});
    // Both byte orders and both classes of the file format.
    for (auto [is64, big] : {std::pair{true, false}, {false, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(testing::Message() << "64-bit " << is64 << " big-endian " << big);
        const std::string path =
            Write("app", MakeElf({{".text", "xx"}, {".kvversion", resource}}, is64, big));
        // A new object for each round: the path stays the same, and an object asked again for the
        // name it holds does not reread the file.
        TmsVersionInfo v;
        v.ReadFromFile(path);
        EXPECT_EQ(v.CompanyName(), "Maker");
        EXPECT_EQ(v.FileDescription(), "Desc");
        EXPECT_EQ(v.FileVersion(), "2.3.4.5");
        EXPECT_EQ(v.InternalName(), "INTERNAL");
        EXPECT_EQ(v.LegalCopyright(), "(C) Maker");
        EXPECT_EQ(v.LegalTrademarks(), "TM");
        EXPECT_EQ(v.OriginalFilename(), "orig.bin");
        EXPECT_EQ(v.ProductName(), "Product");
        EXPECT_EQ(v.ProductVersion(), "2.3");
        EXPECT_EQ(v.Comments(), "Note");
    }
}

TEST_F(VersionInfoTest, TableOfAnotherLanguageThanTheFirstTranslationIsNotRead) {
    // The translation asks for table 040904B0 while only 100904E4 exists. The reader must not fall
    // back to the table that happens to be there.
    const std::string path = Write(
        "app",
        MakeElf({{".kvversion", MakeResource({{0x0409, 0x04B0}}, {{"100904E4", kEntries}})}}));
    TmsVersionInfo v;
    v.ReadFromFile(path);
    ExpectAllEmpty(v);
}

TEST_F(VersionInfoTest, OnlyTheFirstOfSeveralTranslationsIsUsed) {
    const TEntries german = {{"ProductName", "Produkt"}, {"FileVersion", "7"}};
    const TEntries english = {{"ProductName", "Product"}, {"Comments", "only here"}};
    // The first translation selects 040704E4, which is stored second and in lower case, so neither
    // the position of a table nor the case of its key may decide.
    const std::string path = Write(
        "app",
        MakeElf({{".kvversion", MakeResource({{0x0407, 0x04E4}, {0x1009, 0x04E4}},
                                             {{"100904E4", english}, {"040704e4", german}})}}));
    TmsVersionInfo v;
    v.ReadFromFile(path);
    // The table key matches without regard to letter case, as query paths do.
    EXPECT_EQ(v.ProductName(), "Produkt");
    EXPECT_EQ(v.FileVersion(), "7");
    // Only the English table has Comments; an empty result shows that the tables are not merged.
    EXPECT_EQ(v.Comments(), "");
    // A missing translation table leaves everything empty.
    TmsVersionInfo w;
    w.ReadFromFile(
        Write("none", MakeElf({{".kvversion", MakeResource({}, {{"100904E4", english}})}})));
    ExpectAllEmpty(w);
}

TEST_F(VersionInfoTest, SameNameInOtherLetterCaseIsNotReadAgain) {
    const std::string first = Write(
        "app.bin",
        MakeElf({{".kvversion", MakeResource({{0x1009, 0x04E4}}, {{"100904E4", kEntries}})}}));
    TmsVersionInfo v;
    v.ReadFromFile(first);
    ASSERT_EQ(v.ProductName(), "Product");
    // The file changes; the second read under the upper-case name does not look at it.
    Write("app.bin", "no longer an executable");
    // On a case-sensitive file system the upper-case path names no file, so opening it would give
    // empty entries. Keeping Product shows that the names are compared before anything is read.
    v.ReadFromFile(UpperCase(first));
    EXPECT_EQ(v.FileName(), first);
    EXPECT_EQ(v.ProductName(), "Product");
    // Another name reads anew.
    v.ReadFromFile((Dir / "app.bin2").string());
    // No file app.bin2 exists, so this also shows that a failed read clears the entries of the
    // earlier one.
    EXPECT_EQ(v.ProductName(), "");
}

TEST_F(VersionInfoTest, TheProgramsOwnResource) {
    TmsVersionInfo v;
    v.ReadFromFile(VINFO_PROBE);
    EXPECT_EQ(v.ProductName(), "Kestrava Postwatch");
    EXPECT_EQ(v.ProductVersion(), "1.0.0.0");
    EXPECT_EQ(v.FileVersion(), "1.0.0.0");
    EXPECT_EQ(v.FileDescription(), "Postwatch");
    EXPECT_EQ(v.InternalName(), "POSTWATCH");
    EXPECT_EQ(v.OriginalFilename(), "vinfo_probe");
    EXPECT_EQ(v.CompanyName(), "Kestrava");
    EXPECT_FALSE(v.LegalCopyright().empty());
    EXPECT_EQ(v.LegalTrademarks(), "");
    EXPECT_EQ(v.Comments(), "");

    const std::optional<std::string> resource = LoadVersionResource(VINFO_PROBE);
    ASSERT_TRUE(resource);
    EXPECT_EQ(VerQueryValue(*resource, "\\VarFileInfo\\Translation"),
              std::string_view("\x09\x10\xE4\x04", 4));
    // Fixed part: file and product version 1.0.0.0, no flags, Linux, an application.
    const std::optional<std::string_view> fixed = VerQueryValue(*resource, "\\");
    ASSERT_TRUE(fixed);
    // Eight version parts of two bytes and three numbers of four make 16 + 12 = 28 bytes, the size
    // of the fixed part in MakeResource.
    std::string expected;
    for (int part : {1, 0, 0, 0, 1, 0, 0, 0})
        PutLE(expected, static_cast<std::uint64_t>(part), 2);
    PutLE(expected, 0, 4);
    PutLE(expected, 1, 4);
    PutLE(expected, 1, 4);
    EXPECT_EQ(*fixed, expected);
}

TEST(VerQueryValueTest, PathsAndMalformedTrees) {
    const std::string resource = MakeResource({{0x1009, 0x04E4}}, {{"100904E4", kEntries}});
    // Each separator in this path is two backslashes once the C++ escapes are resolved, and a
    // doubled one counts as one.
    EXPECT_EQ(VerQueryValue(resource, "\\\\StringFileInfo\\\\100904E4\\\\ProductName"),
              std::string_view("Product\0", 8));
    EXPECT_EQ(VerQueryValue(resource, "\\stringfileinfo\\100904e4\\productname"),
              std::string_view("Product\0", 8));
    EXPECT_FALSE(VerQueryValue(resource, "\\StringFileInfo\\100904E4\\Missing"));
    // ProductName has no children, so a path that goes on below it finds nothing.
    EXPECT_FALSE(VerQueryValue(resource, "\\StringFileInfo\\100904E4\\ProductName\\Deeper"));
    EXPECT_FALSE(VerQueryValue("", "\\"));
    EXPECT_FALSE(VerQueryValue("KVVI\x02", "\\"));

    // A node whose size runs past its parent, and one whose key and value overflow its size.
    std::string broken = resource;
    // The low two bytes of the root's size become FF FF, which claims 65535 bytes, far more than
    // the resource holds.
    broken[8] = '\xFF';
    broken[9] = '\xFF';
    EXPECT_FALSE(VerQueryValue(broken, "\\"));
    std::string overflow = resource;
    // Bytes 12 to 19 are the root's key and value lengths, both now 0xFFFFFFFF. Added to the
    // 12-byte header in 32 bits they would wrap round to 10 and seem to fit, so the check has to
    // hold without wrapping.
    for (int i = 12; i < 20; ++i)
        overflow[static_cast<std::size_t>(i)] = '\xFF';
    EXPECT_FALSE(VerQueryValue(overflow, "\\"));
}

// Damaged files of every kind give full or empty entries, never a crash (the sanitizer build reads
// out of bounds loudly).
TEST_F(VersionInfoTest, DamagedFilesNeverCrashTheReader) {
    const std::string good =
        MakeElf({{".text", "code"},
                 {".kvversion", MakeResource({{0x1009, 0x04E4}}, {{"100904E4", kEntries}})}});
    const std::string path = (Dir / "damaged").string();
    auto readBack = [&](const std::string& Content) {
        Write("damaged", Content);
        TmsVersionInfo v;
        v.ReadFromFile(path);
        return v.ProductName();
    };
    // Tries every shorter prefix of the file. The name may come back whole or empty; a partly read
    // text fails.
    for (std::size_t length = 0; length < good.size(); ++length) {
        const std::string name = readBack(good.substr(0, length));
        ASSERT_TRUE(name.empty() || name == "Product") << length;
    }
    // Overwrites each byte in turn with three values. The result is not compared, since the
    // changed byte may lie in the product name itself and give a different but valid text.
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (unsigned char value : {0x00, 0x80, 0xFF}) {
            std::string damaged = good;
            damaged[at] = static_cast<char>(value);
            readBack(damaged);
        }
    }
    // The header that points everything far outside the file.
    std::string far = good;
    // These eight bytes are the section header offset of a 64-bit file. All ones is the largest
    // 64-bit value, so adding any size to it wraps.
    for (std::size_t at = 0x28; at < 0x30; ++at)
        far[at] = '\xFF';
    EXPECT_EQ(readBack(far), "");
    // A section too large to be a resource.
    EXPECT_EQ(readBack(MakeElf({{".kvversion", std::string(MaxVersionResourceSize + 1, 'x')}})),
              "");
}

TEST_F(VersionInfoTest, APipeIsNotWaitedFor) {
    const std::string fifo = (Dir / "fifo").string();
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // reader that waited would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(LoadVersionResource(fifo));
}

} // namespace
