// The POP3 client's login with an access token: CAPA, then AUTH OAUTHBEARER or XOAUTH2 (RFC
// 5034), the error challenge and its dummy response, the typed refusal, and the masked trace; in
// both socket modes.

#include "pop/mspop.h"

#include "support/qtapp.h"
#include "support/scriptedserver.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ms;
using testsupport::ScriptedServer;

namespace {

using Lines = std::vector<std::string>;

// Holds each punctuation character that a bearer token may contain, with "=" only at the end, so
// the client's check of the token must let them all pass.
const std::string Token = "ya29.a0-Tok_en~+/==";

std::string Base64(const std::string& Bytes) {
    // toBase64 pads with "=" and adds no line breaks, as a message that has to fit on one protocol
    // line needs.
    return QByteArray::fromStdString(Bytes).toBase64().toStdString();
}

// The client's first message, as the server must see it (before and in Base64).
std::string OAuthBearerMessage(std::uint16_t Port, const std::string& Tok) {
    // The fields are separated by bytes of value 1. The literal is split before "auth" because "a"
    // is a hexadecimal digit and would otherwise become part of the escape.
    return "n,a=u,\x01host=127.0.0.1\x01port=" + std::to_string(Port) +
           "\x01"
           "auth=Bearer " +
           Tok + "\x01\x01";
}
std::string OAuthBearer(std::uint16_t Port, const std::string& Tok = Token) {
    return Base64(OAuthBearerMessage(Port, Tok));
}

// The longest token whose AUTH line, CR LF included, is 255 octets: a message of at most 177
// bytes (236 in Base64).
std::size_t LongestInlineToken(std::uint16_t Port) {
    return 177 - OAuthBearerMessage(Port, "").size();
}

// Unlike the other message this one names neither host nor port, so it is the same for each
// server.
std::string XOAuth2(const std::string& Tok = Token) {
    return Base64("user=u\x01"
                  "auth=Bearer " +
                  Tok + "\x01\x01");
}

// A complete multi-line reply, ended by a line with a single dot. The SASL line stands between
// others, so the client has to search the list and read on to the dot.
std::string Capa(const std::string& Sasl) {
    return "<raw>+OK\r\nTOP\r\nUSER\r\n" + Sasl + "\r\nUIDL\r\n.\r\n";
}
// The "+ " makes it a challenge and not a final answer: the client has to respond before the
// server sends its "-ERR". The status inside is what EmsTokenRefused must report.
const std::string InvalidToken = "+ " + Base64(R"({"status":"invalid_token"})");

// Shares its name with a struct of the other test file. Both are in unnamed namespaces, so they do
// not clash when linked into one program.
struct Outcome {
    std::optional<std::int32_t> Count;
    std::string Error;
    std::string ErrorClass; // EmsTokenRefused, EmsLoginError, EmsServerError or Exception
    std::string Status;     // of an EmsTokenRefused
    Lines Trace;
};

Outcome Check(ScriptedServer& Server, bool Blocking, const std::string& Tok = Token) {
    // Declared before the client and so destroyed after it, which keeps the target of the OnTrace
    // callback alive as long as the client.
    Outcome o;
    TmsPOPClient client;
    client.SetBlocking(Blocking);
    client.SetTimeOut(10);
    client.SetHost(Server.HostPort());
    client.SetUserName("u");
    // Set although a token is in use: should the client fall back to USER and PASS, it would show
    // in the transcript.
    client.SetPassword("pw-unused");
    client.SetAccessToken(Tok);
    client.OnTrace = [&](QObject*, bool out, const std::string& line) {
        o.Trace.push_back((out ? "C: " : "S: ") + line);
    };
    // EmsLoginError has to come before EmsServerError, whose handler would take it too. Here,
    // unlike in the other file's Check, ErrorClass tells the two apart.
    try {
        client.Login();
        o.Count = client.MessageCount();
        client.Logout();
    } catch (const EmsTokenRefused& e) {
        o.Error = e.Message(), o.ErrorClass = "EmsTokenRefused", o.Status = e.Status();
    } catch (const EmsLoginError& e) {
        o.Error = e.Message(), o.ErrorClass = "EmsLoginError";
    } catch (const EmsServerError& e) {
        o.Error = e.Message(), o.ErrorClass = "EmsServerError";
    } catch (const Exception& e) {
        o.Error = e.Message(), o.ErrorClass = "Exception";
    }
    return o;
}

// The parameter is true for blocking mode.
class POPBearerTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { testsupport::EnsureApp(); }
};

std::string ModeName(const testing::TestParamInfo<bool>& info) {
    return info.param ? "Blocking" : "NonBlocking";
}

} // namespace

