// The status forms for status bars and scripts: a value in, text or one JSON line out.

#include "service/ServiceStatus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using S = TServiceState;

// 2027-01-03 14:17:28 UTC.
constexpr std::int64_t At = 1798985848;

// Makes a POP3 mailbox whose check succeeded. Both times carry an offset of 3600 s, so At,
// 14:17:28 UTC, shows as 15:17:28, and the next check, 600 s later, as 15:27:28. Unread stays
// unset, which the JSON form gives as null.
TMailboxStatus Pop3(std::int64_t Count, std::int32_t New) {
    TMailboxStatus box;
    box.Name = "Home";
    box.Imap = false;
    box.Count = Count;
    box.New = New;
    box.LastCheck = TStatusTime{At, 3600};
    box.NextCheck = TStatusTime{At + 600, 3600};
    return box;
}

// IsoTime shifts Utc by Offset and prints the shifted clock followed by the offset itself. With At
// and -15:30, 14:17:28 goes back past midnight to 22:47:28 on 2 January. A zero offset is written
// "+00:00", not "Z", and scripts may compare the text.
TEST(ServiceStatusForms, TimesKeepTheirOffset) {
    const struct {
        TStatusTime Time;
        const char* Iso;
    } cases[] = {
        {{0, 0}, "1970-01-01T00:00:00+00:00"},
        {{At, 0}, "2027-01-03T14:17:28+00:00"},
        {{At, 3600}, "2027-01-03T15:17:28+01:00"},
        // The offset may carry the local date across midnight, and be a half hour.
        {{At, -15 * 3600 - 1800}, "2027-01-02T22:47:28-15:30"},
        {{At + 36 * 3600, 5 * 3600 + 1800}, "2027-01-05T07:47:28+05:30"},
        {{1835395200, 0}, "2028-02-29T00:00:00+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServiceStatus::IsoTime(c.Time), c.Iso) << c.Time.Utc << " " << c.Time.Offset;
}

TEST(ServiceStatusForms, EachStateAndMailboxInBothForms) {
    TMailboxStatus imap;
    imap.Name = "Work";
    imap.Imap = true;
    // Count and Unread differ on purpose: the text line for IMAP must say "2 unread messages",
    // while the JSON line carries both numbers.
    imap.Count = 9;
    imap.Unread = 2;
    imap.LastCheck = TStatusTime{At, 0};
    // Count is not set here, so the JSON count is null rather than 0, which would read as an empty
    // mailbox. The text puts "error" where the number would be and gives the reason after the
    // time.
    TMailboxStatus failed;
    failed.Name = "Old";
    failed.Imap = false;
    failed.LastCheck = TStatusTime{At, 0};
    failed.Error = "[10061] Connection refused";
    // With nothing but a name there is no protocol and no last check. The JSON gives null for
    // both, and the text says "not checked yet" in place of the counts.
    TMailboxStatus fresh;
    fresh.Name = "New";
    TMailboxStatus checking = imap;
    checking.Checking = true;
    // These two cover the wording of the number: "1 message" in the singular and "no messages" for
    // zero.
    const TMailboxStatus one = Pop3(1, 1), none = Pop3(0, 0);

    // The strings are compared whole, so the order of the JSON keys and the final newline of each
    // text line are part of what is fixed. A null Json leaves only the text to be checked.
    const struct {
        TServiceStatus Status;
        const char* Text;
        const char* Json;
    } cases[] = {
        {{S::Running, {Pop3(3, 1)}},
         "Home: 3 messages, 1 new; last check 2027-01-03 15:17:28 ok; next check 2027-01-03 "
         "15:27:28\n",
         R"({"version":1,"state":"running","mailboxes":[{"name":"Home","protocol":"pop3",)"
         R"("count":3,"unread":null,"new":1,"checking":false,)"
         R"("last_check":"2027-01-03T15:17:28+01:00","next_check":"2027-01-03T15:27:28+01:00",)"
         R"("error":null}]})"},
        {{S::Stopped, {imap, failed, fresh}},
         "Work: 2 unread messages, 0 new; last check 2027-01-03 14:17:28 ok; stopped\n"
         "Old: error; last check 2027-01-03 14:17:28 failed: [10061] Connection refused; "
         "stopped\n"
         "New: not checked yet; stopped\n",
         R"({"version":1,"state":"stopped","mailboxes":[)"
         R"({"name":"Work","protocol":"imap","count":9,"unread":2,"new":0,"checking":false,)"
         R"("last_check":"2027-01-03T14:17:28+00:00","next_check":null,"error":null},)"
         R"({"name":"Old","protocol":"pop3","count":null,"unread":null,"new":0,)"
         R"("checking":false,"last_check":"2027-01-03T14:17:28+00:00","next_check":null,)"
         R"("error":"[10061] Connection refused"},)"
         R"({"name":"New","protocol":null,"count":null,"unread":null,"new":0,)"
         R"("checking":false,"last_check":null,"next_check":null,"error":null}]})"},
        {{S::Checking, {checking}},
         "Work: 2 unread messages, 0 new; last check 2027-01-03 14:17:28 ok; checking now\n",
         R"({"version":1,"state":"checking","mailboxes":[{"name":"Work","protocol":"imap",)"
         R"("count":9,"unread":2,"new":0,"checking":true,)"
         R"("last_check":"2027-01-03T14:17:28+00:00","next_check":null,"error":null}]})"},
        {{S::WaitingForNetwork, {fresh}},
         "New: not checked yet; waiting for the network\n",
         R"({"version":1,"state":"waiting_for_network","mailboxes":[{"name":"New",)"
         R"("protocol":null,"count":null,"unread":null,"new":0,"checking":false,)"
         R"("last_check":null,"next_check":null,"error":null}]})"},
        {{S::Sleeping, {}}, "", R"({"version":1,"state":"sleeping","mailboxes":[]})"},
        {{S::Running, {one, none}},
         "Home: 1 message, 1 new; last check 2027-01-03 15:17:28 ok; next check 2027-01-03 "
         "15:27:28\n"
         "Home: no messages, 0 new; last check 2027-01-03 15:17:28 ok; next check 2027-01-03 "
         "15:27:28\n",
         nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceStatus::Text(c.Status), c.Text);
        if (c.Json != nullptr) {
            EXPECT_EQ(ServiceStatus::Json(c.Status), c.Json);
        }
    }
}

TEST(ServiceStatusForms, ServerTextIsEscapedAsTheLogAndTheJsonStaysValid) {
    TMailboxStatus box;
    // The name ends in two bytes that are not valid UTF-8: 0xFF cannot occur in it, and 0xC3 opens
    // a two-byte character that never comes. The text form passes them through; the JSON form must
    // replace them.
    box.Name = std::string("Tab\there \"q\" back\\slash caf\xc3\xa9 bad\xff\xc3");
    box.Imap = false;
    box.LastCheck = TStatusTime{At, 0};
    // ESC and BEL would act on a terminal that prints the status. The last two bytes are a
    // three-byte character cut short.
    box.Error = std::string("-ERR \x1b]52;c;aGk=\x07\x1b[2Jgone \xe2\x82");
    const TServiceStatus status{S::Running, {box}};

    const std::string text = ServiceStatus::Text(status);
    // Tabs stay, as in the log; a lone byte of C1 becomes \xNN.
    EXPECT_EQ(text, "Tab\there \"q\" back\\slash caf\xc3\xa9 bad\xff\xc3: error; last check "
                    "2027-01-03 14:17:28 failed: -ERR \\x1B]52;c;aGk=\\x07\\x1B[2Jgone "
                    "\xe2\\x82; next check after this round\n");
    // The cast matters: where char is signed, a byte such as 0xC3 is negative and would wrongly
    // count as below 0x20.
    for (const char c : text)
        EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f);

    const std::string json = ServiceStatus::Json(status);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    // The lookups below mean nothing on a document that did not parse, so the test ends here in
    // that case.
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
    EXPECT_EQ(json.find('\xff'), std::string::npos);
    const QJsonObject m = doc.object()["mailboxes"].toArray()[0].toObject();
    // Each of the two bad bytes becomes its own U+FFFD.
    EXPECT_EQ(m["name"].toString(),
              QString::fromUtf8("Tab\there \"q\" back\\slash caf\xc3\xa9 bad\xef\xbf\xbd"
                                "\xef\xbf\xbd"));
    // Control bytes are escaped first and UTF-8 is repaired afterwards. 0x82 turns into the four
    // characters \x82, which leaves 0xE2 alone, and that becomes U+FFFD. In the other order no
    // \x82 would be left to see.
    EXPECT_EQ(m["error"].toString(),
              QString::fromUtf8("-ERR \\x1B]52;c;aGk=\\x07\\x1B[2Jgone \xef\xbf\xbd\\x82"));
    // A missing key would read as undefined, for which isNull is false, so this also shows that
    // the key is written.
    EXPECT_TRUE(m["count"].isNull());
    EXPECT_EQ(doc.object()["version"].toInt(), ServiceStatus::Version);
}

} // namespace
