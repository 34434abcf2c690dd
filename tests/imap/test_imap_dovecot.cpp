// Whole checks against a private Dovecot IMAP server, plain, with STARTTLS and with implicit TLS:
// the counts before and after deliveries and after a message is marked seen; IDLE seeing a
// delivery; and imapstat against Dovecot and against scripted servers.

#include "imapcheck.h"

#include "support/dovecot.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/qtapp.h"
#include "support/scriptedserver.h"
#include "support/testca.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

using namespace ms;
using namespace imaptest;
using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using testsupport::TestCA;

namespace {

// Holds the certificate authority and the Dovecot server that the DovecotIMAPTest suite shares.
// SetUpTestSuite creates both once, SetUp makes this process trust the authority for the length of
// one test, and TearDownTestSuite destroys them. ExpectCounts, Imapstat and the suite's tests use
// them as globals, so those helpers work only while the suite is set up. Mail delivered by one
// test is still there for the next; the tests stay independent because each one that uses the
// shared server has its own user: box, idler or other.
std::unique_ptr<TestCA> DovecotCA;
std::unique_ptr<DovecotServer> Server;

const std::string Message = "From: a@example.org\nTo: b@example.org\nSubject: hi\n\nHello.\n";

class DovecotIMAPTest : public testing::Test {
protected:
    // The order matters: the authority must exist before it can issue the leaf, and the server is
    // started with the leaf's certificate and key files.
    static void SetUpTestSuite() {
        testsupport::EnsureApp();
        DovecotCA = std::make_unique<TestCA>();
        const TestCA::Leaf leaf = DovecotCA->IssueLocal();
        const DovecotServer::TlsFiles tls{leaf.CertFile, leaf.KeyFile};
        // One user for each test that delivers mail. The password of box holds a space, so its
        // logins also show that such a password gets through.
        Server = std::make_unique<DovecotServer>(
            std::vector<std::pair<std::string, std::string>>{
                {"box", "pw box"}, {"idler", "pw-idler"}, {"other", "pw-other"}},
            &tls, DovecotServer::TProtocol::IMAP);
    }
    static void TearDownTestSuite() {
        // The server goes first because it was started with files issued by the authority.
        Server.reset();
        DovecotCA.reset();
    }
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, which dereferences Server without a
        // check of its own. SSL_CERT_FILE is where OpenSSL looks for its default trusted
        // certificates, so it has to name the private authority before a client in this process
        // connects with TLS.
        ASSERT_TRUE(Server) << "Dovecot did not start";
        ::setenv("SSL_CERT_FILE", DovecotCA->CertFile().c_str(), 1);
    }
    // Removes the variable so that later tests in the same process do not trust this authority. An
    // earlier value is not put back.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

struct Way {
    TmsSecurity Security;
    bool Blocking;
};

// Every way to reach the server gives Unseen and Messages.
void ExpectCounts(const std::string& user, const std::string& password, std::int32_t unseen,
                  std::int32_t messages) {
    // Three kinds of security, each blocking and non-blocking. The same numbers are expected six
    // times in a row, so a check that itself changed the mailbox, for instance by marking a
    // message seen, would fail on a later way.
    const Way ways[] = {{TmsSecurity::None, true},      {TmsSecurity::StartTls, true},
                        {TmsSecurity::SslTls, true},    {TmsSecurity::None, false},
                        {TmsSecurity::StartTls, false}, {TmsSecurity::SslTls, false}};
    for (const Way& w : ways) {
        // Implicit TLS has a port of its own; STARTTLS begins in plain text and so uses the same
        // port as the unprotected connection.
        const std::string host =
            w.Security == TmsSecurity::SslTls ? Server->TlsHostPort() : Server->HostPort();
        const Outcome o = Check(host, w.Blocking, w.Security, user, password);
        const std::string label = "security " + std::to_string(static_cast<int>(w.Security)) +
                                  (w.Blocking ? " blocking" : " non-blocking");
        EXPECT_EQ(o.Error, "") << label;
        EXPECT_EQ(o.Unseen, unseen) << label;
        EXPECT_EQ(o.Messages, messages) << label;
        // Holds only for a mailbox that was created empty and from which nothing is ever removed:
        // UIDs then run from 1 without gaps, so 0 messages give 1 and 2 messages give 3. A test
        // that expunges mail could not use this helper.
        EXPECT_EQ(o.UIDNext, static_cast<std::uint32_t>(messages) + 1) << label;
        EXPECT_NE(o.UIDValidity, 0u) << label;
        // Compares two truth values: the protocol name must be empty without TLS and must be set
        // with either kind of TLS.
        EXPECT_EQ(o.Protocol.empty(), w.Security == TmsSecurity::None) << label << o.Protocol;
        EXPECT_FALSE(ShowsSecret(o.Sent, user, password)) << label;
    }
}

// A relay in front of a proxied Dovecot listener: it names 192.0.2.10 as the client, so Dovecot
// treats the connection as insecure, and it records the plain bytes the client sent.
class ProxyRelay {
public:
    explicit ProxyRelay(std::uint16_t target) : FTarget(target) {
        // The socket listens before the constructor returns, so HostPort can be used at once and
        // an early client waits in the backlog. The thread is started in the body, not in the
        // initializer list, because Run uses FFromClient, which is declared after FThread and
        // would not be constructed yet.
        FListen = testsupport::ListenOnLoopback(1, FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~ProxyRelay() {
        // Run still polls and accepts on FListen, so the thread must have ended before the
        // descriptor is closed.
        Join();
        ::close(FListen);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
    // What the client sent, once the session is over.
    const std::string& FromClient() {
        // Run appends to the string without a lock; joining first is what makes reading it here
        // free of a race. Call this only when the client is done, since it blocks until the
        // session ends or falls silent for ten seconds.
        Join();
        return FFromClient;
    }

private:
    void Join() {
        // After the first join the thread is no longer joinable, so FromClient can be called
        // repeatedly and the destructor can still follow.
        if (FThread.joinable())
            FThread.join();
    }
    void Run() {
        // Serves a single connection and then ends, so each check needs a new relay. The
        // ten-second limit lets the thread finish, and Join return, even when no client ever
        // connects.
        pollfd l{FListen, POLLIN, 0};
        if (::poll(&l, 1, 10000) <= 0)
            return;
        const int client = ::accept(FListen, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(FTarget);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client >= 0 && server >= 0 &&
            ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // The PROXY protocol wants this line ahead of everything else on the connection. It
            // names the source address, the destination address and their ports. The relay writes
            // it itself, so it does not show up in FFromClient.
            const std::string header =
                "PROXY TCP4 192.0.2.10 127.0.0.1 40000 " + std::to_string(FTarget) + "\r\n";
            ::send(server, header.data(), header.size(), MSG_NOSIGNAL);
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buf[4096];
            // The loop ends when one side closes, when recv or poll fails, or after ten seconds
            // without traffic in either direction.
            while (::poll(p, 2, 10000) > 0) {
                // When both sides are ready the client is served first; poll reports the server's
                // waiting bytes again on the next round, so nothing is lost. A hang-up also sets
                // revents, and recv then returns 0 and ends the loop.
                const int from = (p[0].revents != 0) ? 0 : 1;
                const ssize_t n = ::recv(p[from].fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                // Only the client's direction is recorded, exactly as it crossed the wire:
                // readable before TLS starts, TLS records afterwards.
                if (from == 0)
                    FFromClient.append(buf, static_cast<std::size_t>(n));
                ::send(p[1 - from].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }

    std::uint16_t FTarget;
    int FListen = -1;
    std::uint16_t FPort = 0;
    std::thread FThread;
    std::string FFromClient;
};

testsupport::ProcessResult Imapstat(std::vector<std::string> args, const std::string& password,
                                    const std::string& input = "") {
    args.insert(args.begin(), POSTWATCH_IMAPSTAT);
    std::vector<std::string> env{"SSL_CERT_FILE=" + DovecotCA->CertFile()};
    // With an empty password the variable is passed as a bare name without a value, and the caller
    // supplies the password through input instead.
    env.push_back(password.empty() ? "IMAPSTAT_PASSWORD" : "IMAPSTAT_PASSWORD=" + password);
    return testsupport::RunProcess(args, env, input);
}

} // namespace

TEST_F(DovecotIMAPTest, CountsBeforeAndAfterDeliveryAndAfterMarkingSeen) {
    // Needs box to be untouched so far. The two deliveries give 2 unseen of 2, and MarkSeen then
    // takes one message off the unseen count but none off the total: 1 of 2.
    ExpectCounts("box", "pw box", 0, 0);
    Server->AddMessage("box", Message);
    Server->AddMessage("box", Message);
    ExpectCounts("box", "pw box", 2, 2);
    Server->MarkSeen("box");
    ExpectCounts("box", "pw box", 1, 2);
    // A folder that does not exist is the server's refusal, word for word.
    const Outcome missing = Check(Server->HostPort(), true, TmsSecurity::None, "box", "pw box", 10,
                                  [](TmsIMAPClient& c) { c.SetFolder("Nope"); });
    // The refusal carries tag A2: the login as A1 went through and the STATUS command was what
    // failed. The comparison with rfind at position 0 is a prefix test, which leaves the end of
    // Dovecot's line open.
    EXPECT_EQ(missing.ErrorClass, "EmsServerError");
    EXPECT_EQ(missing.Error.rfind("A2 NO Mailbox doesn't exist: Nope", 0), 0u) << missing.Error;
    const Outcome wrong = Check(Server->HostPort(), true, TmsSecurity::None, "box", "wrong");
    EXPECT_EQ(wrong.Error, "A1 NO [AUTHENTICATIONFAILED] Authentication failed.");
}

TEST_F(DovecotIMAPTest, IdleSeesADeliveryAndAFlagChangeWithinTwoSeconds) {
    // The second round finds the first round's message still in the mailbox, so counts are
    // compared with before, not with fixed numbers. MarkSeen must then hit the message just added,
    // because the older one is already seen and would cause no flag change.
    for (const bool blocking : {true, false}) {
        TmsIMAPClient client;
        client.SetBlocking(blocking);
        client.SetTimeOut(10);
        client.SetSecurity(TmsSecurity::StartTls);
        client.SetHost(Server->HostPort());
        client.SetUserName("idler");
        client.SetPassword("pw-idler");
        client.Login();
        const std::uint32_t before = client.MessageCount();
        ASSERT_TRUE(client.CanIdle());
        client.StartIdle();
        // Nothing has happened yet, so this wait must run out without an event. It also keeps a
        // leftover event from being taken for the delivery below.
        EXPECT_FALSE(client.WaitIdle(300).Any());

        Server->AddMessage("idler", Message);
        const TmsIMAPIdleEvents delivered = client.WaitIdle(2000);
        EXPECT_TRUE(delivered.Exists) << blocking;
        // The count in an EXISTS response is the size of the whole mailbox, not the number of new
        // messages.
        EXPECT_EQ(delivered.ExistsCount, before + 1);

        Server->MarkSeen("idler");
        const TmsIMAPIdleEvents seen = client.WaitIdle(2000);
        EXPECT_TRUE(seen.Flags) << blocking;

        // While IDLE runs the server accepts no other command, so it must be ended before
        // GetStatus is sent.
        client.StopIdle();
        client.GetStatus(); // the connection takes commands again
        EXPECT_EQ(client.MessageCount(), before + 1);
        EXPECT_EQ(client.UnseenCount(), 0);
        client.Logout();
    }
}

TEST_F(DovecotIMAPTest, ImapstatChecks) {
    Server->AddMessage("other", Message);
    Server->AddMessage("other", Message);
    Server->AddMessage("other", Message);
    Server->MarkSeen("other");
    // Three messages with one marked seen give the output 2 3: unseen first, then the total.
    const auto plain = Imapstat({Server->HostPort(), "other"}, "pw-other");
    EXPECT_EQ(plain.ExitCode, 0) << plain.Err;
    EXPECT_EQ(plain.Out, "2 3\n");
    EXPECT_EQ(plain.Err, "");

    // The empty second argument leaves the variable without a value, so the password is the line
    // on standard input.
    const auto tls = Imapstat({"--tls", Server->TlsHostPort(), "other"}, "", "pw-other\n");
    EXPECT_EQ(tls.ExitCode, 0) << tls.Err;
    EXPECT_EQ(tls.Out, "2 3\n");

    const auto verbose =
        Imapstat({"-v", "--timeout", "5", "--starttls", Server->HostPort(), "other"}, "pw-other");
    EXPECT_EQ(verbose.ExitCode, 0) << verbose.Err;
    EXPECT_EQ(verbose.Out, "2 3\n");
    // The tags show the order of the steps: STARTTLS is A1 and the login only A3, because A2 is
    // spent on asking for the capabilities again inside TLS.
    EXPECT_NE(verbose.Err.find("C: A1 STARTTLS\nS: A1 OK"), std::string::npos) << verbose.Err;
    EXPECT_NE(verbose.Err.find("C: A3 AUTHENTICATE PLAIN ****\n"), std::string::npos);
    EXPECT_EQ(verbose.Err.find("pw-other"), std::string::npos);
    // The password must not appear in its encoded form either. The PLAIN message is NUL, user,
    // NUL, password: 1 + 5 + 1 + 8 = 15 bytes. The length is given because the literal starts with
    // a NUL and would otherwise make an empty string.
    EXPECT_EQ(verbose.Err.find(EncodeIMAPBase64(std::string("\0other\0pw-other", 15))),
              std::string::npos);

    const auto folder = Imapstat({"--folder", "Nope", Server->HostPort(), "other"}, "pw-other");
    EXPECT_EQ(folder.ExitCode, 1);
    EXPECT_EQ(folder.Out, "");
    EXPECT_EQ(folder.Err.rfind("A2 NO Mailbox doesn't exist: Nope", 0), 0u) << folder.Err;

    const auto wrong = Imapstat({Server->HostPort(), "other"}, "nope");
    EXPECT_EQ(wrong.ExitCode, 1);
    EXPECT_EQ(wrong.Err, "A1 NO [AUTHENTICATIONFAILED] Authentication failed.\n");
}

TEST_F(DovecotIMAPTest, LoginDisabledWithoutTlsAndAcceptedInsideIt) {
    const TestCA::Leaf leaf = DovecotCA->IssueLocal();
    const DovecotServer::TlsFiles tls{leaf.CertFile, leaf.KeyFile};
    // A server of its own, because the last argument selects a listener that expects the relay's
    // PROXY line; the shared server is contacted directly.
    DovecotServer proxied({{"box", "pw box"}}, &tls, DovecotServer::TProtocol::IMAP, true);
    proxied.AddMessage("box", Message);
    {
        ProxyRelay relay(proxied.Port());
        const Outcome o = Check(relay.HostPort(), true, TmsSecurity::None, "box", "pw box");
        EXPECT_EQ(o.Error, "The server does not accept a login without TLS (LOGINDISABLED); use "
                           "STARTTLS or SSL/TLS");
        // The use of at() turns an empty record into an exception instead of undefined behaviour.
        // The first line is the greeting, and the empty FromClient below shows that the client
        // gave up on it without sending a single byte.
        EXPECT_NE(o.Received.at(0).find("LOGINDISABLED"), std::string::npos) << o.Received[0];
        EXPECT_EQ(relay.FromClient(), "");
    }
    {
        ProxyRelay relay(proxied.Port());
        const Outcome o = Check(relay.HostPort(), true, TmsSecurity::StartTls, "box", "pw box");
        EXPECT_EQ(o.Error, "");
        EXPECT_EQ(o.Unseen, 1);
        // In plain text only the STARTTLS command, then TLS records.
        const std::string& sent = relay.FromClient();
        EXPECT_EQ(sent.rfind("A1 STARTTLS\r\n", 0), 0u);
        EXPECT_EQ(sent.find("pw box"), std::string::npos);
        EXPECT_EQ(sent.find("LOGIN"), std::string::npos);
        EXPECT_EQ(sent.find("AUTHENTICATE"), std::string::npos);
    }
}

TEST(Imapstat, PrintsTheServersNumbersExactly) {
    ScriptedServer server({"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] hi", "A1 OK",
                           "<raw>* STATUS INBOX (MESSAGES 4294967294 UNSEEN 4294967295)\r\n"
                           "A2 OK\r\n",
                           "<raw>* BYE\r\nA3 OK\r\n"});
    const auto r = testsupport::RunProcess({POSTWATCH_IMAPSTAT, server.HostPort(), "u"},
                                           {"IMAPSTAT_PASSWORD=p"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // Both numbers lie above 2147483647, so a signed 32-bit value anywhere on the way would print
    // them as negative. They differ by one, which also reveals a swapped order.
    EXPECT_EQ(r.Out, "4294967295 4294967294\n"); // UNSEEN MESSAGES
}

// The whole of imapstat's output around one check: the numbers, the error, the trace, and what
// reached the server, for the paths its Dovecot tests do not pin down.
TEST(Imapstat, OutputTraceAndWhatTheServerGets) {
    const std::string greeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] hi";
    const std::string status = "<raw>* STATUS INBOX (MESSAGES 5 UNSEEN 2)\r\nA2 OK\r\n";
    const std::string loginTrace = "S: " + greeting + "\nC: A1 AUTHENTICATE PLAIN ****\n";
    const std::string statusTrace = "C: A2 STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\n"
                                    "S: * STATUS INBOX (MESSAGES 5 UNSEEN 2)\nS: A2 OK\n";
    // The base64 text stands for NUL, u, NUL, p. It is sent on the command line itself because the
    // greeting offers SASL-IR; without that the client would have to wait for a continuation
    // request.
    const std::string login = "A1 AUTHENTICATE PLAIN AHUAcA==\r\n";
    const std::string inbox = "A2 STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n";
    const std::string xoauth2 = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] hi";
    const std::string tokenLogin = "dXNlcj11AWF1dGg9QmVhcmVyIHRvawEB"; // user=u, Bearer tok
    struct Case {
        const char* Name;
        Lines Script;
        std::vector<std::string> Args; // before HOST USER
        std::string Password;
        int Exit;
        std::string Out;
        std::string Err;
        Lines Sent;
    };
    // Each case pins the exit code, both output streams and the exact lines the server received.
    // In the refused-token case the server first sends a challenge, which the client has to answer
    // with an empty line before the tagged NO arrives; that is the lone line end in Sent.
    const Case cases[] = {
        {"the trace of a check",
         {greeting, "A1 OK", status, "<raw>* BYE\r\nA3 OK\r\n"},
         {"-v"},
         "p",
         0,
         "2 5\n",
         loginTrace + "S: A1 OK\n" + statusTrace + "C: A3 LOGOUT\nS: * BYE\nS: A3 OK\n",
         {login, inbox, "A3 LOGOUT\r\n"}},
        {"log-out refused: the numbers, then the error",
         {greeting, "A1 OK", status, "A3 NO not now"},
         {},
         "p",
         1,
         "2 5\n",
         "A3 NO not now\n",
         {login, inbox, "A3 LOGOUT\r\n"}},
        {"an empty password is sent",
         {greeting, "A1 NO empty"},
         {"-v"},
         "",
         1,
         "",
         loginTrace + "S: A1 NO empty\nA1 NO empty\n",
         {"A1 AUTHENTICATE PLAIN AHUA\r\n"}},
        {"an empty folder is sent as given",
         {greeting, "A1 OK", "<raw>* STATUS \"\" (MESSAGES 3 UNSEEN 1)\r\nA2 OK\r\n", "A3 OK"},
         {"--folder", ""},
         "p",
         0,
         "1 3\n",
         "",
         {login, "A2 STATUS \"\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n", "A3 LOGOUT\r\n"}},
        // What is read is the access token; its message never reaches the trace.
        {"--oauth2: the login with the token",
         {xoauth2, "A1 OK", status, "<raw>* BYE\r\nA3 OK\r\n"},
         {"--oauth2", "-v"},
         "tok",
         0,
         "2 5\n",
         "S: " + xoauth2 + "\nC: A1 AUTHENTICATE XOAUTH2 ****\nS: A1 OK\n" + statusTrace +
             "C: A3 LOGOUT\nS: * BYE\nS: A3 OK\n",
         {"A1 AUTHENTICATE XOAUTH2 " + tokenLogin + "\r\n", inbox, "A3 LOGOUT\r\n"}},
        {"--oauth2: a refused token",
         {xoauth2, "+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=", "A1 NO [AUTHENTICATIONFAILED] no"},
         {"--oauth2"},
         "tok",
         1,
         "",
         "The server refused the access token (invalid_token): A1 NO [AUTHENTICATIONFAILED] no\n",
         {"A1 AUTHENTICATE XOAUTH2 " + tokenLogin + "\r\n", "\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server(c.Script);
        std::vector<std::string> argv{POSTWATCH_IMAPSTAT, "--timeout", "10"};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        argv.insert(argv.end(), {server.HostPort(), "u"});
        // The secret is passed on standard input in every case, so the empty-password case sends
        // just a line end. The login then encodes NUL, u, NUL with nothing behind it.
        const auto r = testsupport::RunProcess(argv, {"IMAPSTAT_PASSWORD"}, c.Password + "\n");
        EXPECT_EQ(r.ExitCode, c.Exit);
        EXPECT_EQ(r.Out, c.Out);
        EXPECT_EQ(r.Err, c.Err);
        EXPECT_EQ(server.Transcript(), c.Sent);
    }
}

// --oauth2 with an empty token tries nothing at all: no connection, not even the one the tool
// starts before it loads its check, and no fall-back to a password login.
TEST(Imapstat, OAuth2WithoutATokenTriesNothing) {
    // Nothing accepts on this listener; it is there so that TookConnection can tell afterwards
    // whether the tool tried to connect.
    std::uint16_t port = 0;
    const int listener = testsupport::ListenOn(AF_INET, 4, port);
    const auto r = testsupport::RunProcess(
        {POSTWATCH_IMAPSTAT, "--oauth2", "127.0.0.1:" + std::to_string(port), "u"},
        {"IMAPSTAT_PASSWORD"}, "\n");
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "Access token is not specified\n");
    EXPECT_FALSE(testsupport::TookConnection(listener));
    ::close(listener);
}

TEST(Imapstat, UsageAndHostileServers) {
    // Each argument list breaks one rule: two kinds of security at once, no user, one argument too
    // many, a timeout of zero, an option without its value, an unknown option. Exit code 2 sets
    // these apart from a check that failed, which gives 1.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--tls", "--starttls", "h", "u"},
          {"h"},
          {"h", "u", "x"},
          {"--timeout", "0", "h", "u"},
          {"--folder"},
          {"--pop", "h", "u"}}) {
        std::vector<std::string> argv{POSTWATCH_IMAPSTAT};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = testsupport::RunProcess(argv, {"IMAPSTAT_PASSWORD=x"});
        EXPECT_EQ(r.ExitCode, 2) << testing::PrintToString(args);
        EXPECT_NE(r.Err.find("usage: imapstat"), std::string::npos);
    }
    struct Case {
        std::vector<std::string> Options;
        testsupport::ScriptedServer::Options Feed;
        std::vector<std::string> Script;
        std::string Err;
    };
    // In the two cases with a limit the server falls silent after the offending bytes while the
    // timeout is 60 seconds. The expected message therefore proves that the client stopped at the
    // limit and did not wait for the rest. Only the last case is meant to time out.
    const Case cases[] = {
        {{"--starttls"},
         {},
         {"* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] ready"},
         "The server logged in without STARTTLS (PREAUTH greeting): the session was never "
         "protected\n"},
        {{"--timeout", "60"},
         {.WaitMs = 5000},
         {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi", "+ ", "<raw>* 1 FETCH (BODY[] {5000000}\r\n",
          "<silent>"},
         "The server announced a literal of 5000000 bytes; the limit is 262144 bytes\n"},
        {{"--timeout", "60"},
         {.WaitMs = 5000},
         {"<raw>* OK " + std::string(10000, 'z'), "<silent>"},
         "The server sent a line longer than 8192 bytes\n"},
        {{"--timeout", "1"}, {}, {"* OK hi", "<silent>"}, "Operation timed out\n"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.Script, c.Feed);
        std::vector<std::string> argv{POSTWATCH_IMAPSTAT};
        argv.insert(argv.end(), c.Options.begin(), c.Options.end());
        argv.insert(argv.end(), {server.HostPort(), "u"});
        const auto r = testsupport::RunProcess(argv, {"IMAPSTAT_PASSWORD"}, "pw-Secret\n");
        EXPECT_EQ(r.ExitCode, 1) << c.Err;
        EXPECT_EQ(r.Out, "");
        EXPECT_EQ(r.Err, c.Err);
        // Looks for the LOGIN command only, since the case with the large literal does get as far
        // as AUTHENTICATE PLAIN before the server misbehaves.
        for (const auto& line : server.Transcript())
            EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
    }
}
