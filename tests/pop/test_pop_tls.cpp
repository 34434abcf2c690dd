// POP3 over TLS: the STLS step, the port rule, the refusals that must never reach USER, and whole
// checks against a private Dovecot that requires TLS, through the client and popstat.

#include "pop/mspop.h"

#include "support/dovecot.h"
#include "support/process.h"
#include "support/qtapp.h"
#include "support/scriptedserver.h"
#include "support/testca.h"
#include "support/tlsserver.h"
#include "support/tlssuite.h"
#include "support/tooltrust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

using namespace ms;
using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using testsupport::TestCA;
using testsupport::TlsScriptedServer;
using testsupport::TlsSuite;

namespace {

using Lines = std::vector<std::string>;

// Carries the name mail.example alone, so a server using it fails the name check whether it is
// reached as localhost or as 127.0.0.1. It is issued in SetUpTestSuite; the case table only takes
// its address.
TestCA::Leaf NameOnly;

struct Outcome {
    // Empty unless Login succeeded and the count was read, so a test can tell "no answer" from a
    // count of 0.
    std::optional<std::int32_t> Count;
    std::int64_t Size = 0;
    std::string Error;
    // These lines have no CRLF and show the password as "PASS ****", unlike the server's
    // transcript, which holds the bytes received, such as "PASS p\r\n".
    Lines Sent;           // what the client traced as sent
    std::string Protocol; // the TLS version after Login, empty without TLS
};

// The checker's sequence with the security given.
Outcome Check(const std::string& host, bool blocking, TmsSecurity security,
              const std::string& user = "u", const std::string& password = "p",
              std::int32_t timeOut = 10, bool readAhead = false) {
    Outcome o;
    TmsPOPClient client;
    client.SetBlocking(blocking);
    client.SetReadAhead(readAhead);
    client.SetTimeOut(timeOut);
    // Set before the host, the order that DefaultPortFollowsTheSecurity checks: a port in the host
    // text then stands, even 110 together with SslTls.
    client.SetSecurity(security);
    client.SetHost(host);
    client.SetUserName(user);
    client.SetPassword(password);
    // The callback holds a reference to o. The client is declared after o and therefore destroyed
    // before it, so the reference stays valid for every call.
    client.OnTrace = [&o](QObject*, bool outgoing, const std::string& line) {
        if (outgoing)
            o.Sent.push_back(line);
    };
    try {
        client.Login();
        o.Protocol = client.TLSProtocol();
        // Count and Size are assigned before Logout, so a failed log-out would leave them set
        // beside the Error.
        o.Count = client.MessageCount();
        o.Size = client.MailboxSize();
        client.Logout();
    } catch (const Exception& e) {
        o.Error = e.Message();
    }
    return o;
}

// Matches at the start of a line only: rfind with position 0 finds a prefix or nothing. USER
// counts as well as PASS, since the user name must not leave in the clear either.
bool SentCredentials(const Lines& lines) {
    for (const auto& l : lines)
        if (l.rfind("USER", 0) == 0 || l.rfind("PASS", 0) == 0)
            return true;
    return false;
}

class PopTlsTest : public TlsSuite {
protected:
    static void SetUpTestSuite() {
        // This function hides the one in TlsSuite, so the base has to be called by name, and
        // first, because CA is used on the next line.
        TlsSuite::SetUpTestSuite();
        NameOnly = CA->Issue("mail.example", {"mail.example"}, {});
    }
};

// The commands as they arrive at the server: with CRLF, and with the password unmasked.
const Lines FullCheck{"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"};

} // namespace

