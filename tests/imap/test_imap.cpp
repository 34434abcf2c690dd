// The IMAP client against scripted servers: complete checks, the login methods and their
// quoting, literals and untagged noise everywhere, refusals at every step, the limits, the
// whole-check bound, PREAUTH, LOGINDISABLED, a refused STARTTLS and IDLE; in both socket modes.

#include "imapcheck.h"

#include "support/loopback.h"
#include "support/process.h"
#include "support/qtapp.h"
#include "support/scriptedserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace ms;
using namespace imaptest;
using testsupport::ScriptedServer;

namespace {

// Lists the capabilities up front, so the client can log in as A1 without asking for them; with
// SASL-IR the credentials travel on the same line. A script that starts with another greeting may
// shift all later tags.
const std::string Greeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN IDLE] ready";
// Holds the credentials that Check uses by default, user u and password pw-Secret. A test that
// logs in with others needs a line of its own.
const std::string PlainLogin = "A1 AUTHENTICATE PLAIN AHUAcHctU2VjcmV0\r\n";
// Has no tag, because the number depends on how many commands the login took; each test puts "A1
// ", "A2 " or "A3 " in front.
const std::string Status = "STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n";
// Answers the tag A2, so it fits only scripts where one command precedes the STATUS. Entries
// marked <raw> spell out their own line ends, which lets one entry carry several responses.
const std::string StatusReply =
    "<raw>* STATUS INBOX (MESSAGES 5 UNSEEN 2 UIDNEXT 40 UIDVALIDITY 1234)\r\nA2 OK done\r\n";

// The parameter is the socket mode: true for blocking, false for non-blocking. Each TEST_P passes
// it to the client and expects the same result in both.
class IMAPTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { testsupport::EnsureApp(); }
};

std::string ModeName(const testing::TestParamInfo<bool>& info) {
    return info.param ? "Blocking" : "NonBlocking";
}

// Sends "* OK " and then one byte every 250 ms, never a line end, until the client goes or
// 15 s have passed.
class TrickleServer {
public:
    // FListen and FPort are set before the thread starts, because the thread reads the one and the
    // test needs the other for HostPort.
    TrickleServer() {
        FListen = testsupport::ListenOnLoopback(1, FPort);
        FThread = std::thread([this] {
            pollfd p{FListen, POLLIN, 0};
            // The wait for a client is bounded to 5 s. Without that, the join in the destructor
            // would hang if the test never connected.
            if (::poll(&p, 1, 5000) <= 0)
                return;
            const int fd = ::accept(FListen, nullptr, nullptr);
            ::send(fd, "* OK ", 5, MSG_NOSIGNAL);
            for (int i = 0; i < 60; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                // MSG_NOSIGNAL turns a write to a closed connection into an error result instead
                // of a SIGPIPE, which would end the whole test program. The error is how the loop
                // learns that the client has gone.
                if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1)
                    break;
            }
            ::close(fd);
        });
    }
    // The join comes before the close, as the thread may still be polling or accepting on FListen.
    ~TrickleServer() {
        FThread.join();
        ::close(FListen);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }

private:
    int FListen = -1;
    std::uint16_t FPort = 0;
    std::thread FThread;
};

} // namespace

TEST_P(IMAPTest, CompleteCheckTranscript) {
    // The same conversation arrives three ways: normally, one byte at a time, and with bare line
    // feeds. The result must not depend on how the bytes are split or on the CR.
    const ScriptedServer::Options feeds[] = {{}, {.OneByte = true}, {.LfOnly = true}};
    for (const auto& feed : feeds) {
        ScriptedServer server({Greeting, "A1 OK [CAPABILITY IMAP4rev1 IDLE] in", StatusReply,
                               "<raw>* BYE logging out\r\nA3 OK bye\r\n"},
                              feed);
        const Outcome o = Check(server.HostPort(), GetParam());
        EXPECT_EQ(o.Error, "");
        EXPECT_EQ(o.Unseen, 2);
        EXPECT_EQ(o.Messages, 5);
        EXPECT_EQ(o.UIDNext, 40u);
        EXPECT_EQ(o.UIDValidity, 1234u);
        // The transcript is what reached the server, so it holds the real credentials; the trace
        // compared next must show asterisks in their place.
        EXPECT_EQ(server.Transcript(), (Lines{PlainLogin, "A2 " + Status, "A3 LOGOUT\r\n"}));
        EXPECT_EQ(o.Sent, (Lines{"A1 AUTHENTICATE PLAIN ****",
                                 "A2 STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)",
                                 "A3 LOGOUT"}));
        EXPECT_EQ(o.Received.front(), Greeting);
    }
}

TEST_P(IMAPTest, LoginMethodsAndQuoting) {
    struct Case {
        std::string User, Password;
        Lines Script; // ends with a close after LOGOUT, which the client tolerates
        Lines Transcript;
        Lines Sent; // the first lines as traced
    };
    // For logins that take one command. The first row asks for capabilities too, so its STATUS is
    // A3 and it brings its own reply. UIDNEXT and UIDVALIDITY are missing here, which the client
    // accepts.
    const std::string status1 = "<raw>* STATUS INBOX (MESSAGES 1 UNSEEN 1)\r\nA2 OK\r\n";
    // Literal lengths count bytes, not characters: the password with one two-byte letter is 1 + 2
    // + 7 = 10, the user name 2 + 1 = 3. The trace hides the length of a password literal as
    // {****} but shows that of a user name. After a literal user name the password follows on the
    // same line, so the trace masks only the end of that line.
    const Case cases[] = {
        // No capabilities in the greeting and no AUTH=PLAIN: CAPABILITY, then LOGIN.
        {"u",
         "pw-Secret",
         {"* OK ready", "<raw>* CAPABILITY IMAP4rev1 IDLE\r\nA1 OK\r\n", "A2 OK",
          "<raw>* STATUS INBOX (MESSAGES 1 UNSEEN 1)\r\nA3 OK\r\n", "<close>"},
         {"A1 CAPABILITY\r\n", "A2 LOGIN \"u\" \"pw-Secret\"\r\n", "A3 " + Status, "A4 LOGOUT\r\n"},
         {"A1 CAPABILITY", "A2 LOGIN \"u\" ****"}},
        // AUTH=PLAIN without SASL-IR: the response follows the continuation request.
        {"u",
         "pw-Secret",
         {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi", "+ ", "A1 OK", status1, "<close>"},
         {"A1 AUTHENTICATE PLAIN\r\n", "AHUAcHctU2VjcmV0\r\n", "A2 " + Status, "A3 LOGOUT\r\n"},
         {"A1 AUTHENTICATE PLAIN", "****"}},
        // Quoted specials are escaped; 8-bit text goes as a synchronizing literal.
        {"a\"b\\c",
         "p\xc3\xa4-Secret",
         {"* OK [CAPABILITY IMAP4rev1] hi", "+ go on", "A1 OK", status1, "<close>"},
         {"A1 LOGIN \"a\\\"b\\\\c\" {10}\r\n", "p\xc3\xa4-Secret\r\n", "A2 " + Status,
          "A3 LOGOUT\r\n"},
         {"A1 LOGIN \"a\\\"b\\\\c\" {****}", "****"}},
        {"\xc3\xa4u",
         "pw-Secret",
         {"* OK [CAPABILITY IMAP4rev1] hi", "+", "A1 OK", status1, "<close>"},
         {"A1 LOGIN {3}\r\n", "\xc3\xa4u \"pw-Secret\"\r\n", "A2 " + Status, "A3 LOGOUT\r\n"},
         {"A1 LOGIN {3}", "\xc3\xa4u ****"}},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.Script);
        const Outcome o =
            Check(server.HostPort(), GetParam(), TmsSecurity::None, c.User, c.Password);
        EXPECT_EQ(o.Error, "") << c.User;
        EXPECT_EQ(o.Unseen, 1);
        EXPECT_EQ(server.Transcript(), c.Transcript);
        // Stops the test if the trace is too short, since the range built in the next line would
        // otherwise run past its end.
        ASSERT_GE(o.Sent.size(), c.Sent.size());
        // Only the login lines are compared here; the STATUS and LOGOUT after them are covered by
        // the transcript.
        EXPECT_EQ(Lines(o.Sent.begin(), o.Sent.begin() + c.Sent.size()), c.Sent);
        // Searches for the plain password and for its Base64 form, so a leak through either login
        // method is found.
        EXPECT_FALSE(ShowsSecret(o.Sent, c.User, c.Password));
    }
}

