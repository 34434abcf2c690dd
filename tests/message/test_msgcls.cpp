/*
 * Checks the address, attachment and header routines of the message classes against exact expected
 * results, odd inputs included. Table suites pair a case struct with a PrintTo overload, from
 * which the readable case names come, and feed each row to one routine. The list and item tests
 * build a source, assign or stream it into a target that often holds something already, then
 * change one side and look at the other, which shows replacement, deep copies and untouched
 * targets after errors. Content types are derived from file names, so a global environment
 * redirects the per-user folders first; the address editor is the other shared state, and its test
 * restores it.
 */
#include "message/msmsgcls.h"

#include "core/msexcept.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

using namespace ms;

namespace {

// The MIME database also reads the user's own data folder; point every per-user place at a
// temporary folder before any test runs.
class UserFoldersEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A fatal failure here keeps the tests from running against the real user folders.
        ASSERT_TRUE(FDir.isValid());
        std::string root = FDir.path().toStdString();
        // The last argument of setenv overwrites values that are already set. The text is copied,
        // so root may end with this function.
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            setenv(var, root.c_str(), 1);
    }

private:
    // A member rather than a local of SetUp: the folder is deleted with this object, and the
    // variables must name an existing folder while the tests run.
    QTemporaryDir FDir;
};

// The initializer registers the environment before main starts. googletest takes ownership of the
// object, so nothing here may delete it, and nothing reads the pointer.
[[maybe_unused]] ::testing::Environment* const GUserFolders =
    ::testing::AddGlobalTestEnvironment(new UserFoldersEnvironment);