TEST_P(PopTlsTest, CompleteChecksInsideTls) {
    {
        // With SslTls the handshake comes before anything else, and the greeting is sent inside
        // TLS without waiting for a command.
        TlsScriptedServer server({"<tls>", "<now>+OK ready", "+OK", "+OK", "+OK 2 99", "+OK bye"},
                                 {Local.CertFile, Local.KeyFile});
        const Outcome o = Check(server.HostPort(), GetParam(), TmsSecurity::SslTls);
        EXPECT_EQ(o.Error, "");
        EXPECT_EQ(o.Count, 2);
        EXPECT_EQ(o.Size, 99);
        EXPECT_EQ(server.Transcript(), FullCheck);
        EXPECT_TRUE(server.ClientClosedTls());
    }
    {
        // With StartTls the greeting and the STLS reply are in plain text. No second greeting
        // follows the handshake: the next +OK already answers USER.
        TlsScriptedServer server({"+OK ready", "+OK Begin TLS negotiation now.", "<tls>", "+OK",
                                  "+OK", "+OK 3 1234", "+OK bye"},
                                 {Local.CertFile, Local.KeyFile});
        const Outcome o = Check(server.HostPort(), GetParam(), TmsSecurity::StartTls);
        EXPECT_EQ(o.Error, "");
        EXPECT_EQ(o.Count, 3);
        EXPECT_EQ(o.Size, 1234);
        // STLS comes once, ahead of the usual four commands.
        Lines expected{"STLS\r\n"};
        expected.insert(expected.end(), FullCheck.begin(), FullCheck.end());
        EXPECT_EQ(server.Transcript(), expected);
        EXPECT_TRUE(server.HandshakeDone());
        EXPECT_EQ(o.Sent, (Lines{"STLS", "USER u", "PASS ****", "STAT", "QUIT"}));
    }
}

// Once StartTls is chosen, a refusal, a closed connection or silence each end the check with an
// error. Going on in plain text would show as a USER line after STLS in the trace and the
// transcript.
TEST_P(PopTlsTest, StlsRefusedOrUnansweredNeverFallsBack) {
    struct Case {
        Lines Script;
        std::string Error;
    };
    const Case cases[] = {
        {{"+OK ready", "-ERR TLS not available"},
         "The server did not accept STLS: -ERR TLS not available"},
        {{"+OK ready", "<close>"}, "The server did not accept STLS: no reply"},
        {{"+OK ready", "<silent>"}, "Operation timed out"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.Script);
        // The time-out of 1 s instead of the default 10 keeps the <silent> case short.
        const Outcome o = Check(server.HostPort(), GetParam(), TmsSecurity::StartTls, "u", "p", 1);
        EXPECT_EQ(o.Error, c.Error);
        EXPECT_FALSE(o.Count);
        EXPECT_EQ(o.Sent, Lines{"STLS"});
        EXPECT_EQ(server.Transcript(), Lines{"STLS\r\n"}) << c.Error;
    }
}