TEST_P(IMAPTest, LiteralsAndUntaggedNoiseEverywhere) {
    const ScriptedServer::Options feeds[] = {{}, {.OneByte = true}};
    for (const auto& feed : feeds) {
        // Several literals imitate tagged replies. "A1 O" is the 4-byte content of the noise, and
        // "A2 OK fake" with its line end is the 12-byte content of a message body; a client that
        // scanned line by line would take the second for the end of the STATUS. The {3} after BYE
        // is plain text, so "A3 OK" there is the real reply.
        ScriptedServer server(
            {"<raw>* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] hi\r\n"
             "* XNOISE {4}\r\nA1 O\r\n",
             "<raw>* 3 EXISTS\r\n* NO [ALERT] disk almost full\r\n* BAD stray\r\n"
             "* XDATA ({2}\r\n)) \"q\")\r\nA1 OK in\r\n",
             "<raw>* STATUS {4}\r\nSent (MESSAGES 9 UNSEEN 9)\r\n"
             "* STATUS {5}\r\ninbox (MESSAGES 7 UNSEEN 1 UIDNEXT 8 UIDVALIDITY 3)\r\n"
             "* 1 FETCH (FLAGS (\\Seen) BODY[] {12}\r\nA2 OK fake\r\n)\r\nA2 OK done\r\n",
             "<raw>* BYE {3}\r\nA3 OK\r\n"},
            feed);
        const Outcome o = Check(server.HostPort(), GetParam());
        EXPECT_EQ(o.Error, "");
        // The STATUS for the folder Sent, with 9 unseen, is passed over. The one for "inbox"
        // counts, as that name is compared without regard to case.
        EXPECT_EQ(o.Unseen, 1);
        EXPECT_EQ(o.Messages, 7);
        EXPECT_EQ(o.UIDNext, 8u);
        EXPECT_EQ(server.Transcript(), (Lines{PlainLogin, "A2 " + Status, "A3 LOGOUT\r\n"}));
        // Lines and literals reach the trace one by one.
        const Lines head(o.Received.begin(), o.Received.begin() + 4);
        // The four bytes announced by {4} are one entry, and the empty rest of their line is the
        // next.
        EXPECT_EQ(head, (Lines{"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] hi", "* XNOISE {4}",
                               "A1 O", ""}));
    }
}

TEST_P(IMAPTest, RefusalsAndBrokenServers) {
    struct Case {
        Lines Script;
        std::string Error;
        std::string Class;
        Lines Transcript;
    };
    // The server's own refusals become the message word for word, while replies that break the
    // protocol get an explanatory prefix. The transcript of each row ends with the command that
    // failed: once an error is raised, Check sends no LOGOUT. In the BYE row with {3} the message
    // ends at the line end and "now" is not part of it.
    const Case cases[] = {
        {{"* BYE too busy"}, "* BYE too busy", "EmsServerError", {}},
        {{"* NO go away"}, "* NO go away", "EmsServerError", {}},
        {{"HELLO"}, "Unexpected response from the server: HELLO", "EmsProtocolError", {}},
        {{"* CAPABILITY IMAP4rev1"}, "* CAPABILITY IMAP4rev1", "EmsServerError", {}},
        {{Greeting, "A1 NO [AUTHENTICATIONFAILED] Invalid credentials"},
         "A1 NO [AUTHENTICATIONFAILED] Invalid credentials",
         "EmsServerError",
         {PlainLogin}},
        {{Greeting, "A1 BAD parse error"}, "A1 BAD parse error", "EmsServerError", {PlainLogin}},
        {{Greeting, "A1 OK", "A2 NO [NONEXISTENT] Unknown folder"},
         "A2 NO [NONEXISTENT] Unknown folder",
         "EmsServerError",
         {PlainLogin, "A2 " + Status}},
        {{Greeting, "A1 OK", "<raw>* BYE [UNAVAILABLE] shutting down\r\n"},
         "* BYE [UNAVAILABLE] shutting down",
         "EmsServerError",
         {PlainLogin, "A2 " + Status}},
        {{Greeting, "<raw>* BYE {3}\r\nnow\r\n"}, "* BYE {3}", "EmsServerError", {PlainLogin}},
        {{Greeting, "B7 OK wrong tag"},
         "Unexpected response from the server: B7 OK wrong tag",
         "EmsProtocolError",
         {PlainLogin}},
        {{Greeting, "A1 OK", "+ more?"},
         "Unexpected continuation request from the server: + more?",
         "EmsProtocolError",
         {PlainLogin, "A2 " + Status}},
        {{Greeting, "<close>"}, "The server closed the connection", "EmsServerError", {PlainLogin}},
        {{Greeting, "A1 OK", "<raw>* STATUS INBOX (MESSAGES x)\r\nA2 OK\r\n"},
         "Unexpected response from the server: * STATUS INBOX (MESSAGES x)",
         "EmsProtocolError",
         {PlainLogin, "A2 " + Status}},
        {{Greeting, "A1 OK", "A2 OK nothing"},
         "The server sent no status for the folder INBOX",
         "EmsProtocolError",
         {PlainLogin, "A2 " + Status}},
        {{"* OK hi", "A1 OK no data"},
         "The server sent no capabilities",
         "EmsProtocolError",
         {"A1 CAPABILITY\r\n"}},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.Script);
        const Outcome o = Check(server.HostPort(), GetParam());
        EXPECT_EQ(o.Error, c.Error);
        EXPECT_EQ(o.ErrorClass, c.Class) << c.Error;
        // Login includes the STATUS, so a failure there leaves the count unset as well; no stale
        // or zero count is reported.
        EXPECT_FALSE(o.Unseen);
        EXPECT_EQ(server.Transcript(), c.Transcript) << c.Error;
    }
}

TEST_P(IMAPTest, ErrorKindsTellRefusalsApart) {
    struct Case {
        Lines Script;
        TmsErrorKind Kind;
    };
    // Many of these failures share the class EmsServerError, and the kind tells them apart by the
    // moment and form of the reply. A NO or BAD to A1 concerns the credentials, a NO to the STATUS
    // the folder, a BYE the server as a whole, and a closed connection without a word is a lost
    // one.
    const Case cases[] = {
        {{Greeting, "A1 NO [AUTHENTICATIONFAILED] Invalid credentials"},
         TmsErrorKind::ekAuthRefused},
        {{Greeting, "A1 BAD parse error"}, TmsErrorKind::ekAuthRefused},
        {{Greeting, "A1 OK", "A2 NO [NONEXISTENT] Unknown folder"}, TmsErrorKind::ekFolderMissing},
        {{Greeting, "A1 OK", "<raw>* BYE [UNAVAILABLE] shutting down\r\n"},
         TmsErrorKind::ekServerRefused},
        {{Greeting, "<raw>* BYE {3}\r\nnow\r\n"}, TmsErrorKind::ekServerRefused},
        {{"* BYE too busy"}, TmsErrorKind::ekServerRefused},
        {{"HELLO"}, TmsErrorKind::ekProtocol},
        {{Greeting, "A1 OK", "A2 OK nothing"}, TmsErrorKind::ekProtocol},
        {{Greeting, "<close>"}, TmsErrorKind::ekConnectionLost},
        {{"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED AUTH=PLAIN SASL-IR] hi"},
         TmsErrorKind::ekServerRefused},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.Script);
        const Outcome o = Check(server.HostPort(), GetParam());
        // Compares the names rather than the values, so a failure prints readable words.
        EXPECT_EQ(ErrorKindName(o.Kind), std::string(ErrorKindName(c.Kind))) << o.Error;
    }
}