// Takes the vector by value so that a temporary can be moved through; the tables can then hold
// plain vectors.
TStringList Lines(std::vector<std::string> lines) {
    return TStringList(std::move(lines));
}

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// Case names end up in CTest names: only printable ASCII, and no list separator.
std::string Printable(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Going through unsigned char keeps bytes above 127 positive. As a signed char, 0xE9 would be
    // negative and would index hex out of range below.
    for (unsigned char c : s) {
        // The percent sign is escaped as well, so that escapes stay distinct from literal text:
        // the byte 0xE9 becomes %E9, while the three characters %E9 become %25E9.
        if (c < 0x20 || c >= 0x7f || c == ';' || c == '%' || c == '\\') {
            out += '%';
            // High half first, then the low half: for 0xE9 these are 14 and 9, giving E and 9.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

// --- addresses -------------------------------------------------------------------------------

struct ParseCase {
    std::string Text;
    std::string Name;
    std::string Address;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ParseCase. Without it the raw bytes of the struct would be printed.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << "[" << Printable(c.Text) << "]";
}

class ParseMailAddressTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMailAddressTest, SplitsNameAndAddress) {
    const ParseCase& c = GetParam();
    // Both parts start filled, so a row that expects an empty part also proves that parsing clears
    // the old value.
    TmsMailAddress a("old name", "old box");
    ParseMailAddress(c.Text, a);
    EXPECT_EQ(a.Name().str(), c.Name);
    EXPECT_EQ(a.Address().str(), c.Address);
}

// The first bracket pair is cut out and what is left on both sides becomes the name, so "Ann <b1>,
// Bob <b2>" keeps ", Bob <b2>" in it. Brackets win over parentheses. In the parenthesis form the
// last character is dropped whatever it is, which turns "box (Ann" into "An". Text with neither
// form is the address as it stands, blanks included.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseMailAddressTest,
    ::testing::Values(ParseCase{"Ann Lee <box>", "Ann Lee", "box"}, ParseCase{"<box>", "", "box"},
                      ParseCase{Quoted("Lee, Ann") + " <box>", "Lee, Ann", "box"},
                      ParseCase{"  " + Quoted("Ann") + "   <  box  >", "Ann", "box"},
                      ParseCase{"box (Ann Lee)", "Ann Lee", "box"},
                      ParseCase{"box (Ann", "An", "box"}, ParseCase{"box (", "", "box"},
                      ParseCase{"box", "", "box"}, ParseCase{" box ", "", " box "},
                      ParseCase{"", "", ""},
                      ParseCase{"Ann <b1>, Bob <b2>", "Ann , Bob <b2>", "b1"},
                      ParseCase{"Name <box> (note)", "Name  (note)", "box"},
                      ParseCase{"\"\"Ann\" \"Lee\"\" <box>", "Ann\" \"Lee", "box"}));

TEST(ParseMailAddress, CutsBothPartsTo255) {
    TmsMailAddress a;
    // The limit applies to each part after the split. Cutting the whole text to 255 first would
    // lose the bracket and with it the address.
    ParseMailAddress(std::string(300, 'n') + " <" + std::string(300, 'b') + ">", a);
    EXPECT_EQ(a.Name().str(), std::string(255, 'n'));
    EXPECT_EQ(a.Address().str(), std::string(255, 'b'));
    // Text without brackets takes another path through the parser, which must cut as well.
    ParseMailAddress(std::string(300, 'c'), a);
    EXPECT_EQ(a.Address().str(), std::string(255, 'c'));
}

TEST(ParseMailAddress, UnclosedBracketRaisesAndLeavesTargetUnchanged) {
    // In the second text a closing bracket exists but stands before the opening one, so it does
    // not count as its end.
    for (const char* text : {"Ann <box", "box> Ann <x"}) {
        TmsMailAddress a("Old", "old@box");
        try {
            ParseMailAddress(text, a);
            ADD_FAILURE() << "no exception for " << text;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Unable to parse email address") << text;
        }
        // The target may be written only once the whole text has been parsed, so a failure leaves
        // both old parts in place.
        EXPECT_EQ(a.Name().str(), "Old");
        EXPECT_EQ(a.Address().str(), "old@box");
    }
}

TEST(StripQuotes, TrimsThenRemovesUnpairedQuotes) {
    // Outer blanks go first, then the quotes at each end, even when their numbers differ. Blanks
    // that were inside the quotes stay, as in the last row, and so do quotes in the middle of the
    // text. Three quotes alone leave nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  \"Ann\"  ", "Ann"},         {"\"\"Ann", "Ann"}, {"Ann\"\"", "Ann"},
        {"\"a \"b\" c\"", "a \"b\" c"}, {"\"\"\"", ""},     {"\t\r\n", ""},
        {" \" Ann \" ", " Ann "}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(StripQuotes(in), out) << "[" << in << "]";
}

TEST(TmsMailAddress, AssignCopiesAndRejectsOtherFamilies) {
    TmsMailAddress a("Ann", "a@x");
    TmsMailAddress b;
    b.Assign(a);
    EXPECT_EQ(b.Name().str(), "Ann");
    EXPECT_EQ(b.Address().str(), "a@x");

    // A list is used as the source because it can be passed to Assign but belongs to another
    // family. The message names the source class first and the target class second.
    TmsAddressList list;
    try {
        b.Assign(list);
        ADD_FAILURE() << "assigning a list to an address must fail";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TmsAddressList to a TmsMailAddress");
    }
    // The cast gives the null a type, which selects the pointer form of Assign. Null raises the
    // same exception class as a wrong family, and the next check shows that neither failure
    // touched b.
    EXPECT_THROW(b.Assign(static_cast<const TPersistent*>(nullptr)), EConvertError);
    EXPECT_EQ(b.Name().str(), "Ann");

    b.Clear();
    EXPECT_TRUE(b.Name().empty());
    EXPECT_TRUE(b.Address().empty());
}

TEST(TmsMailAddress, EditWithoutInstalledEditorRaises) {
    // The editor is shared by the whole process, so the previous one is put back at the end for
    // later tests.
    TmsAddressEditor saved = MailAddressEditor();
    SetMailAddressEditor(nullptr);
    TmsMailAddress a("Ann", "a@x");
    // EXPECT rather than ASSERT matters here: an ASSERT that failed would return before the editor
    // is restored.
    EXPECT_THROW(a.Edit(), Exception);
    EXPECT_EQ(a.Name().str(), "Ann");
    SetMailAddressEditor(saved);
}

TEST(TmsAddressList, AddCountItemsAndIndexErrors) {
    TmsAddressList list;
    // Add returns the zero-based index of the new item. It takes a unique_ptr or a raw pointer,
    // and the raw one is not deleted by the caller.
    EXPECT_EQ(list.Add(std::make_unique<TmsMailAddress>("A", "a")), 0);
    EXPECT_EQ(list.Add(new TmsMailAddress("B", "b")), 1);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Items(1).Name().str(), "B");
    // The element itself, not a copy.
    list.Items(0).SetName("A2");
    EXPECT_EQ(list[0].Name().str(), "A2");
    // With two items the valid indexes are 0 and 1, so -1 and 2 are the nearest bad values on
    // either side.
    for (int bad : {-1, 2, 100}) {
        try {
            list.Items(bad);
            ADD_FAILURE() << bad;
        } catch (const EListError& e) {
            EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(bad) + ")");
        }
    }
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(TmsAddressList, AssignIsADeepCopy) {
    TmsAddressList source;
    source.Add(new TmsMailAddress("Ann", "a@x"));
    source.Add(new TmsMailAddress("Bob", "b@x"));
    TmsAddressList copy;
    // An item that was there before shows that Assign replaces the content: the count must become
    // 2, not 3.
    copy.Add(new TmsMailAddress("Old", "old@x"));
    copy.Assign(source);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_NE(&copy.Items(0), &source.Items(0));

    copy.Items(0).SetName("Changed");
    EXPECT_EQ(source.Items(0).Name().str(), "Ann");
    // If the copy shared its elements with the source, clearing the source would leave it with
    // dangling ones.
    source.Clear();
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.Items(1).Address().str(), "b@x");

    // Assigning a list to itself keeps its elements.
    copy.Assign(copy);
    EXPECT_EQ(copy.Count(), 2);
    EXPECT_THROW(copy.Assign(TmsMailAddress()), EConvertError);
}