TEST_P(POPBearerTest, MechanismsRefusalsAndWhatIsSent) {
    const std::string both = Capa("SASL PLAIN XOAUTH2 OAUTHBEARER");
    const std::string xoauth2 = Capa("SASL PLAIN XOAUTH2");
    // Expected both when the list lacks the two mechanisms and when CAPA itself is refused, as
    // either way the client knows of no way to send the token.
    const std::string noLogin =
        "The server offers no login with an access token (neither OAUTHBEARER nor XOAUTH2)";
    struct Case {
        const char* Name;
        Lines Script;
        std::string ErrorClass, Error, Status;
        // What the client sent; <ob> and <xo> stand for the mechanisms' first messages.
        Lines Sent;
    };
    // The scripts vary what CAPA offers and how AUTH is answered. After a challenge the client
    // still owes a line: "AQ==" for OAUTHBEARER, an empty one for XOAUTH2, and "*" to cancel if
    // yet another challenge comes. The status from the first challenge is kept through that and
    // stands in brackets in the message; without a challenge the brackets are missing.
    // "[SYS/TEMP]" and a closed connection say nothing about the token, so they must not become
    // EmsTokenRefused, on which a caller might discard a good one.
    const Case cases[] = {
        {"OAUTHBEARER preferred",
         {"+OK ready", both, "+OK Logged in.", "+OK 3 1234", "+OK bye"},
         "",
         "",
         "",
         {"CAPA", "AUTH OAUTHBEARER <ob>", "STAT", "QUIT"}},
        {"the SASL line in lower case",
         {"+OK ready", Capa("sasl oauthbearer"), "+OK", "+OK 3 1234", "+OK"},
         "",
         "",
         "",
         {"CAPA", "AUTH OAUTHBEARER <ob>", "STAT", "QUIT"}},
        {"XOAUTH2 where only it is offered",
         {"+OK ready", xoauth2, "+OK Logged in.", "+OK 3 1234", "+OK bye"},
         "",
         "",
         "",
         {"CAPA", "AUTH XOAUTH2 <xo>", "STAT", "QUIT"}},
        {"OAUTHBEARER refused: the challenge gets the dummy response",
         {"+OK ready", both, InvalidToken, "-ERR [AUTH] Authentication failed."},
         "EmsTokenRefused",
         "The server refused the access token (invalid_token): -ERR [AUTH] Authentication "
         "failed.",
         "invalid_token",
         {"CAPA", "AUTH OAUTHBEARER <ob>", "AQ=="}},
        {"XOAUTH2 refused: the challenge gets an empty line",
         {"+OK ready", xoauth2, InvalidToken, "-ERR [AUTH] Authentication failed."},
         "EmsTokenRefused",
         "The server refused the access token (invalid_token): -ERR [AUTH] Authentication "
         "failed.",
         "invalid_token",
         {"CAPA", "AUTH XOAUTH2 <xo>", ""}},
        {"a second challenge is cancelled",
         {"+OK ready", both, InvalidToken, "+ more", "-ERR [AUTH] cancelled"},
         "EmsTokenRefused",
         "The server refused the access token (invalid_token): -ERR [AUTH] cancelled",
         "invalid_token",
         {"CAPA", "AUTH OAUTHBEARER <ob>", "AQ==", "*"}},
        {"refused without a challenge",
         {"+OK ready", both, "-ERR [AUTH] no"},
         "EmsTokenRefused",
         "The server refused the access token: -ERR [AUTH] no",
         "",
         {"CAPA", "AUTH OAUTHBEARER <ob>"}},
        {"a server that cannot judge the token now has not refused it",
         {"+OK ready", both, "-ERR [SYS/TEMP] try later"},
         "EmsServerError",
         "-ERR [SYS/TEMP] try later",
         "",
         {"CAPA", "AUTH OAUTHBEARER <ob>"}},
        {"neither mechanism: the token stays here",
         {"+OK ready", Capa("SASL PLAIN LOGIN")},
         "EmsServerError",
         noLogin,
         "",
         {"CAPA"}},
        {"no CAPA at all",
         {"+OK ready", "-ERR unknown command"},
         "EmsServerError",
         noLogin,
         "",
         {"CAPA"}},
        {"closed instead of an answer",
         {"+OK ready", both, "<close>"},
         "EmsServerError",
         "The server closed the connection",
         "",
         {"CAPA", "AUTH OAUTHBEARER <ob>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server(c.Script);
        const Outcome o = Check(server, GetParam());
        EXPECT_EQ(o.ErrorClass, c.ErrorClass);
        EXPECT_EQ(o.Error, c.Error);
        EXPECT_EQ(o.Status, c.Status);
        // Each failure in this table happens inside Login, so there is a count exactly where no
        // error is expected.
        EXPECT_EQ(o.Count.has_value(), c.Error.empty());
        Lines sent;
        // Works on a copy of each line. The placeholders are filled in only now because the
        // OAUTHBEARER message holds the server's port, which is not known before the server runs.
        for (std::string line : c.Sent) {
            if (const auto at = line.find("<ob>"); at != std::string::npos)
                line.replace(at, 4, OAuthBearer(server.Port()));
            if (const auto at = line.find("<xo>"); at != std::string::npos)
                line.replace(at, 4, XOAuth2());
            sent.push_back(line + "\r\n");
        }
        EXPECT_EQ(server.Transcript(), sent);
    }
}

// The initial response goes on the AUTH line only while that line stays within 255 octets; a
// longer one follows the server's empty challenge. Neither form shows in the trace.
TEST_P(POPBearerTest, InitialResponseWithinTheLineLimitAndTheTraceMasked) {
    {
        ScriptedServer server({"+OK ready", Capa("SASL OAUTHBEARER"), "+OK", "+OK 1 1", "+OK"});
        // The longest token that still fits, so the line must come out at exactly 255 octets.
        const std::string tok(LongestInlineToken(server.Port()), 'T');
        const Outcome o = Check(server, GetParam(), tok);
        EXPECT_EQ(o.Error, "");
        const Lines sent = server.Transcript();
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[1], "AUTH OAUTHBEARER " + OAuthBearer(server.Port(), tok) + "\r\n");
        EXPECT_EQ(sent[1].size(), 255u);
        // Entries 0 to 7 are the greeting, CAPA and the six lines of its reply, so AUTH is the
        // ninth.
        EXPECT_EQ(o.Trace[8], "C: AUTH OAUTHBEARER ****");
        // This finds the token only in plain form. Its Base64 form is ruled out for the AUTH line
        // by the exact comparison above.
        for (const std::string& line : o.Trace)
            EXPECT_EQ(line.find(tok), std::string::npos) << line;
    }
    {
        // The "+ " is the empty challenge with which the server asks for the message that was left
        // off the AUTH line.
        ScriptedServer server(
            {"+OK ready", Capa("SASL OAUTHBEARER"), "+ ", "+OK", "+OK 1 1", "+OK"});
        // One character past the limit: 178 bytes become 240 in Base64, too long for the AUTH
        // line.
        const std::string tok(LongestInlineToken(server.Port()) + 1, 'T');
        const std::string message = OAuthBearer(server.Port(), tok);
        const Outcome o = Check(server, GetParam(), tok);
        EXPECT_EQ(o.Error, "");
        EXPECT_EQ(server.Transcript(), (Lines{"CAPA\r\n", "AUTH OAUTHBEARER\r\n", message + "\r\n",
                                              "STAT\r\n", "QUIT\r\n"}));
        // Guards the iterators below, which would run past the end of a shorter trace.
        ASSERT_GE(o.Trace.size(), 11u);
        EXPECT_EQ(Lines(o.Trace.begin() + 8, o.Trace.begin() + 11),
                  (Lines{"C: AUTH OAUTHBEARER", "S: + ", "C: ****"}));
        for (const std::string& line : o.Trace)
            EXPECT_EQ(line.find(tok), std::string::npos) << line;
    }
}

TEST_P(POPBearerTest, TheRefusedExchangeAsTraced) {
    ScriptedServer server({"+OK ready", Capa("SASL OAUTHBEARER"), InvalidToken, "-ERR [AUTH] no"});
    const Outcome o = Check(server, GetParam());
    EXPECT_EQ(o.ErrorClass, "EmsTokenRefused");
    // Only the message with the token is masked. The challenge and the dummy response stay
    // readable, so that a trace still tells why the login failed.
    EXPECT_EQ(o.Trace, (Lines{"S: +OK ready", "C: CAPA", "S: +OK", "S: TOP", "S: USER",
                              "S: SASL OAUTHBEARER", "S: UIDL", "S: .", "C: AUTH OAUTHBEARER ****",
                              "S: " + InvalidToken, "C: AQ==", "S: -ERR [AUTH] no"}));
}

TEST_P(POPBearerTest, ATokenThatWouldBreakTheLineNeverLeaves) {
    // A CR LF would end the line and let the rest through as a command of its own, a space is not
    // allowed in a bearer token, and a byte of value 1 would end the field early.
    for (const std::string& tok :
         {std::string("tok\r\nQUIT"), std::string("tok en"), std::string("tok\x01", 4)}) {
        ScriptedServer server({"+OK ready", Capa("SASL OAUTHBEARER"), "+OK"});
        const Outcome o = Check(server, GetParam(), tok);
        EXPECT_EQ(o.Error, "The access token holds a character a bearer token cannot hold");
        // Not even CAPA was sent: the token is checked before the first command, and the replies
        // after the greeting stay unused.
        EXPECT_EQ(server.Transcript(), Lines{});
    }
}

// Without a token the login is USER and PASS, as it always was.
TEST_P(POPBearerTest, NoTokenNoChange) {
    // The script has no reply for CAPA. A client that asked for it would take the "+OK" meant for
    // USER and fail the comparison below.
    ScriptedServer server({"+OK ready", "+OK", "+OK", "+OK 3 1234", "+OK"});
    const Outcome o = Check(server, GetParam(), "");
    EXPECT_EQ(o.Error, "");
    EXPECT_EQ(server.Transcript(),
              (Lines{"USER u\r\n", "PASS pw-unused\r\n", "STAT\r\n", "QUIT\r\n"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, POPBearerTest, testing::Values(true, false), ModeName);