TEST_P(IMAPTest, LoginDisabledNeverSendsThePassword) {
    const std::string error =
        "The server does not accept a login without TLS (LOGINDISABLED); use STARTTLS or SSL/TLS";
    {
        // The greeting already says LOGINDISABLED, so the client sends nothing at all, although
        // AUTH=PLAIN is offered beside it.
        ScriptedServer server(
            {"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED AUTH=PLAIN SASL-IR] hi"});
        const Outcome o = Check(server.HostPort(), GetParam());
        EXPECT_EQ(o.Error, error);
        EXPECT_EQ(server.Transcript(), Lines{});
    }
    {
        // Here the greeting says nothing and the client learns of the ban from its own CAPABILITY.
        // That question is the only thing it may have sent.
        ScriptedServer server(
            {"* OK hi", "<raw>* CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN\r\nA1 OK\r\n"});
        const Outcome o = Check(server.HostPort(), GetParam());
        EXPECT_EQ(o.Error, error);
        EXPECT_EQ(o.ErrorClass, "EmsServerError");
        EXPECT_EQ(server.Transcript(), Lines{"A1 CAPABILITY\r\n"});
        EXPECT_FALSE(ShowsSecret(o.Sent, "u", "pw-Secret"));
    }
}

TEST_P(IMAPTest, LimitsAndSilenceEndTheCheck) {
    struct Case {
        Lines Script;
        std::int32_t TimeOut;
        std::string Error;
        std::string Class;
    };
    // The first long line has no line end, so the limit must apply while the line is still being
    // read. The literal of 99999999999 bytes does not fit 32 bits (at most 4294967295); the
    // message shows the number in full, so it was not wrapped into a small one that would pass the
    // limit.
    const Case cases[] = {
        {{Greeting, "<silent>"}, 1, "Operation timed out", "EmsTimedOutError"},
        {{"<silent>"}, 1, "Operation timed out", "EmsTimedOutError"},
        // Either limit ends the check at once: the time-out would give another message.
        {{Greeting, "<raw>* " + std::string(9000, 'x'), "<silent>"},
         30,
         "The server sent a line longer than 8192 bytes",
         "EmsTooMuchDataError"},
        {{Greeting, "<raw>* 1 FETCH (BODY[] {99999999999}\r\n", "<silent>"},
         30,
         "The server announced a literal of 99999999999 bytes; the limit is 262144 bytes",
         "EmsTooMuchDataError"},
        {{"<raw>* OK " + std::string(9000, 'y') + "\r\n"},
         30,
         "The server sent a line longer than 8192 bytes",
         "EmsTooMuchDataError"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.Script);
        const Outcome o =
            Check(server.HostPort(), GetParam(), TmsSecurity::None, "u", "pw-Secret", c.TimeOut);
        EXPECT_EQ(o.Error, c.Error);
        EXPECT_EQ(o.ErrorClass, c.Class);
    }
}

TEST_P(IMAPTest, ATricklingServerMeetsTheWholeCheckBound) {
    // A byte every 250 ms never lets the one-second time-out expire; four times it ends the
    // check. Without that bound the server gives up first and the check fails otherwise.
    TrickleServer server;
    // With a time-out of 1 s the bound is 4 s, well before the server stops after 60 x 250 ms = 15
    // s. The message therefore tells the bound from a connection closed by the server.
    const Outcome o = Check(server.HostPort(), GetParam(), TmsSecurity::None, "u", "pw-Secret", 1);
    EXPECT_EQ(o.Error, "Operation timed out");
}

TEST_P(IMAPTest, PreauthAndStartTlsRefusals) {
    {
        // PREAUTH means the session is already logged in: no credentials are sent and the STATUS
        // takes the tag A1.
        ScriptedServer server({"* PREAUTH [CAPABILITY IMAP4rev1] welcome",
                               "<raw>* STATUS INBOX (MESSAGES 3 UNSEEN 0)\r\nA1 OK\r\n",
                               "<raw>* BYE\r\nA2 OK\r\n"});
        const Outcome o = Check(server.HostPort(), GetParam());
        EXPECT_EQ(o.Error, "");
        // Unseen is an optional, and an unset one is not equal to 0; this shows a count that was
        // really received.
        EXPECT_EQ(o.Unseen, 0);
        EXPECT_EQ(o.Messages, 3);
        EXPECT_EQ(server.Transcript(), (Lines{"A1 " + Status, "A2 LOGOUT\r\n"}));
    }
    struct Case {
        Lines Script;
        std::string Error;
        Lines Transcript;
    };
    // These run with StartTls. A PREAUTH greeting is refused there before any command, because
    // STARTTLS is only possible before login. With the bare greeting "* OK hi" the client sends
    // STARTTLS at once, without asking for the capabilities first.
    const Case cases[] = {
        {{"* PREAUTH welcome"},
         "The server logged in without STARTTLS (PREAUTH greeting): the session was never "
         "protected",
         {}},
        {{"* OK [CAPABILITY IMAP4rev1 STARTTLS] hi", "A1 NO [PRIVACYREQUIRED] not now"},
         "The server did not accept STARTTLS: A1 NO [PRIVACYREQUIRED] not now",
         {"A1 STARTTLS\r\n"}},
        {{"* OK hi", "A1 BAD unknown command"},
         "The server did not accept STARTTLS: A1 BAD unknown command",
         {"A1 STARTTLS\r\n"}},
        {{"* OK hi", "<close>"},
         "The server did not accept STARTTLS: no reply",
         {"A1 STARTTLS\r\n"}},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.Script);
        const Outcome o = Check(server.HostPort(), GetParam(), TmsSecurity::StartTls);
        EXPECT_EQ(o.Error, c.Error);
        // Each failure on the way to TLS ends the check. The transcripts stop at STARTTLS or
        // earlier, so the client did not go on to log in unencrypted.
        EXPECT_EQ(o.ErrorClass, "EmsTlsError");
        EXPECT_EQ(server.Transcript(), c.Transcript) << c.Error;
    }
}

TEST_P(IMAPTest, StatusTextEndsAtItsLineEnd) {
    // "{n}" closing the text of a greeting or of any status response is only text: the next
    // line is the next response, and nothing is waited for (the time-out would end the check).
    struct Case {
        const char* Name;
        Lines Script;
        Lines Transcript;
    };
    // Tagged A2, for the row that logs in with one command; the other two rows have their STATUS
    // at A3 and A1.
    const std::string status = "<raw>* STATUS INBOX (MESSAGES 6 UNSEEN 3)\r\nA2 OK\r\n";
    // Taken for a literal, the {2} of the first greeting would make the client wait for two bytes
    // that the server sends only after a command, so both sides would stand still. In the last row
    // the {5} would swallow the start of the next response instead.
    const Case cases[] = {
        {"greeting",
         {"* OK ready {2}", "<raw>* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\nA1 OK\r\n", "A2 OK",
          "<raw>* STATUS INBOX (MESSAGES 6 UNSEEN 3)\r\nA3 OK\r\n", "<close>"},
         {"A1 CAPABILITY\r\n", "A2 AUTHENTICATE PLAIN AHUAcHctU2VjcmV0\r\n", "A3 " + Status,
          "A4 LOGOUT\r\n"}},
        {"PREAUTH greeting",
         {"* PREAUTH [CAPABILITY IMAP4rev1] welcome {4}",
          "<raw>* STATUS INBOX (MESSAGES 6 UNSEEN 3)\r\nA1 OK\r\n", "<close>"},
         {"A1 " + Status, "A2 LOGOUT\r\n"}},
        {"untagged OK, NO and BAD on the way, a tagged OK",
         {Greeting,
          "<raw>* OK Plan {5}\r\n* NO [ALERT] quota {3}\r\n* BAD odd {1}\r\nA1 OK in {9}\r\n",
          status, "<raw>* BYE going {3}\r\nA3 OK\r\n"},
         {PlainLogin, "A2 " + Status, "A3 LOGOUT\r\n"}},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.Script);
        const Outcome o =
            Check(server.HostPort(), GetParam(), TmsSecurity::None, "u", "pw-Secret", 3);
        EXPECT_EQ(o.Error, "") << c.Name;
        EXPECT_EQ(o.Unseen, 3u) << c.Name;
        EXPECT_EQ(o.Messages, 6u) << c.Name;
        EXPECT_EQ(server.Transcript(), c.Transcript) << c.Name;
    }
}

