// The IMAP client's login with an access token: AUTHENTICATE OAUTHBEARER or XOAUTH2, with and
// without SASL-IR, the error challenge and its dummy response, the typed refusal, and the masked
// trace; in both socket modes.

#include "imapcheck.h"

#include "support/qtapp.h"
#include "support/scriptedserver.h"

#include <QByteArray>

#include <gtest/gtest.h>

using namespace ms;
using namespace imaptest;
using testsupport::ScriptedServer;

namespace {

// Besides letters and digits it holds each punctuation mark a bearer token may contain (- . _ ~ +
// /) and trailing = padding, so a client check that is too strict makes the successful logins
// fail.
const std::string Token = "ya29.a0-Tok_en~+/==";
// Ends in CRLF, while the expected lines in the tests are written without one. They therefore cut
// the last two characters with substr, and Expand puts them back.
const std::string Status = "STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n";
// The tag A2 fits only a session where the login took A1 alone. When CAPABILITY is asked first,
// the tags shift by one and the case needs its own reply with A3.
const std::string StatusReply =
    "<raw>* STATUS INBOX (MESSAGES 5 UNSEEN 2 UIDNEXT 40 UIDVALIDITY 1234)\r\nA2 OK done\r\n";
const std::string Bye = "<raw>* BYE logging out\r\nA3 OK bye\r\n";

std::string Base64(const std::string& Bytes) {
    return QByteArray::fromStdString(Bytes).toBase64().toStdString();
}
std::string OAuthBearer(std::uint16_t Port) {
    // The literal is split before auth because a hex escape takes every hex digit that follows:
    // "\x01auth" would read as the byte 0x1A and "uth". The port is part of the message, so it can
    // only be built once the server is listening.
    return Base64("n,a=u,\x01host=127.0.0.1\x01port=" + std::to_string(Port) +
                  "\x01"
                  "auth=Bearer " +
                  Token + "\x01\x01");
}
std::string XOAuth2() {
    return Base64("user=u\x01"
                  "auth=Bearer " +
                  Token + "\x01\x01");
}
// The JSON status inside the challenge is what the tests expect back as Outcome.Status and in
// parentheses in the error text.
const std::string InvalidToken = "+ " + Base64(R"({"status":"invalid_token"})");

// A password is passed along with the token, so a fallback to a password login would show up as an
// unexpected line in the transcript.
Outcome CheckWithToken(ScriptedServer& Server, bool Blocking, const std::string& Tok = Token) {
    return Check(Server.HostPort(), Blocking, TmsSecurity::None, "u", "pw-Secret", 10,
                 [&](TmsIMAPClient& c) { c.SetAccessToken(Tok); });
}

// The lines with <ob> and <xo> in place of the mechanisms' first messages.
Lines Expand(const Lines& Sent, std::uint16_t Port) {
    Lines out;
    // Iterates by value because the placeholders are replaced in place. An empty entry becomes a
    // bare CRLF, which is how the empty answer to an XOAUTH2 challenge is expected.
    for (std::string line : Sent) {
        if (const auto at = line.find("<ob>"); at != std::string::npos)
            line.replace(at, 4, OAuthBearer(Port));
        if (const auto at = line.find("<xo>"); at != std::string::npos)
            line.replace(at, 4, XOAuth2());
        out.push_back(line + "\r\n");
    }
    return out;
}

class IMAPBearerTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { testsupport::EnsureApp(); }
};

// The result becomes the suffix of the test name, so it must be unique for each parameter and hold
// only letters, digits or underscores.
std::string ModeName(const testing::TestParamInfo<bool>& info) {
    return info.param ? "Blocking" : "NonBlocking";
}

} // namespace