TEST(TmsAddressList, StreamsItemsOnlyWhenNotEmpty) {
    TmsAddressList empty;
    // The same object is used for both writes. Since the empty list adds no key, finding "Items"
    // later proves that the second list wrote it.
    QJsonObject json;
    empty.WriteProperties(json);
    EXPECT_FALSE(json.contains("Items"));

    TmsAddressList list;
    // The byte 0xE9 alone is not valid UTF-8, so it has to enter the JSON text as the character of
    // that code and come back as one byte.
    list.Add(new TmsMailAddress("Caf\xe9", "c@x"));
    list.Add(new TmsMailAddress("", "d@x"));
    list.WriteProperties(json);
    ASSERT_TRUE(json.contains("Items"));

    TmsAddressList target;
    // Three old items against two streamed ones: a reader that only overwrote in place would leave
    // the third behind.
    target.Add(new TmsMailAddress("Old1", "o1"));
    target.Add(new TmsMailAddress("Old2", "o2"));
    target.Add(new TmsMailAddress("Old3", "o3"));
    target.ReadProperties(json);
    ASSERT_EQ(target.Count(), 2);
    EXPECT_EQ(target.Items(0).Name().str(), "Caf\xe9"); // 8-bit text survives
    EXPECT_EQ(target.Items(1).Address().str(), "d@x");

    // A stream without "Items" leaves the list alone.
    target.ReadProperties(QJsonObject());
    EXPECT_EQ(target.Count(), 2);
}

