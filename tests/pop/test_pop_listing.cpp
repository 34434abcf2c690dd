// UIDL and TOP n 0: the listings are parsed, refused or rejected, and the conversation stays in
// step so that QUIT still gets its own reply.
#include "core/msstringlist.h"
#include "pop/mspop.h"

#include "support/qtapp.h"
#include "support/scriptedserver.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ms;
using testsupport::ScriptedServer;

namespace {

using Lines = std::vector<std::string>;

// Both modes have to parse the listings alike; Converse turns the value into SetBlocking.
enum class Mode { Blocking, NonBlocking };

// Error and LoggedOut are independent: a rejected listing sets Error, yet QUIT may still succeed.
struct Session {
    std::string Error;      // message of what the step raised
    std::string ErrorClass; // "EmsBadReplyError", "Exception" or empty
    bool LoggedOut = false; // QUIT got its positive reply
};

// Login, Step, Logout: what the check does around a listing.
Session Converse(ScriptedServer& Server, Mode M, const std::function<void(TmsPOPClient&)>& Step) {
    Session s;
    TmsPOPClient client;
    client.SetBlocking(M == Mode::Blocking);
    client.SetTimeOut(10);
    client.SetHost(Server.HostPort());
    client.SetUserName("u");
    client.SetPassword("p");
    // Stands outside the try blocks, so a failing Login ends the test as an unexpected exception
    // and is not mistaken for a result of Step.
    client.Login();
    try {
        Step(client);
    } catch (const EmsBadReplyError& e) {
        // Carries on to Logout: this class means that the listing was unusable but the connection
        // is still in step, which the QUIT below puts to the test.
        s.Error = e.Message(), s.ErrorClass = "EmsBadReplyError";
    } catch (const Exception& e) {
        // After other errors the connection may be gone or stopped in the middle of a reply, so no
        // QUIT is tried and LoggedOut stays false.
        s.Error = e.Message(), s.ErrorClass = "Exception";
        return s;
    }
    try {
        client.Logout();
        s.LoggedOut = true;
    } catch (const Exception& e) {
        // Appended, so that the message of the step is kept when both fail.
        s.Error += " / logout: " + e.Message();
    }
    return s;
}

// The replies to connecting, USER, PASS and STAT. Stat sets the message count against which a
// later UIDL listing is checked.
Lines Login(const std::string& Stat) {
    return {"+OK ready", "+OK", "+OK", Stat};
}

// Joins the lines into one script entry, so the server sends them as the answer to a single
// command. The closing "." is left to the caller, because one test needs a listing without it.
std::string Raw(const Lines& L) {
    std::string out = "<raw>";
    for (const std::string& line : L)
        out += line + "\r\n";
    return out;
}

class ListingTest : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override { testsupport::EnsureApp(); }
};

} // namespace

TEST_P(ListingTest, UidlListingGivesNumbersAndIdsInOrder) {
    Lines script = Login("+OK 3 300");
    // The second line has two spaces before the id and one after it, and the id must still come
    // out as "b-2". The third is made of punctuation, which is valid in an id.
    script.push_back(Raw({"+OK", "1 a1", "2  b-2 ", "3 ~!#$%^&*()_+{}|:<>?`"}) + ".\r\n");
    script.push_back("+OK bye");
    // The non-blocking run also gets the replies byte by byte, so lines must be put together
    // across many reads.
    ScriptedServer server(script, {.OneByte = GetParam() == Mode::NonBlocking});
    std::vector<TmsUniqueId> ids;
    bool listed = false;
    const Session s =
        Converse(server, GetParam(), [&](TmsPOPClient& c) { listed = c.GetUniqueIds(ids); });
    EXPECT_EQ(s.Error, "");
    EXPECT_TRUE(listed);
    EXPECT_TRUE(s.LoggedOut);
    const std::vector<TmsUniqueId> expected{{1, "a1"}, {2, "b-2"}, {3, "~!#$%^&*()_+{}|:<>?`"}};
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(server.Transcript(),
              (Lines{"USER u\r\n", "PASS p\r\n", "STAT\r\n", "UIDL\r\n", "QUIT\r\n"}));
}