TEST_P(PopTlsTest, FailedUpgradesNeverSendTheCredentials) {
    struct Case {
        Lines Script;
        // Points to a certificate that the suite's setup fills in; its files are read only when
        // the server for the row is made.
        const TestCA::Leaf* Leaf;
        TmsSecurity Security;
        // The name or address the client dials, and so the one the certificate is checked against.
        // NameOnly gives "hostname mismatch" for localhost and "IP address mismatch" for
        // 127.0.0.1.
        std::string Host;
        // Only the beginning of the message is compared, because the text after "TLS handshake
        // failed: " is not fixed by this test.
        std::string ErrorStart;
    };
    const Case cases[] = {
        {{"+OK ready", "+OK go", "<tls>"},
         &Untrusted,
         TmsSecurity::StartTls,
         "127.0.0.1",
         "Certificate verification failed: unable to get local issuer certificate"},
        {{"<tls>", "<now>+OK ready"},
         &Untrusted,
         TmsSecurity::SslTls,
         "localhost",
         "Certificate verification failed: unable to get local issuer certificate"},
        {{"+OK ready", "+OK go", "<tls>"},
         &NameOnly,
         TmsSecurity::StartTls,
         "localhost",
         "Certificate verification failed: hostname mismatch"},
        {{"<tls>", "<now>+OK ready"},
         &NameOnly,
         TmsSecurity::SslTls,
         "127.0.0.1",
         "Certificate verification failed: IP address mismatch"},
        {{"+OK ready", "+OK go", "<hello-close>"},
         &Local,
         TmsSecurity::StartTls,
         "127.0.0.1",
         "TLS handshake failed: "},
        {{"<hello-close>"}, &Local, TmsSecurity::SslTls, "127.0.0.1", "TLS handshake failed: "},
        // Plain text slipped in behind the STLS reply is never read as if TLS had vouched for it:
        // it lands in the handshake, which fails.
        {{"+OK ready", "<raw>+OK go\r\n+OK injected\r\n", "<silent>"},
         &Local,
         TmsSecurity::StartTls,
         "127.0.0.1",
         "TLS handshake failed: "},
        // Followed by a real handshake: read ahead along with the reply, the injected line would
        // be taken for the answer to USER; refused before TLS starts.
        {{"+OK ready", "<raw>+OK go\r\n+OK injected\r\n", "<tls>", "+OK user", "+OK pass"},
         &Local,
         TmsSecurity::StartTls,
         "127.0.0.1",
         "TLS handshake failed: "},
    };
    // Each row runs with and without read-ahead, since read-ahead decides whether text sent right
    // behind the STLS reply is already in the client's hands when TLS starts.
    for (const Case& c : cases)
        for (bool readAhead : {false, true}) {
            TlsScriptedServer server(c.Script, {c.Leaf->CertFile, c.Leaf->KeyFile, 10000});
            const Outcome o =
                Check(server.HostPort(c.Host), GetParam(), c.Security, "u", "p", 10, readAhead);
            EXPECT_EQ(o.Error.rfind(c.ErrorStart, 0), 0u) << o.Error;
            EXPECT_FALSE(o.Count);
            EXPECT_FALSE(SentCredentials(o.Sent)) << testing::PrintToString(o.Sent);
            const Lines& got = server.Transcript();
            // This holds for the certificate rows as well: the client breaks off during the
            // handshake and not after completing it.
            EXPECT_FALSE(server.HandshakeDone());
            // Checks what the server received in addition to the client's own trace, and looks
            // anywhere in a line, not just at its start.
            for (const auto& line : got)
                EXPECT_TRUE(line.find("USER") == std::string::npos &&
                            line.find("PASS") == std::string::npos)
                    << testing::PrintToString(line);
            // The security is tested first because the SslTls rows have only one or two script
            // items, so Script[2] exists just for the StartTls rows. Rows with <raw> are left out;
            // for them only the absence of USER and PASS is checked.
            if (c.Security == TmsSecurity::StartTls && c.Script[2] != "<silent>" &&
                c.Script[1].rfind("<raw>", 0) != 0) {
                EXPECT_EQ(got, Lines{"STLS\r\n"}) << c.ErrorStart;
            }
            // Shows that the client did begin a handshake, so the error does not come from an
            // earlier failure.
            if (c.Script.back() == "<hello-close>") {
                EXPECT_TRUE(server.HelloSeen());
            }
        }
}

// Without a usable port in the host text, the default is 995 for SslTls and 110 for None and
// StartTls, which starts on the plain port. A number in the text wins over the default, while text
// such as "abc" falls back to it.
TEST(PopTlsPorts, DefaultPortFollowsTheSecurity) {
    struct Case {
        TmsSecurity Security;
        std::string Host;
        std::int16_t Port;
    };
    const Case cases[] = {
        {TmsSecurity::None, "mail.example", 110},
        {TmsSecurity::SslTls, "mail.example", 995},
        {TmsSecurity::StartTls, "mail.example", 110},
        {TmsSecurity::SslTls, "mail.example:1995", 1995},
        {TmsSecurity::SslTls, "mail.example:110", 110},
        {TmsSecurity::SslTls, "mail.example:abc", 995},
        {TmsSecurity::StartTls, "mail.example:1110", 1110},
    };
    for (const Case& c : cases) {
        TmsPOPClient client;
        client.SetSecurity(c.Security);
        client.SetHost(c.Host);
        EXPECT_EQ(client.Port(), c.Port) << c.Host;
        // The port part is cut from the host in each case, even when it is not a number, as in
        // "mail.example:abc".
        EXPECT_EQ(client.Host().str(), "mail.example");
        EXPECT_EQ(client.Security(), c.Security);
    }
    // A fresh client follows a later choice too; a port that is not the default stays.
    TmsPOPClient fresh;
    fresh.SetSecurity(TmsSecurity::SslTls);
    EXPECT_EQ(fresh.Port(), 995);
    // Going back restores 110, because 995 was merely the default of the previous choice.
    fresh.SetSecurity(TmsSecurity::None);
    EXPECT_EQ(fresh.Port(), 110);
    // 2000 is not the default of the security in force, so it counts as chosen and survives the
    // next SetSecurity.
    fresh.SetPort(2000);
    fresh.SetSecurity(TmsSecurity::SslTls);
    EXPECT_EQ(fresh.Port(), 2000);
}