TEST(TmsAddressList, ReadingCutsTo255AndRejectsMalformedItems) {
    // Reading from JSON does not pass through ParseMailAddress, so the limit of 255 is checked on
    // this path separately.
    QJsonObject item{{"Name", QString(300, 'n')}, {"Address", "a"}};
    TmsAddressList list;
    list.ReadItems(QJsonArray{item});
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0).Name().size(), 255u);

    // The three values fail at different levels: an element that is no object, an object without
    // its fields, and a value that is no array.
    for (const QJsonValue& bad :
         {QJsonValue(QJsonArray{1}), QJsonValue(QJsonArray{QJsonObject{}}), QJsonValue("text")}) {
        EXPECT_THROW(list.ReadItems(bad), EReadError);
        EXPECT_EQ(list.Count(), 1); // unchanged
    }
}

// --- attachments -----------------------------------------------------------------------------

struct FileTypeCase {
    std::string FileName;
    std::string ContentType;
    TmsTransferEncoding Encoding;
};

// Only the file name goes into the case name, so the rows of the table need different names.
void PrintTo(const FileTypeCase& c, std::ostream* os) {
    *os << Printable(c.FileName);
}

class SetFileNameTest : public ::testing::TestWithParam<FileTypeCase> {};

TEST_P(SetFileNameTest, DerivesContentTypeAndEncoding) {
    const FileTypeCase& c = GetParam();
    TmsAttItem item;
    item.SetFileName(c.FileName);
    EXPECT_EQ(item.FileName().str(), c.FileName);
    EXPECT_EQ(item.ContentType().str(), c.ContentType);
    EXPECT_EQ(item.TransferEncoding(), c.Encoding);
}

// Extensions are matched without regard to case, and folders with either slash are skipped: in
// "/tmp/my.dir/README" the dot belongs to the folder, so the file has no extension. The encoding
// follows from the type found: quoted-printable for the text rows, 7 bit for the message, Base64
// for the rest.
INSTANTIATE_TEST_SUITE_P(
    Table, SetFileNameTest,
    ::testing::Values(FileTypeCase{"notes.txt", "text/plain", teQuotedPrintable},
                      FileTypeCase{"C:\\Mail\\NOTES.TXT", "text/plain", teQuotedPrintable},
                      FileTypeCase{"/tmp/page.html", "text/html", teQuotedPrintable},
                      FileTypeCase{"saved.eml", "message/rfc822", te7Bit},
                      FileTypeCase{"report.pdf", "application/pdf", teBase64},
                      FileTypeCase{"README", "application/octet-stream", teBase64},
                      FileTypeCase{"/tmp/my.dir/README", "application/octet-stream", teBase64},
                      FileTypeCase{"data.zzqqxx", "application/octet-stream", teBase64},
                      // Only the extension counts, not a whole name the database knows.
                      FileTypeCase{"Makefile", "application/octet-stream", teBase64}));

TEST(TmsAttItem, EmptyNameChangesOnlyFileName) {
    TmsAttItem item;
    item.SetFileName("a.txt");
    // An empty name skips the derivation, so type and encoding remain those that "a.txt" gave.
    item.SetFileName("");
    EXPECT_TRUE(item.FileName().empty());
    EXPECT_EQ(item.ContentType().str(), "text/plain");
    EXPECT_EQ(item.TransferEncoding(), teQuotedPrintable);
}

TEST(TmsAttItem, FileNameIsCutTo255) {
    TmsAttItem item;
    // The name has 304 characters. The first 255 are all letters, so neither the dot nor the
    // extension survives the cut.
    item.SetFileName(std::string(300, 'a') + ".txt");
    EXPECT_EQ(item.FileName().size(), 255u);
    // The extension was cut off with the rest.
    EXPECT_EQ(item.ContentType().str(), "application/octet-stream");
}