TEST_P(ListingTest, RefusedUidlReadsNothingMore) {
    Lines script = Login("+OK 2 20");
    script.push_back("-ERR unknown command");
    script.push_back("+OK bye");
    ScriptedServer server(script);
    // Starts with an old entry, and listed with the opposite of the expected value, so the checks
    // below show that the call changed both.
    std::vector<TmsUniqueId> ids{{9, "old"}};
    bool listed = true;
    const Session s =
        Converse(server, GetParam(), [&](TmsPOPClient& c) { listed = c.GetUniqueIds(ids); });
    EXPECT_EQ(s.Error, "");
    EXPECT_FALSE(listed);
    EXPECT_TRUE(ids.empty());
    // After -ERR no listing follows. A client that went on reading would have taken the reply
    // meant for QUIT.
    EXPECT_TRUE(s.LoggedOut);
}

TEST_P(ListingTest, UnusableListingIsReadToItsEndAndRefused) {
    // STAT announces 2 messages, so "3 a" is beyond the count. In the row with four lines the
    // third, "2 c", also repeats a message, but the excess of lines is what gets reported. An id
    // of 256 characters and one with a control character are refused as malformed. In the rows
    // with 5000 and 9000 characters the long line must be skipped up to its end for the closing
    // "." to be found.
    const struct {
        Lines Listing; // after the status line, before the final "."
        const char* Error;
    } cases[] = {
        {{"1"}, "Unusable UIDL reply: line 1 is not a message number and an id"},
        {{"1 a", "x b"}, "Unusable UIDL reply: line 2 is not a message number and an id"},
        {{"0 a"}, "Unusable UIDL reply: line 1 is not a message number and an id"},
        {{"1 a b"}, "Unusable UIDL reply: line 1 is not a message number and an id"},
        {{"1 " + std::string(256, 'a')},
         "Unusable UIDL reply: line 1 is not a message number and an id"},
        {{"1 a\x01"}, "Unusable UIDL reply: line 1 is not a message number and an id"},
        {{"3 a"}, "Unusable UIDL reply: line 1 names a message beyond the count"},
        {{"1 a", "2 a"}, "Unusable UIDL reply: line 2 repeats a message or an id"},
        {{"1 a", "1 b"}, "Unusable UIDL reply: line 2 repeats a message or an id"},
        {{"1 a", "2 b", "2 c", "4 d"},
         "Unusable UIDL reply: the listing has more lines than the mailbox has messages"},
        {{"1 a", std::string(5000, 'x'), "2 b"},
         "Unusable UIDL reply: a line of the listing is too long"},
        {{"1 a", std::string(9000, 'x')}, "Unusable UIDL reply: a line of the listing is too long"},
    };
    for (const auto& c : cases) {
        Lines listing{"+OK"};
        listing.insert(listing.end(), c.Listing.begin(), c.Listing.end());
        Lines script = Login("+OK 2 20");
        script.push_back(Raw(listing) + ".\r\n");
        script.push_back("+OK bye");
        ScriptedServer server(script);
        std::vector<TmsUniqueId> ids;
        const Session s =
            Converse(server, GetParam(), [&](TmsPOPClient& cl) { cl.GetUniqueIds(ids); });
        EXPECT_EQ(s.ErrorClass, "EmsBadReplyError") << c.Error;
        EXPECT_EQ(s.Error, c.Error);
        // A good line before the bad one is dropped too: after "1 a", "x b" the caller gets no ids
        // instead of half a listing.
        EXPECT_TRUE(ids.empty()) << c.Error;
        // QUIT was answered by its own reply, not by the rest of the listing.
        EXPECT_TRUE(s.LoggedOut) << c.Error;
    }
}

TEST_P(ListingTest, UidlStatusThatIsNeitherIsRefused) {
    Lines script = Login("+OK 1 1");
    // Lacks the leading "+", so it is neither an acceptance nor a refusal, and the text after it
    // must not be taken for an entry.
    script.push_back("OK 1 a");
    script.push_back("+OK bye");
    ScriptedServer server(script);
    std::vector<TmsUniqueId> ids;
    const Session s = Converse(server, GetParam(), [&](TmsPOPClient& c) { c.GetUniqueIds(ids); });
    EXPECT_EQ(s.ErrorClass, "EmsBadReplyError");
    EXPECT_EQ(s.Error, "UIDL answered with neither +OK nor -ERR");
}

