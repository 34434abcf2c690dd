/*
 * Checks a list of strings as lines of text: splitting and joining, searching, editing by index
 * and the way through a stream. Splitting accepts three kinds of line end but joining writes only
 * CR LF, so text may change on the way while the lines do not.
 */
#include "core/msstream.h"
#include "core/msstringlist.h"

#include <gtest/gtest.h>

using namespace ms;

struct SplitCase {
    std::string text;
    std::vector<std::string> lines;
};

TEST(StringList, SetTextSplitsAtCrLfLfAndCr) {
    // LF followed by CR is two line ends, as only CR followed by LF forms a pair.
    const SplitCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"\n\n", {"", ""}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetText(c.text);
        EXPECT_EQ(list.Lines(), c.lines) << "text: " << testing::PrintToString(c.text);
    }
}

TEST(StringList, TextEndsEveryLineWithCrLf) {
    TStringList list({"a", "", "b"});
    EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
    EXPECT_EQ(TStringList().Text(), "");
}

TEST(StringList, IndexOfIgnoresAsciiCase) {
    TStringList list({"Alpha", "BETA", "\xe4x"});
    EXPECT_EQ(list.IndexOf("beta"), 1);
    EXPECT_EQ(list.IndexOf("ALPHA"), 0);
    // The bytes E4 and C4 differ by 0x20 just like ASCII letter pairs, but lie outside ASCII and
    // are compared exactly.
    EXPECT_EQ(list.IndexOf("\xc4X"), -1);
    EXPECT_EQ(list.IndexOf("gamma"), -1);
}

TEST(StringList, EditingKeepsOrder) {
    TStringList list;
    list.Add("b");
    list.Insert(0, "a");
    list.Add("c");
    list.Delete(1);
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "c"}));
    // Two lines are left, so the valid indexes are 0 and 1.
    EXPECT_THROW(list.Delete(2), std::out_of_range);
    EXPECT_THROW(list.Insert(3, "x"), std::out_of_range);
}

TEST(StringList, StreamRoundTrip) {
    TStringList list({"one", "two"});
    TMemoryStream stream;
    list.SaveToStream(stream);
    EXPECT_EQ(stream.Data(), "one\r\ntwo\r\n");
    // Saving leaves the position at the end, so it is set back before loading.
    stream.SetPosition(0);
    TStringList back;
    back.LoadFromStream(stream);
    EXPECT_EQ(back, list);
}