TEST(TransferEncoding, NamesAndDerivation) {
    // The table is indexed by the enumerators themselves, so its order must follow that of the
    // enumeration.
    EXPECT_STREQ(TransferEncodingNames[te7Bit], "7 bit");
    EXPECT_STREQ(TransferEncodingNames[teBase64], "Base64");
    EXPECT_STREQ(TransferEncodingNames[teQuotedPrintable], "Quoted-Printable");
    // The comparison ignores case but takes the whole string: with a parameter behind it,
    // "text/plain" is no longer recognised and falls to Base64. Callers pass the bare type.
    EXPECT_EQ(TransferEncodingForContentType("Text/RTF"), teQuotedPrintable);
    EXPECT_EQ(TransferEncodingForContentType("MESSAGE/rfc822"), te7Bit);
    EXPECT_EQ(TransferEncodingForContentType("text/plain; charset=x"), teBase64);
    EXPECT_EQ(TransferEncodingForContentType(""), teBase64);
}

TEST(TmsAttItem, AssignCopiesAllDataAndFieldsWithoutLookup) {
    TmsAttItem source;
    source.SetFileName("a.txt");
    // Type and encoding deliberately differ from what "a.txt" would give, so an Assign that
    // derived them again from the name would be caught.
    source.SetContentType("application/x-mine");
    source.SetTransferEncoding(teBase64);
    // The length 9 is passed because the data holds a zero byte, at which a plain literal would
    // end after "data".
    source.Stream().WriteString(std::string("data\0more", 9));
    ASSERT_EQ(source.Stream().Position(), 9); // at the end: Assign must read from the start

    TmsAttItem copy;
    // The old content is longer than the new, so any part of it left behind the nine copied bytes
    // would show.
    copy.Stream().WriteString("old content that is longer");
    copy.Assign(source);
    EXPECT_EQ(copy.Stream().Data(), std::string("data\0more", 9));
    EXPECT_EQ(copy.FileName().str(), "a.txt");
    EXPECT_EQ(copy.ContentType().str(), "application/x-mine");
    EXPECT_EQ(copy.TransferEncoding(), teBase64);
    EXPECT_THROW(copy.Assign(TmsMailAddress()), EConvertError);
}

TEST(TmsAttList, AssignIsADeepCopyWithData) {
    TmsAttList source;
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName("x.pdf");
    item->Stream().WriteString("PDF");
    source.Add(std::move(item));

    TmsAttList copy;
    copy.Assign(source);
    ASSERT_EQ(copy.Count(), 1);
    // Writing to the copy must not reach the source, which would happen if the two items shared
    // one stream.
    copy.Items(0).Stream().WriteString("!!!");
    copy.Items(0).SetContentType("changed/type");
    EXPECT_EQ(source.Items(0).Stream().Data(), "PDF");
    EXPECT_EQ(source.Items(0).ContentType().str(), "application/pdf");
    source.Clear();
    EXPECT_EQ(copy.Count(), 1);
    EXPECT_THROW(copy.Items(1), EListError);
    copy.Assign(copy);
    EXPECT_EQ(copy.Count(), 1);
}

TEST(TmsAttList, StreamRestoresStoredTypeAndEncoding) {
    TmsAttList list;
    auto a = std::make_unique<TmsAttItem>();
    a->SetFileName("notes.txt");
    // The stored type and encoding contradict the extension, so reading must restore the stored
    // values after setting the name, or without deriving from it.
    a->SetContentType("application/x-stored");
    a->SetTransferEncoding(te7Bit);
    a->Stream().WriteString("not streamed");
    list.Add(std::move(a));
    auto b = std::make_unique<TmsAttItem>();
    b->SetFileName("b.bin");
    list.Add(std::move(b));

    QJsonObject json;
    list.WriteProperties(json);
    TmsAttList target;
    // One item is present beforehand; the count of 2 shows that it was replaced.
    target.Add(new TmsAttItem);
    target.ReadProperties(json);
    ASSERT_EQ(target.Count(), 2);
    EXPECT_EQ(target.Items(0).FileName().str(), "notes.txt");
    EXPECT_EQ(target.Items(0).ContentType().str(), "application/x-stored");
    EXPECT_EQ(target.Items(0).TransferEncoding(), te7Bit);
    // Only the name, type and encoding are streamed, not the data, so the restored item starts
    // with an empty stream.
    EXPECT_EQ(target.Items(0).Stream().Size(), 0);
    EXPECT_EQ(target.Items(1).TransferEncoding(), teBase64);

    TmsAttList empty;
    QJsonObject none;
    empty.WriteProperties(none);
    EXPECT_FALSE(none.contains("Items"));
}

