// Whole checks against a private Dovecot IMAP server, plain, with STARTTLS and with implicit TLS:
// the counts before and after deliveries and after a message is marked seen; IDLE seeing a
// delivery; and imapstat against Dovecot and against scripted servers.

#include "imapcheck.h"

#include "support/dovecot.h"
#include "support/process.h"
#include "support/qtapp.h"
#include "support/scriptedserver.h"
#include "support/testca.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace ms;
using namespace imaptest;
using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using testsupport::TestCA;

namespace {

std::unique_ptr<TestCA> DovecotCA;
std::unique_ptr<DovecotServer> Server;

const std::string Message = "From: a@example.org\nTo: b@example.org\nSubject: hi\n\nHello.\n";

class DovecotIMAPTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::EnsureApp();
        DovecotCA = std::make_unique<TestCA>();
        const TestCA::Leaf leaf = DovecotCA->IssueLocal();
        const DovecotServer::TlsFiles tls{leaf.CertFile, leaf.KeyFile};
        Server = std::make_unique<DovecotServer>(
            std::vector<std::pair<std::string, std::string>>{
                {"box", "pw box"}, {"idler", "pw-idler"}, {"other", "pw-other"}},
            &tls, DovecotServer::TProtocol::IMAP);
    }
    static void TearDownTestSuite() {
        Server.reset();
        DovecotCA.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(Server) << "Dovecot did not start";
        ::setenv("SSL_CERT_FILE", DovecotCA->CertFile().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

struct Way {
    TmsSecurity Security;
    bool Blocking;
};

// Every way to reach the server gives Unseen and Messages.
void ExpectCounts(const std::string& user, const std::string& password, std::int32_t unseen,
                  std::int32_t messages) {
    const Way ways[] = {{TmsSecurity::None, true},      {TmsSecurity::StartTls, true},
                        {TmsSecurity::SslTls, true},    {TmsSecurity::None, false},
                        {TmsSecurity::StartTls, false}, {TmsSecurity::SslTls, false}};
    for (const Way& w : ways) {
        const std::string host =
            w.Security == TmsSecurity::SslTls ? Server->TlsHostPort() : Server->HostPort();
        const Outcome o = Check(host, w.Blocking, w.Security, user, password);
        const std::string label = "security " + std::to_string(static_cast<int>(w.Security)) +
                                  (w.Blocking ? " blocking" : " non-blocking");
        EXPECT_EQ(o.Error, "") << label;
        EXPECT_EQ(o.Unseen, unseen) << label;
        EXPECT_EQ(o.Messages, messages) << label;
        EXPECT_EQ(o.UIDNext, static_cast<std::uint32_t>(messages) + 1) << label;
        EXPECT_NE(o.UIDValidity, 0u) << label;
        EXPECT_EQ(o.Protocol.empty(), w.Security == TmsSecurity::None) << label << o.Protocol;
        EXPECT_FALSE(ShowsSecret(o.Sent, user, password)) << label;
    }
}

testsupport::ProcessResult Imapstat(std::vector<std::string> args, const std::string& password,
                                    const std::string& input = "") {
    args.insert(args.begin(), POSTWATCH_IMAPSTAT);
    std::vector<std::string> env{"SSL_CERT_FILE=" + DovecotCA->CertFile()};
    env.push_back(password.empty() ? "IMAPSTAT_PASSWORD" : "IMAPSTAT_PASSWORD=" + password);
    return testsupport::RunProcess(args, env, input);
}

} // namespace

TEST_F(DovecotIMAPTest, CountsBeforeAndAfterDeliveryAndAfterMarkingSeen) {
    ExpectCounts("box", "pw box", 0, 0);
    Server->AddMessage("box", Message);
    Server->AddMessage("box", Message);
    ExpectCounts("box", "pw box", 2, 2);
    Server->MarkSeen("box");
    ExpectCounts("box", "pw box", 1, 2);
    // A folder that does not exist is the server's refusal, word for word.
    const Outcome missing = Check(Server->HostPort(), true, TmsSecurity::None, "box", "pw box", 10,
                                  [](TmsIMAPClient& c) { c.SetFolder("Nope"); });
    EXPECT_EQ(missing.ErrorClass, "EmsServerError");
    EXPECT_EQ(missing.Error.rfind("A2 NO Mailbox doesn't exist: Nope", 0), 0u) << missing.Error;
    const Outcome wrong = Check(Server->HostPort(), true, TmsSecurity::None, "box", "wrong");
    EXPECT_EQ(wrong.Error, "A1 NO [AUTHENTICATIONFAILED] Authentication failed.");
}

TEST_F(DovecotIMAPTest, IdleSeesADeliveryAndAFlagChangeWithinTwoSeconds) {
    for (const bool blocking : {true, false}) {
        TmsIMAPClient client;
        client.SetBlocking(blocking);
        client.SetTimeOut(10);
        client.SetSecurity(TmsSecurity::StartTls);
        client.SetHost(Server->HostPort());
        client.SetUserName("idler");
        client.SetPassword("pw-idler");
        client.Login();
        const std::int32_t before = client.MessageCount();
        ASSERT_TRUE(client.CanIdle());
        client.StartIdle();
        EXPECT_FALSE(client.WaitIdle(300).Any());

        Server->AddMessage("idler", Message);
        const TmsIMAPIdleEvents delivered = client.WaitIdle(2000);
        EXPECT_TRUE(delivered.Exists) << blocking;
        EXPECT_EQ(delivered.ExistsCount, before + 1);

        Server->MarkSeen("idler");
        const TmsIMAPIdleEvents seen = client.WaitIdle(2000);
        EXPECT_TRUE(seen.Flags) << blocking;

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
    const auto plain = Imapstat({Server->HostPort(), "other"}, "pw-other");
    EXPECT_EQ(plain.ExitCode, 0) << plain.Err;
    EXPECT_EQ(plain.Out, "2 3\n");
    EXPECT_EQ(plain.Err, "");

    const auto tls = Imapstat({"--tls", Server->TlsHostPort(), "other"}, "", "pw-other\n");
    EXPECT_EQ(tls.ExitCode, 0) << tls.Err;
    EXPECT_EQ(tls.Out, "2 3\n");

    const auto verbose =
        Imapstat({"-v", "--timeout", "5", "--starttls", Server->HostPort(), "other"}, "pw-other");
    EXPECT_EQ(verbose.ExitCode, 0) << verbose.Err;
    EXPECT_EQ(verbose.Out, "2 3\n");
    EXPECT_NE(verbose.Err.find("C: A1 STARTTLS\nS: A1 OK"), std::string::npos) << verbose.Err;
    EXPECT_NE(verbose.Err.find("C: A3 AUTHENTICATE PLAIN ****\n"), std::string::npos);
    EXPECT_EQ(verbose.Err.find("pw-other"), std::string::npos);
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

TEST(Imapstat, UsageAndHostileServers) {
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
        for (const auto& line : server.Transcript())
            EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
    }
}
