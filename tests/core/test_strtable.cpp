/*
 * Pins entries of the string table by number: socket errors are stored at 40000 plus their code,
 * mail messages from 57100 on.
 */
#include "core/msstrtable.h"

#include <gtest/gtest.h>

using namespace ms;

TEST(StringTable, SocketErrorTextsStandUnderTheirCode) {
    EXPECT_EQ(LoadStr(40000 + 10000), "[0] No Error");
    EXPECT_EQ(LoadStr(40000 + 10054), "[10054] Connection reset by peer");
    EXPECT_EQ(LoadStr(40000 + 10061), "[10061] Connection refused");
    EXPECT_EQ(LoadStr(40000 + 11004), "[11004] Valid name, no data record of requested type");
    // Every socket entry but the first names its own code.
    for (int id = 40001; id < 52000; ++id) {
        // Number 50000 is exempt because its text says [0], where the rule would ask for [10000].
        if (auto text = FindStr(id); text && id != 50000) {
            EXPECT_EQ(text->rfind("[" + std::to_string(id - 40000) + "] ", 0), 0u) << *text;
        }
    }
    // For a number without an entry FindStr returns nullopt, which LoadStr turns into an empty
    // string.
    EXPECT_FALSE(FindStr(40000 + 10001).has_value());
    EXPECT_EQ(LoadStr(40000 + 10001), "");
}

TEST(StringTable, MailMessages) {
    EXPECT_EQ(LoadStr(57100), "The address of sender is required");
    EXPECT_EQ(LoadStr(57106), "This is a multipart message in MIME format");
    EXPECT_EQ(LoadStr(57110), "Cannot find boundary");
    EXPECT_EQ(LoadStr(57116), "Subject header is required");
}