TEST(TmsAttList, ReadingRejectsUnknownTransferEncodings) {
    TmsAttList list;
    // The values are a number past the last encoding, a negative one, a fraction, and a string
    // holding a valid number. The item is otherwise complete, so the encoding alone causes the
    // error.
    for (const QJsonValue& te : {QJsonValue(3), QJsonValue(-1), QJsonValue(1.5), QJsonValue("1")}) {
        QJsonObject item{{"FileName", "a.bin"}, {"ContentType", "x/y"}, {"TransferEncoding", te}};
        EXPECT_THROW(list.ReadItems(QJsonArray{item}), EReadError);
        EXPECT_EQ(list.Count(), 0);
    }
}

// --- header routines -------------------------------------------------------------------------

struct HeaderValueCase {
    std::vector<std::string> Lines;
    std::string Name;
    std::string Value;
};

// The line count and the expected value are printed too, because many rows share the same header
// name.
void PrintTo(const HeaderValueCase& c, std::ostream* os) {
    *os << Printable(c.Name) << " in " << c.Lines.size() << " lines -> [" << Printable(c.Value)
        << "]";
}

class GetHeaderValueTest : public ::testing::TestWithParam<HeaderValueCase> {};

TEST_P(GetHeaderValueTest, FindsFirstMatchingHeader) {
    const HeaderValueCase& c = GetParam();
    EXPECT_EQ(GetHeaderValue(Lines(c.Lines), c.Name), c.Value);
}

// The first match wins, the name may be given with or without its colon, and case is ignored. One
// character after the colon is dropped unseen, so "Subject:Hello" gives "ello". Continuation lines
// are joined with a single blank whatever their indent, and an empty line ends the value. Encoded
// words become raw bytes, but the quoted one in Content-Type stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, GetHeaderValueTest,
    ::testing::Values(HeaderValueCase{{"SUBJECT: Hi there  "}, "Subject", "Hi there"},
                      HeaderValueCase{{"subject: a", "Subject: b"}, "Subject:", "a"},
                      HeaderValueCase{{"Subject:Hello"}, "Subject", "ello"},
                      HeaderValueCase{{"Subject:"}, "Subject", ""},
                      HeaderValueCase{{"To: a", "\tb,", " c", "From: x", " d"}, "To", "a b, c"},
                      HeaderValueCase{{"To: a", "", " c"}, "To", "a"},
                      HeaderValueCase{{"From: x"}, "To", ""}, HeaderValueCase{{}, "To", ""},
                      HeaderValueCase{{"Subject: =?iso-8859-1?Q?Caf=E9?="}, "Subject", "Caf\xe9"},
                      HeaderValueCase{{"Subject: x", " =?us-ascii?Q?y?="}, "Subject", "x y"},
                      HeaderValueCase{{"Content-Type: text/plain; name=\"=?us-ascii?Q?a?=\""},
                                      "content-type",
                                      "text/plain; name=\"=?us-ascii?Q?a?=\""},
                      HeaderValueCase{{"X-UIDL: =?us-ascii?Q?a?="}, "X-UIDL", "=?us-ascii?Q?a?="},
                      // Only the name without a colon is exempt from decoding.
                      HeaderValueCase{{"X-UIDL: =?us-ascii?Q?a?="}, "X-UIDL:", "a"}));