TEST_P(IMAPBearerTest, MechanismsRefusalsAndWhatIsSent) {
    // XOAUTH2 is listed before OAUTHBEARER, so a client that took the first token mechanism
    // offered would fail the preference case.
    const std::string both =
        "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2 AUTH=OAUTHBEARER] hi";
    const std::string xoauth2 = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2] hi";
    const std::string failed = "A1 NO [AUTHENTICATIONFAILED] Authentication failed.";
    // An empty Error means the login and the status query must succeed. Sent holds lines without
    // CRLF and with placeholders, since the port is not known when the table is built.
    struct Case {
        const char* Name;
        Lines Script;
        std::string ErrorClass, Error, Status;
        Lines Sent;
    };
    // Two pairs of cases mark the border of EmsTokenRefused. NO with AUTHENTICATIONFAILED counts
    // as a refusal, but NO with UNAVAILABLE does not. BAD counts once an error challenge has come
    // (the "*" case), but not without one. "AQ==" is the single byte 0x01 in base64. In the case
    // that asks for capabilities first, the server closes instead of answering LOGOUT, and the
    // check must still succeed.
    const Case cases[] = {
        {"OAUTHBEARER preferred, with SASL-IR",
         {both, "A1 OK [CAPABILITY IMAP4rev1 IDLE] in", StatusReply, Bye},
         "",
         "",
         "",
         {"A1 AUTHENTICATE OAUTHBEARER <ob>", "A2 " + Status.substr(0, Status.size() - 2),
          "A3 LOGOUT"}},
        {"XOAUTH2 where only it is offered, without SASL-IR",
         {xoauth2, "+ ", "A1 OK in", StatusReply, Bye},
         "",
         "",
         "",
         {"A1 AUTHENTICATE XOAUTH2", "<xo>", "A2 " + Status.substr(0, Status.size() - 2),
          "A3 LOGOUT"}},
        {"capabilities asked first",
         {"* OK hi", "<raw>* CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER\r\nA1 OK\r\n", "+", "A2 OK",
          "<raw>* STATUS INBOX (MESSAGES 5 UNSEEN 2)\r\nA3 OK\r\n", "<close>"},
         "",
         "",
         "",
         {"A1 CAPABILITY", "A2 AUTHENTICATE OAUTHBEARER", "<ob>",
          "A3 " + Status.substr(0, Status.size() - 2), "A4 LOGOUT"}},
        {"OAUTHBEARER refused: the challenge gets the dummy response",
         {both, InvalidToken, failed},
         "EmsTokenRefused",
         "The server refused the access token (invalid_token): " + failed,
         "invalid_token",
         {"A1 AUTHENTICATE OAUTHBEARER <ob>", "AQ=="}},
        {"XOAUTH2 refused: the challenge gets an empty line",
         {xoauth2, "+ ", InvalidToken, failed},
         "EmsTokenRefused",
         "The server refused the access token (invalid_token): " + failed,
         "invalid_token",
         {"A1 AUTHENTICATE XOAUTH2", "<xo>", ""}},
        {"a further challenge is cancelled",
         {both, InvalidToken, "+ more", "A1 BAD cancelled"},
         "EmsTokenRefused",
         "The server refused the access token (invalid_token): A1 BAD cancelled",
         "invalid_token",
         {"A1 AUTHENTICATE OAUTHBEARER <ob>", "AQ==", "*"}},
        {"refused without a challenge",
         {both, failed},
         "EmsTokenRefused",
         "The server refused the access token: " + failed,
         "",
         {"A1 AUTHENTICATE OAUTHBEARER <ob>"}},
        {"a server that cannot judge the token now has not refused it",
         {both, "A1 NO [UNAVAILABLE] try later"},
         "EmsServerError",
         "A1 NO [UNAVAILABLE] try later",
         "",
         {"A1 AUTHENTICATE OAUTHBEARER <ob>"}},
        {"BAD without a challenge is no verdict on the token",
         {both, "A1 BAD syntax"},
         "EmsServerError",
         "A1 BAD syntax",
         "",
         {"A1 AUTHENTICATE OAUTHBEARER <ob>"}},
        {"neither mechanism: the token stays here",
         {"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] hi"},
         "EmsServerError",
         "The server offers no login with an access token (neither AUTH=OAUTHBEARER nor "
         "AUTH=XOAUTH2)",
         "",
         {}},
        {"LOGINDISABLED holds for tokens too",
         {"* OK [CAPABILITY IMAP4rev1 LOGINDISABLED SASL-IR AUTH=OAUTHBEARER] hi"},
         "EmsServerError",
         "The server does not accept a login without TLS (LOGINDISABLED); use STARTTLS or "
         "SSL/TLS",
         "",
         {}},
        {"closed instead of an answer",
         {both, "<close>"},
         "EmsServerError",
         "The server closed the connection",
         "",
         {"A1 AUTHENTICATE OAUTHBEARER <ob>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new server for each case keeps the transcripts apart, and the tags start again at A1.
        ScriptedServer server(c.Script);
        const Outcome o = CheckWithToken(server, GetParam());
        EXPECT_EQ(o.ErrorClass, c.ErrorClass);
        EXPECT_EQ(o.Error, c.Error);
        EXPECT_EQ(o.Status, c.Status);
        EXPECT_EQ(o.Unseen.has_value(), c.Error.empty());
        // Compares the whole transcript, so an extra, missing or reordered line fails too. Where
        // Sent is empty, the client must have sent nothing at all after the greeting.
        EXPECT_EQ(server.Transcript(), Expand(c.Sent, server.Port()));
        // Neither the token nor a message that carries it reaches the trace.
        for (const std::string& line : o.Sent) {
            // The raw token cannot be found inside base64 text, so the two encoded messages are
            // searched for separately below.
            EXPECT_EQ(line.find(Token), std::string::npos) << line;
            EXPECT_EQ(line.find(OAuthBearer(server.Port())), std::string::npos) << line;
            EXPECT_EQ(line.find(XOAuth2()), std::string::npos) << line;
        }
    }
}

TEST_P(IMAPBearerTest, TheExchangesAsTraced) {
    {
        ScriptedServer server({"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] hi",
                               InvalidToken, "A1 NO [AUTHENTICATIONFAILED] no"});
        const Outcome o = CheckWithToken(server, GetParam());
        EXPECT_EQ(o.ErrorClass, "EmsTokenRefused");
        // Only the argument that carries the token is masked. The dummy response holds no secret
        // and stays readable, as does the server's challenge in Received.
        EXPECT_EQ(o.Sent, (Lines{"A1 AUTHENTICATE OAUTHBEARER ****", "AQ=="}));
        EXPECT_EQ(o.Received, (Lines{"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] hi",
                                     InvalidToken, "A1 NO [AUTHENTICATIONFAILED] no"}));
    }
    {
        ScriptedServer server(
            {"* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] hi", "+ ", "A1 OK in", StatusReply, Bye});
        const Outcome o = CheckWithToken(server, GetParam());
        EXPECT_EQ(o.Error, "");
        // Without SASL-IR the message travels on a line of its own, so that entire line is masked
        // and the command before it is traced in full.
        EXPECT_EQ(o.Sent, (Lines{"A1 AUTHENTICATE XOAUTH2", "****",
                                 "A2 " + Status.substr(0, Status.size() - 2), "A3 LOGOUT"}));
    }
}

TEST_P(IMAPBearerTest, ATokenThatWouldBreakTheLineNeverLeaves) {
    // The explicit length 4 covers "tok" and the byte 0x01, which separates the fields in both
    // mechanisms' messages.
    for (const std::string& tok :
         {std::string("tok\r\nA9 LOGOUT"), std::string("tok en"), std::string("tok\x01", 4)}) {
        // The server offers a usable mechanism and would answer OK, so the error and the empty
        // transcript can only come from the client's own check of the token.
        ScriptedServer server({"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] hi", "A1 OK"});
        const Outcome o = CheckWithToken(server, GetParam(), tok);
        EXPECT_EQ(o.Error, "The access token holds a character a bearer token cannot hold");
        EXPECT_EQ(server.Transcript(), Lines{});
    }
}

// Runs every test above twice, with true for blocking and false for non-blocking sockets.
INSTANTIATE_TEST_SUITE_P(Modes, IMAPBearerTest, testing::Values(true, false), ModeName);
