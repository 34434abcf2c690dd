// The mailbox check shared by the program's worker and popstat: its sequence and its log lines
// (popstat's output around it: tests/pop/test_popstat.cpp).

#include "checker/mscheck.h"

#include "support/scriptedserver.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ms;
using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;

namespace {

// What one run left behind, held as plain values so a test can compare them after the check has
// ended or failed. Count starts at -2 because -1 is a real result, the one a run without a count
// gives. Counted stays empty until OnCounted runs, so a size of 0 can't be mistaken for a call
// that never came.
struct Outcome {
    Lines Reported;
    std::int32_t Count = -2;
    std::optional<std::int64_t> Counted; // the size handed to OnCounted
    std::string Error;
    int Prepared = 0;
    int Released = 0;
};

// Runs one check with callbacks that write into the result, and turns a thrown Exception into its
// message. Anything that is not an Exception passes through and fails the test. Extra lets a test
// make a report fail.
Outcome Execute(const TmsMailbox& Box, bool Validate = true,
                const std::function<void(const std::string&)>& Extra = {}) {
    Outcome r;
    TmsMailboxCheck check;
    check.Validate = Validate;
    check.OnReport = [&](const std::string& Line) {
        // Recorded before Extra runs, so a line whose report throws still counts as reported.
        r.Reported.push_back(Line);
        if (Extra)
            Extra(Line);
    };
    check.OnClient = [&](TmsPOPClient& Client) {
        ++r.Prepared;
        Client.SetTimeOut(10);
    };
    check.OnRelease = [&](TmsPOPClient&) { ++r.Released; };
    check.OnCounted = [&](std::int32_t, std::int64_t Size) { r.Counted = Size; };
    try {
        check.Execute(Box);
    } catch (const Exception& e) {
        r.Error = e.Message();
    }
    // Read outside the try block, because the count has to survive a failure: a refused log-out
    // after 2 messages still gives 2.
    r.Count = check.MessageCount();
    return r;
}

// Without TLS the server's transcript holds the commands as readable text, which the tests compare
// line by line.
TmsMailbox Box(const std::string& Server) {
    return TmsMailbox{Server, "u", "p", TmsSecurity::None};
}

} // namespace