TEST(GetHeaderValue, UndecodedValueIsNotCutDecodedIsCutPerLine) {
    std::string longValue(300, 'v');
    EXPECT_EQ(GetHeaderValue(Lines({"X-UIDL: " + longValue}), "X-UIDL"), longValue);
    // A decoded value is cut to 255 for each line, not as a whole, so the continuation below still
    // arrives and the result has 257 characters.
    EXPECT_EQ(GetHeaderValue(Lines({"Subject: " + longValue}), "Subject"), std::string(255, 'v'));
    EXPECT_EQ(GetHeaderValue(Lines({"Subject: " + longValue, " w"}), "Subject"),
              std::string(255, 'v') + " w");
}

struct HeaderListCase {
    std::vector<std::string> Lines;
    std::string Name;
    std::vector<std::string> Items;
};

void PrintTo(const HeaderListCase& c, std::ostream* os) {
    *os << c.Name << " in [" << Printable(c.Lines.empty() ? std::string() : c.Lines.front())
        << "] and " << c.Lines.size() - 1 << " more";
}

class GetHeaderListTest : public ::testing::TestWithParam<HeaderListCase> {};

TEST_P(GetHeaderListTest, SplitsAtCommasOutsideQuotes) {
    const HeaderListCase& c = GetParam();
    // The old entry must vanish in every row, also in the one where no header matches and the
    // result is empty.
    TStringList list({"stale"});
    GetHeaderList(Lines(c.Lines), c.Name, list);
    EXPECT_EQ(list.Lines(), c.Items);
}

// Unlike GetHeaderValue, this gathers the items of every matching header up to the blank line. In
// the last row the blank between an encoded word and the bracket is gone after decoding, hence
// "Ann<a>".
INSTANTIATE_TEST_SUITE_P(
    Table, GetHeaderListTest,
    ::testing::Values(
        HeaderListCase{{"To: Ann <a1>, " + Quoted("Lee, Bob") + " <b1>"},
                       "TO",
                       {"Ann <a1>", Quoted("Lee, Bob") + " <b1>"}},
        HeaderListCase{{"To: a", "Subject: s", "to: b, c"}, "TO", {"a", "b", "c"}},
        HeaderListCase{{"To: a,", "  b, c", "", "Cc: d"}, "To", {"a", "b", "c"}},
        HeaderListCase{{"To: a", "From: f"}, "cc", {}},
        // The one character after the colon is dropped whatever it is.
        HeaderListCase{{"To:Ann, Bob"}, "To", {"nn", "Bob"}},
        // Name is used without a colon, so a longer header name matches too.
        HeaderListCase{{"Toxic: t", "To: a"}, "TO", {"t", "a"}},
        // A matching line without a colon ends the walk.
        HeaderListCase{{"To: a", "Subject: s", "To b", "To: c"}, "To", {"a"}},
        // A trailing comma leaves a blank item; the quote flag restarts on every line.
        HeaderListCase{{"To: a, ", "\"x, y", "z\", w"}, "To", {"a", "", "\"x, y", "z\", w"}},
        HeaderListCase{{"To: =?us-ascii?Q?Ann?= <a>, b"}, "To", {"Ann<a>", "b"}}));

TEST(DeleteHeader, RemovesFirstHeaderWithContinuationLines) {
    TStringList h({"From: f", "To: a,", " b,", "\tc", "Subject: s", "To: d", " e"});
    // The first "To" goes together with its two indented lines, which leaves four of the seven.
    // The second "To" keeps its own continuation.
    DeleteHeader(h, "to");
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"From: f", "Subject: s", "To: d", " e"}));
    DeleteHeader(h, "Missing");
    EXPECT_EQ(h.Count(), 4);
    // Here the header ends with the list itself, so the removal must stop at the last line without
    // a following header to mark the end.
    TStringList last({"A: 1", "B: 2", " more"});
    DeleteHeader(last, "B:");
    EXPECT_EQ(last.Lines(), (std::vector<std::string>{"A: 1"}));
    TStringList empty;
    DeleteHeader(empty, "To");
    EXPECT_TRUE(empty.Empty());
}