INSTANTIATE_TEST_SUITE_P(Modes, PopTlsTest, testing::Values(true, false), testsupport::ModeName);

// ---------------------------------------------------------------------------------------------
// Against Dovecot with TLS required.

namespace {

// Issues the server's certificate. Tests trust it by naming its file in SSL_CERT_FILE.
std::unique_ptr<TestCA> DovecotCA;
std::unique_ptr<TestCA> StrangerCA; // trusted by nobody here
std::unique_ptr<DovecotServer> TlsServer;
// The sum of what AddMessage returned for the mailbox "three". The unnamed namespace keeps it
// apart from the variable of the same name in test_pop_dovecot.cpp.
std::int64_t ThreeSize = 0;

// The body grows with n: 5, 25 and 45 lines for messages 0, 1 and 2, so that the sizes differ.
std::string Message(int n) {
    std::string m =
        "From: a@example.org\nTo: b@example.org\nSubject: tls " + std::to_string(n) + "\n\n";
    for (int i = 0; i < 5 + 20 * n; ++i)
        m += "line " + std::to_string(i) + "\n";
    return m;
}

// One server and two certificate authorities serve the whole suite, while the trust store is set
// anew for each test. The parameter is true for blocking mode.
class DovecotTlsTest : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        testsupport::EnsureApp();
        DovecotCA = std::make_unique<TestCA>();
        StrangerCA = std::make_unique<TestCA>("Stranger CA");
        // The certificate has to be issued before the server is created, as its files are handed
        // to the constructor.
        const TestCA::Leaf leaf = DovecotCA->IssueLocal();
        TlsServer = std::make_unique<DovecotServer>(
            std::vector<std::pair<std::string, std::string>>{{"empty", "pw-empty"},
                                                             {"three", "pw three"}},
            DovecotServer::TlsFiles{leaf.CertFile, leaf.KeyFile});
        for (int i = 0; i < 3; ++i)
            ThreeSize += TlsServer->AddMessage("three", Message(i));
    }
    static void TearDownTestSuite() {
        // The server goes first, as it was started with files issued by DovecotCA.
        TlsServer.reset();
        DovecotCA.reset();
        StrangerCA.reset();
    }
    // SSL_CERT_FILE is OpenSSL's variable for the default trust store. It is set before each test
    // and not once for the suite, because RefusalsAgainstTheRealServer replaces it.
    void SetUp() override {
        ASSERT_TRUE(TlsServer) << "Dovecot did not start";
        ::setenv("SSL_CERT_FILE", DovecotCA->CertFile().c_str(), 1);
    }
    // The variable belongs to the whole process, so it is removed to keep it from tests that run
    // later.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

// May be called only while the suite is set up, since StrangerCA is empty before and after.
std::string OtherCAFile() {
    return StrangerCA->CertFile();
}

// Runs popstat as a process of its own with an explicit trust store, so each call can choose which
// authority the tool trusts, whatever this process has set.
testsupport::ProcessResult Popstat(std::vector<std::string> args, const std::string& password,
                                   const std::string& trustStore) {
    args.insert(args.begin(), POSTWATCH_POPSTAT);
    return testsupport::RunProcess(args,
                                   {"POPSTAT_PASSWORD=" + password, "SSL_CERT_FILE=" + trustStore});
}

} // namespace

TEST_P(DovecotTlsTest, ImplicitTlsAndStartTlsWithZeroAndThreeMessages) {
    for (const TmsSecurity security : {TmsSecurity::SslTls, TmsSecurity::StartTls}) {
        // The two kinds of security use different ports of the same server: one speaks TLS from
        // the first byte, the other starts in plain text and is upgraded by STLS.
        const std::string host =
            security == TmsSecurity::SslTls ? TlsServer->TlsHostPort() : TlsServer->HostPort();
        const Outcome empty = Check(host, GetParam(), security, "empty", "pw-empty");
        EXPECT_EQ(empty.Error, "");
        EXPECT_EQ(empty.Count, 0);
        EXPECT_EQ(empty.Size, 0);
        const Outcome three = Check(host, GetParam(), security, "three", "pw three");
        EXPECT_EQ(three.Error, "");
        EXPECT_EQ(three.Count, 3);
        EXPECT_EQ(three.Size, ThreeSize);
        // The prefix with its dot accepts TLSv1.2 and TLSv1.3, for instance, but neither an empty
        // string, which would mean no TLS, nor plain "TLSv1".
        EXPECT_EQ(three.Protocol.rfind("TLSv1.", 0), 0u) << three.Protocol;
    }
    // The same names through "localhost", which the certificate carries as a DNS name.
    const Outcome named = Check("localhost:" + std::to_string(TlsServer->TlsPort()), GetParam(),
                                TmsSecurity::SslTls, "three", "pw three");
    EXPECT_EQ(named.Error, "");
    EXPECT_EQ(named.Count, 3);
}