// The values are 2^32 - 2 for MESSAGES and 2^32 - 1 for the rest. Passed through a signed 32-bit
// number on the way they would come out as -2 and -1, or be refused as out of range.
TEST_P(IMAPTest, CountsPastTwoToTheThirtyOneStayExact) {
    ScriptedServer server(
        {Greeting, "A1 OK",
         "<raw>* STATUS INBOX (MESSAGES 4294967294 UNSEEN 4294967295 UIDNEXT 4294967295 "
         "UIDVALIDITY 4294967295)\r\nA2 OK\r\n",
         "<close>"});
    const Outcome o = Check(server.HostPort(), GetParam());
    EXPECT_EQ(o.Error, "");
    EXPECT_EQ(o.Messages, 4294967294u);
    EXPECT_EQ(o.Unseen, 4294967295u);
    EXPECT_EQ(o.UIDNext, 4294967295u);
    EXPECT_EQ(o.UIDValidity, 4294967295u);
}

// ---------------------------------------------------------------------------------------------
// IDLE

namespace {

// Login and STATUS as A1 and A2, EXAMINE as A3, IDLE as A4; Rest follows.
Lines IdleScript(const Lines& rest) {
    // The reply to A1 lists the capabilities again. Without them the client would ask once more
    // after the login, and EXAMINE and IDLE would move on by one tag.
    Lines script{Greeting, "A1 OK [CAPABILITY IMAP4rev1 IDLE] in", StatusReply,
                 "<raw>* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1234] x\r\n"
                 "A3 OK [READ-ONLY] examined\r\n",
                 "+ idling"};
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

// Logs in and enters IDLE while it is being constructed, so an error in any of these steps leaves
// the constructor. Tests declare it after the server, which makes the client go first at the end
// of the scope.
struct IdleClient {
    explicit IdleClient(const ScriptedServer& server, bool blocking) {
        Client.SetBlocking(blocking);
        Client.SetTimeOut(5);
        Client.SetHost(server.HostPort());
        Client.SetUserName("u");
        Client.SetPassword("pw-Secret");
        Client.Login();
        // StartIdle is only of use when the server offers IDLE; this tells a missing capability
        // from a failure of the command itself.
        EXPECT_TRUE(Client.CanIdle());
        Client.StartIdle();
    }
    TmsIMAPClient Client;
};

} // namespace

TEST_P(IMAPTest, IdleReportsChangesAndEndsWithDone) {
    // The entry marked <now> goes out while the client is idling, without waiting for a command.
    // The FETCH in the next entry comes only after DONE, so it is read while IDLE is being ended.
    ScriptedServer server(IdleScript({"<now><raw>* 3 EXISTS\r\n* 1 RECENT\r\n",
                                      "<raw>* 1 FETCH (FLAGS (\\Seen))\r\nA4 OK idle done\r\n",
                                      "<raw>* BYE\r\nA5 OK\r\n"}));
    IdleClient idle(server, GetParam());
    EXPECT_TRUE(idle.Client.Idling());
    const TmsIMAPIdleEvents first = idle.Client.WaitIdle(5000);
    EXPECT_TRUE(first.Exists);
    // The selection had announced 2 messages, so 3 is the new total and not the number of messages
    // added.
    EXPECT_EQ(first.ExistsCount, 3);
    EXPECT_TRUE(first.Recent); // what came along with the EXISTS is reported with it
    EXPECT_FALSE(first.Flags);
    // The EXISTS of the selection itself is not a change; the time runs out quietly.
    const TmsIMAPIdleEvents none = idle.Client.WaitIdle(200);
    EXPECT_FALSE(none.Any());
    // Sends DONE and reads on to the tagged reply of A4, past the FETCH before it. Only then is
    // the connection free for the next command.
    idle.Client.StopIdle();
    EXPECT_FALSE(idle.Client.Idling());
    idle.Client.Logout();
    EXPECT_EQ(server.Transcript(), (Lines{PlainLogin, "A2 " + Status, "A3 EXAMINE \"INBOX\"\r\n",
                                          "A4 IDLE\r\n", "DONE\r\n", "A5 LOGOUT\r\n"}));
}

TEST_P(IMAPTest, IdleIsRenewedAndSeesFlagChanges) {
    // "A4 OK renewing" answers the DONE of the renewal, and "+ idling again" accepts the new IDLE
    // with the tag A5. The flag change comes in that second IDLE.
    ScriptedServer server(
        IdleScript({"A4 OK renewing", "+ idling again",
                    "<now><raw>* 2 FETCH (UID 7 FLAGS (\\Seen))\r\n", "A5 OK", "<close>"}));
    IdleClient idle(server, GetParam());
    idle.Client.SetIdleRenewal(1);
    // The renewal falls due inside this one wait. The call must carry on across it and return only
    // with the flag change, not with the end of the first IDLE.
    const TmsIMAPIdleEvents events = idle.Client.WaitIdle(5000);
    EXPECT_TRUE(events.Flags);
    EXPECT_FALSE(events.Exists);
    // The client is still idling here. Logout therefore sends DONE first, which is the second DONE
    // in the transcript, and LOGOUT follows as A6.
    idle.Client.Logout();
    EXPECT_EQ(server.Transcript(),
              (Lines{PlainLogin, "A2 " + Status, "A3 EXAMINE \"INBOX\"\r\n", "A4 IDLE\r\n",
                     "DONE\r\n", "A5 IDLE\r\n", "DONE\r\n", "A6 LOGOUT\r\n"}));
}

TEST_P(IMAPTest, IdleWaitReportsDuringAFloodAndSplitsStatusText) {
    {
        // A server that never stops sending, faster than the client can take it: the wait
        // still returns, with what came.
        std::string burst = "* 3 EXISTS";
        // Makes 2001 equal lines, so that one send already holds far more responses than a single
        // read would need.
        for (int i = 0; i < 2000; ++i)
            burst += "\r\n* 3 EXISTS";
        ScriptedServer server(IdleScript({"<now><endless>" + burst}), {.WaitMs = 8000});
        IdleClient idle(server, GetParam());
        // The total stays at 3 in each round, and the wait still reports it: an EXISTS during IDLE
        // counts as an event even if the number is the same as before.
        for (int round = 0; round < 3; ++round) {
            const TmsIMAPIdleEvents events = idle.Client.WaitIdle(5000);
            EXPECT_TRUE(events.Exists);
            EXPECT_EQ(events.ExistsCount, 3);
        }
    }
    {
        // "{5}" ends the text of the OK; the EXISTS behind it is a response of its own.
        ScriptedServer server(IdleScript({"<now><raw>* OK Plan {5}\r\n* 3 EXISTS\r\n"}));
        IdleClient idle(server, GetParam());
        // Read as a literal, {5} would swallow "* 3 E" and the EXISTS would be lost.
        const TmsIMAPIdleEvents events = idle.Client.WaitIdle(3000);
        EXPECT_TRUE(events.Exists);
        EXPECT_EQ(events.ExistsCount, 3);
    }
}

TEST_P(IMAPTest, HeaderFieldsAfterIdleNeedNoSecondExamine) {
    ScriptedServer server(
        IdleScript({"A4 OK idle done",
                    "<raw>* 2 FETCH (UID 40 BODY[HEADER.FIELDS (FROM)] \"From: a\")\r\nA5 OK\r\n",
                    "<close>"}));
    IdleClient idle(server, GetParam());
    std::vector<std::uint32_t> uids;
    // Called while idling. It ends the IDLE by itself, and since the folder is still selected from
    // the A3 EXAMINE, the next command is the FETCH as A5.
    EXPECT_TRUE(idle.Client.FetchHeaderFields(
        40, [&](std::uint32_t Uid, const std::string&) { uids.push_back(Uid); }));
    EXPECT_FALSE(idle.Client.Idling());
    EXPECT_EQ(uids, std::vector<std::uint32_t>{40});
    idle.Client.Logout();
    EXPECT_EQ(
        server.Transcript(),
        (Lines{PlainLogin, "A2 " + Status, "A3 EXAMINE \"INBOX\"\r\n", "A4 IDLE\r\n", "DONE\r\n",
               "A5 UID FETCH 40:* (UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)]<0.16384>)\r\n",
               "A6 LOGOUT\r\n"}));
}

TEST_P(IMAPTest, IdleEndsOnByeRefusalAndCancel) {
    {
        ScriptedServer server(IdleScript({"<now>* BYE [UNAVAILABLE] restarting"}));
        IdleClient idle(server, GetParam());
        // Written out instead of EXPECT_THROW because the message is checked too. The ADD_FAILURE
        // catches a wait that returns without an error.
        try {
            idle.Client.WaitIdle(5000);
            ADD_FAILURE() << "no error";
        } catch (const EmsServerError& e) {
            EXPECT_EQ(e.Message(), "* BYE [UNAVAILABLE] restarting");
        }
        // A BYE closes the client's own end at once; no log-out is needed for that.
        EXPECT_EQ(idle.Client.Socket(), INVALID_SOCKET);
    }
    {
        // A tagged reply that no DONE asked for means the server has ended the IDLE. The NO
        // becomes an error, and the client no longer counts as idling.
        ScriptedServer server(IdleScript({"<now>A4 NO idle for too long"}));
        IdleClient idle(server, GetParam());
        EXPECT_THROW(idle.Client.WaitIdle(5000), EmsServerError);
        EXPECT_FALSE(idle.Client.Idling());
    }
    {
        ScriptedServer server(IdleScript({}));
        IdleClient idle(server, GetParam());
        // The request comes from another thread while the wait is under way. The wait allows 30 s,
        // so only the cancellation can end it early.
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            idle.Client.SetCancelRequested(true);
        });
        EXPECT_THROW(idle.Client.WaitIdle(30000), EmsCanceledError);
        // The thread refers to idle, so it must be finished before that object goes out of scope.
        // EXPECT_THROW does not leave the function on a failure, so this line is reached either
        // way.
        canceller.join();
    }
    {
        // "A1 OK" brings no capabilities here, so the client asks again as A3; EXAMINE becomes A4
        // and the refused IDLE A5.
        ScriptedServer server({Greeting, "A1 OK", StatusReply,
                               "<raw>* CAPABILITY IMAP4rev1 IDLE\r\nA3 OK\r\n", "A4 OK",
                               "A5 NO not here"});
        // A server that refuses IDLE: the refusal is the error.
        std::optional<IdleClient> idle;
        try {
            // The error is raised in the constructor. The optional lets the object be built inside
            // the try block.
            idle.emplace(server, GetParam());
            ADD_FAILURE() << "no error";
        } catch (const EmsServerError& e) {
            EXPECT_EQ(e.Message(), "A5 NO not here");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The header fields of new messages

namespace {

// These three fit only a session that used A1 for the login and A2 for the STATUS, as FetchFrom
// sets it up.
const std::string Examine = "A3 EXAMINE \"INBOX\"\r\n";
// The part <0.16384> asks for the first 16384 bytes of the fields only, so one huge header can't
// flood the client. The server marks such an answer with <0>.
const std::string FetchFrom40 =
    "A4 UID FETCH 40:* (UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)]<0.16384>)\r\n";
const std::string Examined = "<raw>* 5 EXISTS\r\n* OK [UIDVALIDITY 1234] x\r\n"
                             "A3 OK [READ-ONLY] examined\r\n";

// Ends with an empty line, as a header section does; the client hands that line on with the text.
std::string Fields(const std::string& From, const std::string& Subject) {
    return "From: " + From + "\r\nSubject: " + Subject + "\r\n\r\n";
}

// "* N FETCH (UID U BODY[HEADER.FIELDS (FROM SUBJECT DATE)]Origin {n}" and the literal.
std::string FetchReply(int Number, int Uid, const std::string& Literal,
                       const std::string& Origin = "") {
    return "* " + std::to_string(Number) + " FETCH (UID " + std::to_string(Uid) +
           " BODY[HEADER.FIELDS (FROM SUBJECT DATE)]" + Origin + " {" +
           std::to_string(Literal.size()) + "}\r\n" + Literal + ")\r\n";
}

using FetchStep =
    std::function<bool(TmsIMAPClient& Client, const TmsIMAPClient::THeaderFieldsEvent& Told)>;

struct Fetched {
    // What the fetch returned: false for a refusal by the server, and also when an error was
    // raised before it could return.
    bool Read = false;
    std::vector<std::pair<std::uint32_t, std::string>> Messages;
    // The server's refusal, word for word. It stays empty after a success or a raised error.
    std::string LastReply;
    std::string Error;
    std::string ErrorClass;
    Lines Transcript;
};

// Fills f step by step rather than returning it, so messages told before an error are still there
// to be checked.
void RunFetch(TmsIMAPClient& client, const ScriptedServer& server, bool Blocking, Fetched& f,
              const FetchStep& Step = {}) {
    client.SetBlocking(Blocking);
    client.SetTimeOut(5);
    client.SetHost(server.HostPort());
    client.SetUserName("u");
    client.SetPassword("pw-Secret");
    try {
        client.Login();
        const auto told = [&f](std::uint32_t Uid, const std::string& Text) {
            f.Messages.emplace_back(Uid, Text);
        };
        // A step replaces the default fetch from UID 40 and gets the same callback, so other fetch
        // methods share the login, the log-out and the error handling.
        f.Read = Step ? Step(client, told) : client.FetchHeaderFields(40, told);
        // Read before the log-out, so that the reply to LOGOUT can't take its place.
        f.LastReply = client.LastReply();
        client.Logout();
    } catch (const Exception& e) {
        f.Error = e.Message();
        f.ErrorClass = ClassOf(e);
    }
}

// Login and STATUS, then the header fields from UID 40 on, then LOGOUT when nothing was raised.
Fetched FetchFrom(const Lines& Rest, bool Blocking, const ScriptedServer::Options& Feed = {},
                  const FetchStep& Step = {}) {
    // The login and the STATUS use up A1 and A2; the replies in Rest therefore start with the tag
    // A3.
    Lines script{Greeting, "A1 OK [CAPABILITY IMAP4rev1 IDLE] in", StatusReply};
    script.insert(script.end(), Rest.begin(), Rest.end());
    ScriptedServer server(script, Feed);
    Fetched f;
    // Gone before the transcript is taken: the server waits for the client to close.
    auto client = std::make_unique<TmsIMAPClient>();
    RunFetch(*client, server, Blocking, f, Step);
    client.reset();
    f.Transcript = server.Transcript();
    return f;
}

using Messages = std::vector<std::pair<std::uint32_t, std::string>>;

} // namespace

TEST_P(IMAPTest, HeaderFieldsOfTheMessagesFromAUidOn) {
    const std::string a = Fields("a@example.org", "first");
    const std::string b = Fields("=?UTF-8?Q?B=C3=B6?= <b@x>", "second");
    struct Case {
        const char* Name;
        std::string Reply; // the FETCH's responses, before its tagged OK
        Messages Told;
    };
    // In the noise row UID 40 comes twice and only the first text is told; UID 33 lies below the
    // range and is dropped. UID 41 stands after its section, 43 has NIL and gives an empty text,
    // and 44 comes in lower case with the literal right behind the bracket. The noise literal
    // "{}(" holds brackets that must not be counted.
    const Case cases[] = {
        {"two messages, each with its literal",
         FetchReply(4, 40, a) + FetchReply(5, 42, b),
         {{40, a}, {42, b}}},
        // A range up to "*" always holds the last message, even when its UID is lower.
        {"only the last message, below the range", FetchReply(5, 39, a), {}},
        {"nothing at all", "", {}},
        // What a server may send on the way: flag changes without UID or fields, other data,
        // a UID twice or out of order, a quoted or NIL section, the literal glued to the "]".
        {"noise and other forms",
         "* 3 FETCH (FLAGS (\\Seen))\r\n* 4 FETCH (UID 40 FLAGS ())\r\n* 6 EXISTS\r\n"
         "* 1 RECENT\r\n* XNOISE {3}\r\n{}(\r\n" +
             FetchReply(4, 40, a) + FetchReply(4, 40, b) + FetchReply(2, 33, b) +
             "* 5 FETCH (BODY[HEADER.FIELDS (FROM SUBJECT DATE)] \"Subject: quoted\" UID 41)\r\n"
             "* 6 FETCH (UID 43 RFC822.SIZE 100 BODY[HEADER.FIELDS (FROM SUBJECT DATE)] NIL)\r\n"
             "* 7 fetch (uid 44 body[HEADER.FIELDS (FROM SUBJECT DATE)]{" +
             std::to_string(b.size()) + "}\r\n" + b + ")\r\n",
         {{40, a}, {41, "Subject: quoted"}, {43, ""}, {44, b}}},
    };
    const ScriptedServer::Options feeds[] = {{}, {.OneByte = true}};
    for (const auto& feed : feeds) {
        for (const Case& c : cases) {
            // The tagged OK goes out in the same entry as the responses, so the end of the fetch
            // has to be found right behind the last literal.
            const Fetched f = FetchFrom(
                {Examined, "<raw>" + c.Reply + "A4 OK fetched\r\n", "A5 OK bye"}, GetParam(), feed);
            EXPECT_EQ(f.Error, "") << c.Name;
            EXPECT_TRUE(f.Read) << c.Name;
            EXPECT_EQ(f.Messages, c.Told) << c.Name;
            // Read-only and PEEK: nothing the client says can mark a message seen.
            EXPECT_EQ(f.Transcript,
                      (Lines{PlainLogin, "A2 " + Status, Examine, FetchFrom40, "A5 LOGOUT\r\n"}))
                << c.Name;
        }
    }
}

TEST_P(IMAPTest, HeaderFieldsRefusedOrBroken) {
    struct Case {
        Lines Rest;
        bool Read;
        std::string LastReply;
        std::string Error;
        std::string Class;
        Lines Transcript; // after the login and the STATUS
    };
    // A NO or BAD is an ordinary outcome: false comes back, LastReply holds the line, and the
    // LOGOUT that follows gets the next tag. The other rows raise an error and send no LOGOUT. In
    // the last one the server promises 20 bytes, sends 9 and closes, and the incomplete message is
    // not told.
    const Case cases[] = {
        // A refusal leaves the connection usable.
        {{"A3 NO [NONEXISTENT] gone", "A4 OK bye"},
         false,
         "A3 NO [NONEXISTENT] gone",
         "",
         "",
         {Examine, "A4 LOGOUT\r\n"}},
        {{Examined, "A4 BAD [CLIENTBUG] no", "A5 OK bye"},
         false,
         "A4 BAD [CLIENTBUG] no",
         "",
         "",
         {Examine, FetchFrom40, "A5 LOGOUT\r\n"}},
        // Broken ones end the check.
        {{Examined, "<raw>* BYE [UNAVAILABLE] going down\r\n"},
         false,
         "",
         "* BYE [UNAVAILABLE] going down",
         "EmsServerError",
         {Examine, FetchFrom40}},
        {{Examined, "<raw>* 4 FETCH (UID x BODY[HEADER.FIELDS (FROM)] NIL)\r\nA4 OK\r\n"},
         false,
         "",
         "Unexpected response from the server: * 4 FETCH (UID x BODY[HEADER.FIELDS (FROM)] NIL)",
         "EmsProtocolError",
         {Examine, FetchFrom40}},
        {{Examined, "<raw>* 4 FETCH (UID 40 BODY[HEADER.FIELDS (FROM)] {999999999}\r\n"},
         false,
         "",
         "The server announced a literal of 999999999 bytes; the limit is 262144 bytes",
         "EmsTooMuchDataError",
         {Examine, FetchFrom40}},
        {{Examined, "<raw>* 4 FETCH (UID 40 BODY[HEADER.FIELDS (FROM)] {20}\r\nFrom: a\r\n",
          "<now><close>"},
         false,
         "",
         "The server closed the connection",
         "EmsServerError",
         {Examine, FetchFrom40}},
    };
    for (const Case& c : cases) {
        const Fetched f = FetchFrom(c.Rest, GetParam());
        EXPECT_EQ(f.Error, c.Error);
        EXPECT_EQ(f.ErrorClass, c.Class) << c.Error;
        EXPECT_EQ(f.Read, c.Read) << c.Error;
        EXPECT_EQ(f.LastReply, c.LastReply) << c.Error;
        EXPECT_TRUE(f.Messages.empty()) << c.Error;
        // The rows leave out the two commands they have in common, which are put in front here.
        Lines transcript{PlainLogin, "A2 " + Status};
        transcript.insert(transcript.end(), c.Transcript.begin(), c.Transcript.end());
        EXPECT_EQ(f.Transcript, transcript) << c.Error;
    }
}

TEST_P(IMAPTest, HeaderFieldsAreBoundedAndLaterMessagesFollow) {
    // One message's fields fill the bound exactly (cut inside the subject); the next one is told
    // all the same. A server that sends more than asked for is cut to the bound as well.
    const std::size_t bound = TmsIMAPClient::HeaderFieldsLimit;
    const std::string head = "From: big@example.org\r\nSubject: ";
    // Together with the head this is exactly the bound, the longest text that is handed on without
    // a cut.
    const std::string cut = head + std::string(bound - head.size(), 'x');
    const std::string more = head + std::string(bound + 5000, 'y');
    const std::string small = Fields("small@example.org", "after it");
    struct Case {
        const char* Name;
        std::string Reply;
        Messages Told;
    };
    // In the second row the first literal is 5000 bytes and a head longer than the bound. The
    // excess has to be read and dropped; if it stayed in the stream, the small message behind it
    // would not be found.
    const Case cases[] = {
        {"cut by the server",
         FetchReply(4, 40, cut, "<0>") + FetchReply(5, 41, small, "<0>"),
         {{40, cut}, {41, small}}},
        {"more than asked for",
         FetchReply(4, 40, more, "<0>") + FetchReply(5, 41, small),
         {{40, more.substr(0, bound)}, {41, small}}},
    };
    for (const Case& c : cases) {
        const Fetched f =
            FetchFrom({Examined, "<raw>" + c.Reply + "A4 OK fetched\r\n", "A5 OK bye"}, GetParam());
        EXPECT_EQ(f.Error, "") << c.Name;
        EXPECT_TRUE(f.Read) << c.Name;
        EXPECT_EQ(f.Messages, c.Told) << c.Name;
        EXPECT_EQ(f.Transcript,
                  (Lines{PlainLogin, "A2 " + Status, Examine, FetchFrom40, "A5 LOGOUT\r\n"}))
            << c.Name;
    }
}

TEST_P(IMAPTest, ALimitLeavesTheConnectionUnusable) {
    // The rest of the response is still coming: it must never be read as responses, neither by
    // a later command nor by the log-out, which only closes.
    const std::string rest = "Subject: * 2 FETCH (UID 41 BODY[] {5}\r\nA5 OK fake\r\n* BYE x\r\n";
    struct Case {
        std::string Reply;
        std::string Error;
    };
    // Both limits are met in the middle of a response: a literal of 339463 bytes against 262144,
    // and a quoted string of over 9000 bytes against a line limit of 8192.
    const Case cases[] = {
        {"* 2 FETCH (UID 40 BODY[HEADER.FIELDS (FROM SUBJECT DATE)]<0> {339463}\r\n" + rest,
         "The server announced a literal of 339463 bytes; the limit is 262144 bytes"},
        {"* 2 FETCH (UID 40 BODY[HEADER.FIELDS (FROM SUBJECT DATE)]<0> \"" +
             std::string(9000, 'z') + "\")\r\n" + rest,
         "The server sent a line longer than 8192 bytes"},
    };
    for (const Case& c : cases) {
        ScriptedServer server({Greeting, "A1 OK [CAPABILITY IMAP4rev1 IDLE] in", StatusReply,
                               Examined, "<raw>" + c.Reply, "<silent>"});
        // logoutError starts as "none", so even an error with an empty message would show up as a
        // change.
        std::string fetchError, laterError, logoutError = "none";
        {
            // Lives in an inner block so that it is gone before the transcript is taken, as the
            // server waits for the client to close.
            TmsIMAPClient client;
            client.SetBlocking(GetParam());
            client.SetTimeOut(5);
            client.SetHost(server.HostPort());
            client.SetUserName("u");
            client.SetPassword("pw-Secret");
            client.Login();
            try {
                // An empty callback is allowed; this test is only about the error.
                client.FetchHeaderFields(40, {});
            } catch (const EmsTooMuchDataError& e) {
                fetchError = e.Message();
            }
            try {
                // Must fail with the first error again and send nothing: the transcript ends with
                // the FETCH. Read as a reply, the leftover "A5 OK fake" could pass for an answer
                // to this very command.
                client.GetStatus();
            } catch (const Exception& e) {
                laterError = e.Message();
            }
            try {
                // Raises nothing and sends no LOGOUT on the spoiled connection; it just closes the
                // socket.
                client.Logout();
            } catch (const Exception& e) {
                logoutError = e.Message();
            }
            EXPECT_EQ(client.Socket(), INVALID_SOCKET);
        }
        EXPECT_EQ(fetchError, c.Error);
        EXPECT_EQ(laterError, c.Error);
        EXPECT_EQ(logoutError, "none");
        EXPECT_EQ(server.Transcript(), (Lines{PlainLogin, "A2 " + Status, Examine, FetchFrom40}));
    }
}

TEST_P(IMAPTest, HeaderFieldsOfTheNewestMessages) {
    const std::string a = Fields("a@example.org", "one");
    const std::string b = Fields("b@example.org", "two");
    const std::string c = Fields("c@example.org", "three");
    // From is a message number, not a UID, so the command is a plain FETCH.
    const auto fetch = [](int From) {
        return "A4 FETCH " + std::to_string(From) +
               ":* (UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)]<0.16384>)\r\n";
    };
    // Announces 7 messages where the STATUS said 5. The newer number must win: the last three of
    // seven start at 7 - 3 + 1 = 5.
    const std::string seven = "<raw>* 7 EXISTS\r\n* 0 RECENT\r\nA3 OK [READ-ONLY] examined\r\n";
    struct Case {
        const char* Name;
        std::uint32_t Count;
        Lines Rest; // after the login and the STATUS (which says MESSAGES 5)
        bool Read;
        Messages Told;
        Lines Transcript; // after the login and the STATUS
        std::string LastReply;
    };
    // Asking for 10 of 2 messages starts at 1 instead of going below it. Without an EXISTS the 5
    // of the STATUS is used, so two messages start at 4. An empty folder is examined but not
    // fetched from, and a count of 0 does not even send the EXAMINE, so LOGOUT is A3.
    const Case cases[] = {
        // Below the range, without fields, a number again: passed over; no UID: told as 0.
        {"the last three of seven",
         3,
         {seven,
          "<raw>" + FetchReply(4, 44, c, "<0>") + FetchReply(5, 50, a, "<0>") +
              "* 6 FETCH (FLAGS (\\Seen))\r\n* 6 FETCH (BODY[HEADER.FIELDS (FROM SUBJECT DATE)]<0> "
              "{" +
              std::to_string(b.size()) + "}\r\n" + b + ")\r\n" + FetchReply(6, 60, c, "<0>") +
              FetchReply(7, 70, c, "<0>") + "A4 OK fetched\r\n",
          "A5 OK bye"},
         true,
         {{50, a}, {0, b}, {70, c}},
         {Examine, fetch(5), "A5 LOGOUT\r\n"},
         ""},
        {"more asked for than there are",
         10,
         {"<raw>* 2 EXISTS\r\nA3 OK\r\n", "<raw>" + FetchReply(2, 9, a) + "A4 OK\r\n", "A5 OK"},
         true,
         {{9, a}},
         {Examine, fetch(1), "A5 LOGOUT\r\n"},
         ""},
        {"no EXISTS in the selection: the count of the STATUS",
         2,
         {"A3 OK", "<raw>" + FetchReply(4, 39, a) + FetchReply(5, 40, b) + "A4 OK\r\n", "A5 OK"},
         true,
         {{39, a}, {40, b}},
         {Examine, fetch(4), "A5 LOGOUT\r\n"},
         ""},
        {"an empty folder: no FETCH",
         3,
         {"<raw>* 0 EXISTS\r\nA3 OK\r\n", "A4 OK"},
         true,
         {},
         {Examine, "A4 LOGOUT\r\n"},
         ""},
        {"none asked for: nothing sent", 0, {"A3 OK"}, true, {}, {"A3 LOGOUT\r\n"}, ""},
        {"refused EXAMINE",
         3,
         {"A3 NO [NONEXISTENT] gone", "A4 OK"},
         false,
         {},
         {Examine, "A4 LOGOUT\r\n"},
         "A3 NO [NONEXISTENT] gone"},
        {"refused FETCH",
         3,
         {seven, "A4 NO [SERVERBUG] not now", "A5 OK"},
         false,
         {},
         {Examine, fetch(5), "A5 LOGOUT\r\n"},
         "A4 NO [SERVERBUG] not now"},
    };
    for (const Case& k : cases) {
        const Fetched f =
            FetchFrom(k.Rest, GetParam(), {},
                      [&k](TmsIMAPClient& Client, const TmsIMAPClient::THeaderFieldsEvent& Told) {
                          return Client.FetchNewestHeaderFields(k.Count, Told);
                      });
        EXPECT_EQ(f.Error, "") << k.Name;
        EXPECT_EQ(f.Read, k.Read) << k.Name;
        EXPECT_EQ(f.Messages, k.Told) << k.Name;
        EXPECT_EQ(f.LastReply, k.LastReply) << k.Name;
        Lines transcript{PlainLogin, "A2 " + Status};
        transcript.insert(transcript.end(), k.Transcript.begin(), k.Transcript.end());
        EXPECT_EQ(f.Transcript, transcript) << k.Name;
    }
}

TEST_P(IMAPTest, NewestHeaderFieldsFollowTheChangesSeenInIdle) {
    // The selection had 2; IDLE told of 4, then of one expunged: the newest is number 3.
    ScriptedServer server(IdleScript(
        {"<now><raw>* 4 EXISTS\r\n* 1 EXPUNGE\r\n", "A4 OK done",
         "<raw>" + FetchReply(3, 77, "From: x\r\n\r\n", "<0>") + "A5 OK\r\n", "<close>"}));
    IdleClient idle(server, GetParam());
    EXPECT_TRUE(idle.Client.WaitIdle(5000).Exists);
    std::vector<std::uint32_t> uids;
    // One message is asked for, so the range starts at the tracked total, 2 raised to 4 and
    // lowered to 3. A client that kept the 2 of the selection or ignored the EXPUNGE would ask for
    // 2 or 4.
    EXPECT_TRUE(idle.Client.FetchNewestHeaderFields(
        1, [&](std::uint32_t Uid, const std::string&) { uids.push_back(Uid); }));
    EXPECT_EQ(uids, std::vector<std::uint32_t>{77});
    idle.Client.Logout();
    EXPECT_EQ(
        server.Transcript(),
        (Lines{PlainLogin, "A2 " + Status, "A3 EXAMINE \"INBOX\"\r\n", "A4 IDLE\r\n", "DONE\r\n",
               "A5 FETCH 3:* (UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)]<0.16384>)\r\n",
               "A6 LOGOUT\r\n"}));
}

TEST(IMAPPorts, DefaultPortFollowsTheSecurity) {
    struct Case {
        TmsSecurity Security;
        std::string Host;
        std::int16_t Port;
    };
    // A port written in the host text beats the default of the security mode, even when it is the
    // other mode's usual port. Text that is no number, or nothing after the colon, falls back to
    // that default, and the host name loses the suffix in each case.
    const Case cases[] = {
        {TmsSecurity::None, "mail.example", 143},
        {TmsSecurity::SslTls, "mail.example", 993},
        {TmsSecurity::StartTls, "mail.example", 143},
        {TmsSecurity::SslTls, "mail.example:1993", 1993},
        {TmsSecurity::SslTls, "mail.example:143", 143},
        {TmsSecurity::SslTls, "mail.example:abc", 993},
        {TmsSecurity::None, "mail.example:", 143},
    };
    for (const Case& c : cases) {
        TmsIMAPClient client;
        client.SetSecurity(c.Security);
        client.SetHost(c.Host);
        EXPECT_EQ(client.Port(), c.Port) << c.Host;
        EXPECT_EQ(client.Host().str(), "mail.example");
    }
    // Until a port is set, it follows the security: 143 turns into 993 with SslTls. After SetPort
    // the chosen 2000 stays when the security changes again.
    TmsIMAPClient fresh;
    EXPECT_EQ(fresh.Port(), 143);
    EXPECT_EQ(fresh.Folder(), "INBOX");
    fresh.SetSecurity(TmsSecurity::SslTls);
    EXPECT_EQ(fresh.Port(), 993);
    fresh.SetPort(2000);
    fresh.SetSecurity(TmsSecurity::None);
    EXPECT_EQ(fresh.Port(), 2000);
}

TEST_P(IMAPTest, FolderNamesGoInModifiedUtf7) {
    ScriptedServer server({Greeting, "A1 OK",
                           "<raw>* STATUS \"Entw&APw-rfe\" (MESSAGES 4 UNSEEN 4)\r\nA2 OK\r\n",
                           "<close>"});
    // The folder is set through the prepare hook because Login already sends the STATUS for it.
    // The letter in the middle is U+00FC; its two bytes 00 FC give the Base64 text APw, which
    // stands between & and - in the name on the wire.
    const Outcome o = Check(server.HostPort(), GetParam(), TmsSecurity::None, "u", "pw-Secret", 10,
                            [](TmsIMAPClient& c) { c.SetFolder("Entw\xc3\xbcrfe"); });
    EXPECT_EQ(o.Error, "");
    EXPECT_EQ(o.Unseen, 4);
    EXPECT_EQ(
        server.Transcript(),
        (Lines{PlainLogin, "A2 STATUS \"Entw&APw-rfe\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n",
               "A3 LOGOUT\r\n"}));
}

TEST_P(IMAPTest, ReadAheadOnAndOffReadTheSame) {
    // Whole conversations, one a literal larger than the read-ahead buffer: the same outcome,
    // trace and transcript whether the client reads in blocks or a byte at a time.
    const std::string big(TmsSocket::ReadAheadSize * 2 + 77, 'q');
    // The second script puts the real STATUS behind the large literal, so its counts come out
    // right only if the literal's length is kept exactly across several reads. The third ends in a
    // refusal, to compare errors as well.
    const Lines scripts[] = {
        {Greeting, "A1 OK [CAPABILITY IMAP4rev1 IDLE] in", StatusReply,
         "<raw>* BYE logging out\r\nA3 OK bye\r\n"},
        {Greeting, "A1 OK",
         "<raw>* 1 FETCH (BODY[] {" + std::to_string(big.size()) + "}\r\n" + big +
             ")\r\n* STATUS INBOX (MESSAGES 9 UNSEEN 3)\r\nA2 OK\r\n",
         "<raw>* BYE\r\nA3 OK\r\n"},
        {Greeting, "A1 NO [AUTHENTICATIONFAILED] wrong"},
    };
    for (const Lines& script : scripts) {
        std::optional<Outcome> first;
        std::optional<Lines> firstTranscript;
        // The run with read-ahead comes first and is kept as the reference; the one without it is
        // compared against that.
        for (bool readAhead : {true, false}) {
            ScriptedServer server(script);
            const Outcome o =
                Check(server.HostPort(), GetParam(), TmsSecurity::None, "u", "pw-Secret", 10,
                      [readAhead](TmsIMAPClient& c) { c.SetReadAhead(readAhead); });
            if (!first) {
                first = o;
                firstTranscript = server.Transcript();
                continue;
            }
            EXPECT_EQ(o.Error, first->Error);
            EXPECT_EQ(o.Unseen, first->Unseen);
            EXPECT_EQ(o.Messages, first->Messages);
            EXPECT_EQ(o.Sent, first->Sent);
            EXPECT_TRUE(o.Received == first->Received) << script[2].size();
            EXPECT_EQ(server.Transcript(), *firstTranscript);
        }
        // Two empty traces would also be equal, so this makes sure there was something to compare.
        EXPECT_NE(first->Received.size(), 0u);
    }
}

TEST_P(IMAPTest, LogoutEndsWithTheByeWhenNoTaggedReplyFollows) {
    // The BYE ends the session: a tagged reply that never comes is not waited for.
    ScriptedServer server({Greeting, "A1 OK", StatusReply, "* BYE logging out", "<silent>"});
    // Waiting for the tagged reply would run into the 2 s time-out here, as the server falls
    // silent after its BYE.
    const Outcome o = Check(server.HostPort(), GetParam(), TmsSecurity::None, "u", "pw-Secret", 2);
    EXPECT_EQ(o.Error, "");
    EXPECT_EQ(o.Unseen, 2);
    EXPECT_EQ(server.Transcript(), (Lines{PlainLogin, "A2 " + Status, "A3 LOGOUT\r\n"}));
}

// Runs each TEST_P of this fixture twice, and ModeName supplies the end of the test's name,
// Blocking or NonBlocking.
INSTANTIATE_TEST_SUITE_P(Modes, IMAPTest, testing::Values(true, false), ModeName);

// dual.test resolves to ::1 and then 127.0.0.1 when dualstack.sh runs this program.
TEST(Imapstat, DualStackNameSkipsABlackHoledAddress) {
    using namespace std::chrono_literals;
    const char* host = std::getenv("POSTWATCH_DUAL_HOST");
    if (host == nullptr)
        GTEST_SKIP() << "needs POSTWATCH_DUAL_HOST (run through tests/net/dualstack.sh)";
    ScriptedServer server({Greeting, "A1 OK", StatusReply, "<raw>* BYE\r\nA3 OK\r\n"});
    // Takes the server's port number on the IPv6 side, so the first address of the name leads here
    // and the second to the scripted server.
    testsupport::FullListener hole(AF_INET6, server.Port());
    const auto start = std::chrono::steady_clock::now();
    // Runs the real program as a separate process. The password goes in through the environment,
    // not as an argument.
    const auto r =
        testsupport::RunProcess({POSTWATCH_IMAPSTAT, "--timeout", "20",
                                 std::string(host) + ":" + std::to_string(server.Port()), "u"},
                                {"IMAPSTAT_PASSWORD=p"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The unseen count comes first and the total second, both from StatusReply.
    EXPECT_EQ(r.Out, "2 5\n");
    // The program was given 20 s. Finishing within 5 s shows that it did not sit out that time on
    // the first address before trying the second.
    EXPECT_LT(took, 5s);
}