TEST(TruncateAtBlankLine, KeepsOnlyLinesBeforeFirstEmptyOne) {
    // Only a line of length zero counts as the end of the header; the line with one blank is kept.
    // The empty line itself is removed along with what follows.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"", "A: 1"}, {}},
        {{"A: 1", "B: 2"}, {"A: 1", "B: 2"}},
        {{"A: 1", " ", "", "body", ""}, {"A: 1", " "}},
        {{}, {}}};
    for (const auto& [in, out] : cases) {
        TStringList h(in);
        TruncateAtBlankLine(h);
        EXPECT_EQ(h.Lines(), out);
    }
}

TEST(GetParameterValue, Table) {
    struct Case {
        std::string Name, Value, Result;
    };
    // The name also matches the tail of a longer one, so "name" finds "filename=x". An unquoted
    // value ends at a blank, not at a semicolon: "a;b c" gives "a;b", while the semicolon at the
    // end of "us-ascii;" is dropped. A quoted value without its closing quote runs to the end of
    // the text. An empty name finds nothing.
    const std::vector<Case> cases = {
        {"boundary", "multipart/mixed; boundary=\"--=_abc def\"", "--=_abc def"},
        {"charset", "text/plain; charset=us-ascii; format=flowed", "us-ascii"},
        {"name", "attachment; filename=x", "x"},
        {"NAME", "text/plain; Name = \"a b.txt\"", "a b.txt"},
        {"boundary", "multipart/mixed; boundary", ""},
        {"boundary", "multipart/mixed; boundary=", ""},
        {"charset", "text/plain", ""},
        {"name", "x; name=\"unclosed", "unclosed"},
        {"name", "x; name=a;b c", "a;b"},
        {"", "x; name=a", ""},
        // A backslash escapes a double quote or a backslash inside quotes; any other stays.
        {"name", "x; name=\"a\\\"; b=\\\"c\"; d=e", "a\"; b=\"c"},
        {"name", "x; name=\"a\\\\\"; b=\"c\"", "a\\"},
        {"filename", "attachment; filename=\"C:\\dir\\x.pdf\"", "C:\\dir\\x.pdf"},
        {"name", "x; name=\"end\\", "end\\"},
        {"name", "x; name=a\\\"b", "a\\\"b"}};
    for (const Case& c : cases)
        EXPECT_EQ(GetParameterValue(c.Name, c.Value), c.Result) << c.Name << " in " << c.Value;
}

TEST(GetFirstToken, Table) {
    // The token ends at a semicolon or a blank, whichever comes first, so a leading blank gives an
    // empty token.
    EXPECT_EQ(GetFirstToken("text/plain; charset=us-ascii"), "text/plain");
    EXPECT_EQ(GetFirstToken(" text/html charset"), "");
    EXPECT_EQ(GetFirstToken("text/html"), "text/html");
    EXPECT_EQ(GetFirstToken("text/html  ;x"), "text/html");
    EXPECT_EQ(GetFirstToken(""), "");
}

TEST(ExtractFilePart, AllSeparators) {
    // Backslash, slash and the colon of a drive all separate, whatever the platform. A path that
    // ends in a separator has an empty file part.
    EXPECT_EQ(ExtractFilePart("C:\\dir\\a.txt"), "a.txt");
    EXPECT_EQ(ExtractFilePart("C:a.txt"), "a.txt");
    EXPECT_EQ(ExtractFilePart("/home/u/_alt.txt"), "_alt.txt");
    EXPECT_EQ(ExtractFilePart("plain"), "plain");
    EXPECT_EQ(ExtractFilePart("dir/"), "");
}