TEST_P(ListingTest, ConnectionClosedInsideAListingRaises) {
    Lines script = Login("+OK 2 2");
    // No closing "." follows, and the next entry closes the connection without waiting for a
    // command. The end of the connection must not pass for the end of the listing, or one message
    // would be missing without notice.
    script.push_back(Raw({"+OK", "1 a"}));
    script.push_back("<now><close>");
    ScriptedServer server(script);
    std::vector<TmsUniqueId> ids;
    const Session s = Converse(server, GetParam(), [&](TmsPOPClient& c) { c.GetUniqueIds(ids); });
    EXPECT_EQ(s.ErrorClass, "Exception");
    EXPECT_EQ(s.Error, "Error receiving data - server has misbehaved");
}

TEST_P(ListingTest, TopGivesHeaderLinesUnstuffed) {
    Lines script = Login("+OK 2 20");
    // A line that starts with a dot is sent with a second one in front, so "..dotted" stands for
    // ".dotted" and is not the end of the reply. The empty line is content as well: five lines
    // remain without the status line and the final ".".
    script.push_back(Raw({"+OK headers follow", "From: a@example.org", "Subject: hi", "\tthere",
                          "..dotted", ""}) +
                     ".\r\n");
    script.push_back("-ERR no such message");
    script.push_back("+OK bye");
    ScriptedServer server(script, {.LfOnly = true});
    TStringList first, second;
    bool got1 = false, got2 = true;
    const Session s = Converse(server, GetParam(), [&](TmsPOPClient& c) {
        got1 = c.GetHeaders(2, first);
        // The refused request must empty the list, or the caller would take old headers for those
        // of message 7.
        second.Add("stale");
        got2 = c.GetHeaders(7, second);
    });
    EXPECT_EQ(s.Error, "");
    EXPECT_TRUE(got1);
    EXPECT_FALSE(got2);
    EXPECT_EQ(second.Count(), 0);
    ASSERT_EQ(first.Count(), 5);
    EXPECT_EQ(first[0], "From: a@example.org");
    EXPECT_EQ(first[2], "\tthere");
    EXPECT_EQ(first[3], ".dotted");
    EXPECT_EQ(first[4], "");
    EXPECT_TRUE(s.LoggedOut);
    // Message 7 is requested although STAT gave 2; the number goes to the server, and its refusal
    // comes back as false, not as an exception.
    EXPECT_EQ(server.Transcript(), (Lines{"USER u\r\n", "PASS p\r\n", "STAT\r\n", "TOP 2 0\r\n",
                                          "TOP 7 0\r\n", "QUIT\r\n"}));
}

TEST_P(ListingTest, TopKeepsABoundedNumberOfLines) {
    Lines reply{"+OK"};
    // Goes 50 lines past the limit. Unlike a UIDL listing with too many lines this is no error:
    // the surplus is read and dropped.
    for (int i = 0; i < TmsPOPClient::MaxHeaderLines + 50; ++i)
        reply.push_back("X-Line: " + std::to_string(i));
    // A line longer than the buffer, placed after the limit, must be skipped without raising as
    // well.
    reply.push_back(std::string(6000, 'y'));
    Lines script = Login("+OK 1 1");
    script.push_back(Raw(reply) + ".\r\n");
    script.push_back("+OK bye");
    ScriptedServer server(script);
    TStringList lines;
    const Session s =
        Converse(server, GetParam(), [&](TmsPOPClient& c) { c.GetHeaders(1, lines); });
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(lines.Count(), TmsPOPClient::MaxHeaderLines);
    // The lines kept are the first ones, in order, and not the last.
    EXPECT_EQ(lines[TmsPOPClient::MaxHeaderLines - 1],
              "X-Line: " + std::to_string(TmsPOPClient::MaxHeaderLines - 1));
    // QUIT got its own reply, so the dropped lines were really taken off the stream.
    EXPECT_TRUE(s.LoggedOut);
}

INSTANTIATE_TEST_SUITE_P(Modes, ListingTest, testing::Values(Mode::Blocking, Mode::NonBlocking),
                         [](const testing::TestParamInfo<Mode>& info) {
                             // Gives the test names a readable ending in place of an index.
                             return info.param == Mode::Blocking ? "Blocking" : "NonBlocking";
                         });