TEST_P(DovecotTlsTest, RefusalsAgainstTheRealServer) {
    // Another CA in the trust store: the check ends before USER.
    ::setenv("SSL_CERT_FILE", OtherCAFile().c_str(), 1);
    // Nothing is restored at the end of the loop: TearDown removes the variable and the next SetUp
    // sets it again.
    for (const TmsSecurity security : {TmsSecurity::SslTls, TmsSecurity::StartTls}) {
        const std::string host =
            security == TmsSecurity::SslTls ? TlsServer->TlsHostPort() : TlsServer->HostPort();
        const Outcome o = Check(host, GetParam(), security, "three", "pw three");
        EXPECT_EQ(o.Error,
                  "Certificate verification failed: unable to get local issuer certificate");
        // The trace need not be empty, as the StartTls round sends STLS before the certificate is
        // seen; only USER and PASS are ruled out.
        EXPECT_FALSE(SentCredentials(o.Sent)) << testing::PrintToString(o.Sent);
    }
}

TEST_P(DovecotTlsTest, PopstatWithTlsAndStartTls) {
    std::vector<std::string> mode;
    if (!GetParam())
        mode.push_back("--non-blocking");
    // Puts the mode option in front of a copy of the arguments; blocking mode adds none.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), mode.begin(), mode.end());
        return args;
    };
    const auto tls = Popstat(with({"--tls", TlsServer->TlsHostPort(), "three"}), "pw three",
                             DovecotCA->CertFile());
    EXPECT_EQ(tls.ExitCode, 0) << tls.Err;
    EXPECT_EQ(tls.Out, "3 " + std::to_string(ThreeSize) + "\n");
    EXPECT_EQ(tls.Err, "");

    const auto starttls = Popstat(with({"-v", "--starttls", TlsServer->HostPort(), "empty"}),
                                  "pw-empty", DovecotCA->CertFile());
    EXPECT_EQ(starttls.ExitCode, 0) << starttls.Err;
    EXPECT_EQ(starttls.Out, "0 0\n");
    // The trace must show the server accepting STLS, which proves that the upgrade took place and
    // the result did not come over plain text.
    EXPECT_NE(starttls.Err.find("C: STLS\nS: +OK"), std::string::npos) << starttls.Err;
    EXPECT_EQ(starttls.Err.find("pw-empty"), std::string::npos);

    const auto untrusted =
        Popstat(with({"--tls", TlsServer->TlsHostPort(), "three"}), "pw three", OtherCAFile());
    EXPECT_EQ(untrusted.ExitCode, 1);
    // A refused certificate leaves standard output empty, so a script reading it cannot mistake
    // the failure for a count.
    EXPECT_EQ(untrusted.Out, "");
    EXPECT_EQ(untrusted.Err,
              "Certificate verification failed: unable to get local issuer certificate\n");
}

TEST(PopstatTls, OptionsExcludeEachOther) {
    const auto r =
        testsupport::RunProcess({POSTWATCH_POPSTAT, "--tls", "--starttls", "h", "u"}, {}, "pw\n");
    // Exit code 2 is the one for wrong usage: the pair is turned down as an argument error and not
    // as a failed check, which gives 1.
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Err.find("usage: popstat"), std::string::npos);
}

TEST(PopstatTls, TrustedCertificateAndCAFile) {
    // Passes the tool, the name of its password variable, the server's script and the output
    // expected of a successful run: the STAT reply "+OK 3 1234" must be printed as "3 1234".
    testsupport::CheckToolTrustOptions(
        POSTWATCH_POPSTAT, "POPSTAT_PASSWORD",
        {"<tls>", "<now>+OK ready", "+OK", "+OK", "+OK 3 1234", "+OK bye"}, "3 1234\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, DovecotTlsTest, testing::Values(true, false),
                         testsupport::ModeName);