TEST(MailboxCheck, SequenceAndLinesOfEachOutcome) {
    struct Case {
        const char* Name;
        Lines Script;
        Lines Reported;
        std::int32_t Count;
        const char* Error;
        Lines Sent;
    };
    // The first script entry is the greeting and each later one answers one command. In the wrong
    // password row, "+OK" greets, "+OK" answers USER and "-ERR invalid password" answers PASS, so
    // STAT and QUIT are never sent and the count stays -1.
    const Case cases[] = {
        {"three messages",
         {"+OK POP3 ready", "+OK", "+OK", "+OK 3 1234", "+OK bye"},
         {"Logging in to 127.0.0.1", "3 messages waiting", "Logging out", "Disconnected"},
         3,
         "",
         {"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"}},
        {"wrong password: no log-out",
         {"+OK", "+OK", "-ERR invalid password"},
         {"Logging in to 127.0.0.1"},
         -1,
         "-ERR invalid password",
         {"USER u\r\n", "PASS p\r\n"}},
        {"log-out refused keeps the count",
         {"+OK", "+OK", "+OK", "+OK 2 10", "-ERR no"},
         {"Logging in to 127.0.0.1", "2 messages waiting", "Logging out"},
         2,
         "-ERR no",
         {"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"}},
        {"reset instead of the QUIT answer",
         {"+OK", "+OK", "+OK", "+OK 4 10", "<reset>"},
         {"Logging in to 127.0.0.1", "4 messages waiting", "Logging out", "Disconnected"},
         4,
         "",
         {"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server(c.Script);
        const Outcome r = Execute(Box(server.HostPort()));
        EXPECT_EQ(r.Reported, c.Reported);
        EXPECT_EQ(r.Count, c.Count);
        EXPECT_EQ(r.Error, c.Error);
        // The size is handed over exactly when a count was obtained, even if the log-out then
        // fails.
        EXPECT_EQ(r.Counted.has_value(), c.Count >= 0);
        EXPECT_EQ(r.Prepared, 1);
        // One release for the one preparation, also when the login or the log-out fails.
        EXPECT_EQ(r.Released, 1);
        EXPECT_EQ(server.Transcript(), c.Sent);
    }
}

TEST(MailboxCheck, MissingFieldsFailBeforeAnyClientUnlessLeftToTheServer) {
    struct Case {
        TmsMailbox Box;
        const char* Error;
    };
    // The row with all three fields empty fixes the order of the tests: the server is named first.
    // No server is started for these rows, so the message has to come from the validation itself.
    const Case cases[] = {
        {{"", "u", "p"}, "Server is not specified"},
        {{"", "", ""}, "Server is not specified"},
        {{"127.0.0.1:1", "", "p"}, "User name is not specified"},
        {{"127.0.0.1:1", "u", ""}, "Password is not specified"},
    };
    for (const Case& c : cases) {
        const Outcome r = Execute(c.Box);
        EXPECT_EQ(r.Error, c.Error);
        EXPECT_TRUE(r.Reported.empty());
        EXPECT_EQ(r.Prepared, 0);
        EXPECT_EQ(r.Released, 0);
        // The same rules called directly. A return without an exception is recorded as a failure,
        // since the catch block would otherwise just be skipped.
        try {
            ValidateMailbox(c.Box);
            ADD_FAILURE() << c.Error;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Error);
        }
    }
    EXPECT_NO_THROW(ValidateMailbox({"h", "u", "p"}));

    // Without validation the empty password goes to the server as given.
    ScriptedServer server({"+OK", "+OK", "-ERR empty"});
    const Outcome r = Execute({server.HostPort(), "u", ""}, false);
    EXPECT_EQ(r.Error, "-ERR empty");
    // The space after PASS stays even though nothing follows it.
    EXPECT_EQ(server.Transcript(), (Lines{"USER u\r\n", "PASS \r\n"}));
}

TEST(MailboxCheck, AnOAuth2MailboxNeedsItsTokenAndNeverFallsBackToThePassword) {
    TmsMailbox box{"127.0.0.1:1", "u", "p", TmsSecurity::None};
    box.Authentication = TmsAuthentication::OAuth2;
    // Switching Validate off doesn't lift the need for a token. The mailbox holds a usable
    // password, so a fallback to it would show as a "Logging in" line or another error.
    for (const bool validate : {true, false}) {
        const Outcome r = Execute(box, validate);
        EXPECT_EQ(r.Error, "Access token is not specified");
        EXPECT_TRUE(r.Reported.empty());
    }
    try {
        ValidateMailbox(box);
        ADD_FAILURE() << "an OAuth2 mailbox without a token passed";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Access token is not specified");
    }
    box.AccessToken = "tok";
    // With the token set, an empty password is no longer an error.
    box.Password.clear();
    EXPECT_NO_THROW(ValidateMailbox(box));

    // Only the choice counts: a password mailbox ignores a token it happens to hold.
    ScriptedServer server({"+OK", "+OK", "+OK", "+OK 1 1", "+OK"});
    TmsMailbox password = Box(server.HostPort());
    password.AccessToken = "tok";
    EXPECT_EQ(Execute(password).Error, "");
    EXPECT_EQ(server.Transcript(), (Lines{"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"}));
}

TEST(MailboxCheck, AFailingReportEndsTheCheckAtThatStep) {
    struct Case {
        const char* FailAt;
        const char* Last; // the last line reported
        Lines Sent;
        std::int32_t Count;
    };
    const Case cases[] = {
        // Before any connection.
        {"Logging in to 127.0.0.1", "Logging in to 127.0.0.1", {}, -1},
        // After the login: the count is kept, the final steps still run.
        {"5 messages waiting",
         "Disconnected",
         {"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"},
         5},
        // A final step's failure skips the rest of them.
        {"Logging out", "Logging out", {"USER u\r\n", "PASS p\r\n", "STAT\r\n"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.FailAt);
        ScriptedServer server({"+OK", "+OK", "+OK", "+OK 5 50", "+OK"}, {false, false, 2000});
        const std::string failAt = c.FailAt;
        // Throws from inside OnReport at the chosen line. Execute has already stored that line, so
        // it is the last one reported unless later steps add more, as "Disconnected" does after "5
        // messages waiting".
        const Outcome r = Execute(Box(server.HostPort()), true, [&](const std::string& Line) {
            if (Line == failAt)
                throw EInOutError("No such file or directory");
        });
        EXPECT_EQ(r.Error, "No such file or directory");
        EXPECT_EQ(r.Reported.back(), c.Last);
        EXPECT_EQ(r.Count, c.Count);
        // Holds for the first row too, where nothing was sent: the client already exists when the
        // login line is reported, so it has to be released.
        EXPECT_EQ(r.Released, 1);
        EXPECT_EQ(server.Transcript(), c.Sent);
    }
}

TEST(MailboxCheck, ServerTextReachesLibraryCallersUnchanged) {
    // Control bytes in the server's answer arrive in the exception's message as they came, so a
    // caller that shows the text has to escape them itself.
    const std::string hostile = "-ERR \x1b]52;c;aGk=\x07\x1b[2J";
    ScriptedServer server({hostile});
    const Outcome r = Execute(Box(server.HostPort()));
    EXPECT_EQ(r.Error, hostile);
}

TEST(MailboxCheck, LoggingInShowsTheHostAsWritten) {
    const Lines script{"+OK", "+OK", "+OK", "+OK 3 30", "+OK"};
    // The port is left out of the line, while an IPv6 host keeps its brackets.
    for (const int family : {AF_INET, AF_INET6}) {
        ScriptedServer::Options options;
        options.Family = family;
        ScriptedServer server(script, options);
        const auto r = Execute(Box(server.HostPort()));
        EXPECT_EQ(r.Error, "");
        EXPECT_EQ(r.Count, 3);
        // Stops the test here if nothing was reported, since reading the first element of an empty
        // list is undefined.
        ASSERT_FALSE(r.Reported.empty());
        EXPECT_EQ(r.Reported[0],
                  family == AF_INET6 ? "Logging in to [::1]" : "Logging in to 127.0.0.1");
    }
}
