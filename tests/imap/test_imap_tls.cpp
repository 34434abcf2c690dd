// IMAP over TLS: implicit TLS, the STARTTLS step with capabilities asked again inside TLS, and
// the failures that must never reach the login: plain text injected behind the STARTTLS reply,
// an untrusted certificate, a handshake the server breaks off.

#include "imapcheck.h"

#include "support/testca.h"
#include "support/tlsserver.h"
#include "support/tlssuite.h"
#include "support/tooltrust.h"

#include <gtest/gtest.h>

using namespace ms;
using namespace imaptest;
using testsupport::TestCA;
using testsupport::TlsScriptedServer;
using testsupport::TlsSuite;

namespace {

// The command as it must arrive at the server, without its tag, because the tag depends on how
// many commands came before.
const std::string Status = "STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n";

class IMAPTlsTest : public TlsSuite {};

// Looks for the login commands instead of the password, which would not be recognizable in its
// encoded form.
bool SentCredentials(const Lines& lines) {
    for (const auto& l : lines)
        if (l.find("LOGIN") != std::string::npos || l.find("AUTHENTICATE") != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST_P(IMAPTlsTest, CompleteChecksInsideTls) {
    {
        // The handshake comes before the greeting. As the greeting already lists the capabilities,
        // the client does not ask for them and the login is A1.
        TlsScriptedServer server(
            {"<tls>", "<now>* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready", "A1 OK",
             "<raw>* STATUS INBOX (MESSAGES 3 UNSEEN 1)\r\nA2 OK\r\n", "<raw>* BYE\r\nA3 OK\r\n"},
            {Local.CertFile, Local.KeyFile});
        const Outcome o = Check(server.HostPort(), GetParam(), TmsSecurity::SslTls);
        EXPECT_EQ(o.Error, "");
        EXPECT_EQ(o.Unseen, 1);
        EXPECT_EQ(o.Messages, 3);
        // Any TLS 1.x version will do, since the negotiated one depends on the TLS library.
        EXPECT_EQ(o.Protocol.rfind("TLSv1.", 0), 0u) << o.Protocol;
        // With SASL-IR offered, the credentials travel on the AUTHENTICATE line itself, which
        // saves a round trip.
        EXPECT_EQ(server.Transcript(), (Lines{"A1 AUTHENTICATE PLAIN AHUAcHctU2VjcmV0\r\n",
                                              "A2 " + Status, "A3 LOGOUT\r\n"}));
        EXPECT_TRUE(server.ClientClosedTls());
    }
    {
        // The capabilities before TLS (with LOGINDISABLED) are dropped and asked again.
        TlsScriptedServer server(
            {"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready", "A1 OK Begin TLS now",
             "<tls>", "<raw>* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nA2 OK\r\n", "+ ", "A3 OK",
             "<raw>* STATUS INBOX (MESSAGES 8 UNSEEN 0)\r\nA4 OK\r\n", "<raw>* BYE\r\nA5 OK\r\n"},
            {Local.CertFile, Local.KeyFile});
        const Outcome o = Check(server.HostPort(), GetParam(), TmsSecurity::StartTls);
        EXPECT_EQ(o.Error, "");
        EXPECT_EQ(o.Unseen, 0);
        EXPECT_EQ(o.Messages, 8);
        EXPECT_TRUE(server.HandshakeDone());
        // No SASL-IR is offered inside TLS, so the credentials wait for the server's "+ " and go
        // on a line without a tag. The LOGINDISABLED of the first greeting would have stopped the
        // login had it been kept.
        EXPECT_EQ(server.Transcript(),
                  (Lines{"A1 STARTTLS\r\n", "A2 CAPABILITY\r\n", "A3 AUTHENTICATE PLAIN\r\n",
                         "AHUAcHctU2VjcmV0\r\n", "A4 " + Status, "A5 LOGOUT\r\n"}));
        // The client's own record masks the credentials, while the server's transcript above holds
        // the bytes really sent.
        EXPECT_FALSE(ShowsSecret(o.Sent, "u", "pw-Secret"));
    }
}

TEST_P(IMAPTlsTest, FailedUpgradesNeverSendTheCredentials) {
    struct Case {
        Lines Script;
        const TestCA::Leaf* Leaf;
        TmsSecurity Security;
        std::string ErrorStart;
    };
    const Case cases[] = {
        // Plain text slipped in behind the STARTTLS reply lands in the handshake, which fails;
        // it is never read as if TLS had vouched for it.
        {{"* OK hi", "<raw>A1 OK go\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n", "<silent>"},
         &Local,
         TmsSecurity::StartTls,
         "TLS handshake failed: "},
        {{"* OK hi", "<raw>A1 OK go\r\nA2 OK injected\r\n", "<silent>"},
         &Local,
         TmsSecurity::StartTls,
         "TLS handshake failed: "},
        // Read along with the reply and followed by a real handshake, the injected answer to
        // the next command would be taken from what was read ahead: refused before TLS starts.
        {{"* OK hi", "<raw>A1 OK go\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nA2 OK\r\n", "<tls>",
          "<raw>* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nA2 OK\r\n", "+ ", "A3 OK"},
         &Local,
         TmsSecurity::StartTls,
         "TLS handshake failed: "},
        {{"* OK hi", "A1 OK go", "<tls>"},
         &Untrusted,
         TmsSecurity::StartTls,
         "Certificate verification failed: unable to get local issuer certificate"},
        {{"<tls>", "<now>* OK hi"},
         &Untrusted,
         TmsSecurity::SslTls,
         "Certificate verification failed: unable to get local issuer certificate"},
        {{"* OK hi", "A1 OK go", "<hello-close>"},
         &Local,
         TmsSecurity::StartTls,
         "TLS handshake failed: "},
    };
    // Both with the client's read-ahead (its default) and without it.
    for (const Case& c : cases)
        for (bool readAhead : {true, false}) {
            TlsScriptedServer server(c.Script, {c.Leaf->CertFile, c.Leaf->KeyFile, 10000});
            const Outcome o =
                Check(server.HostPort(), GetParam(), c.Security, "u", "pw-Secret", 10,
                      [readAhead](TmsIMAPClient& client) { client.SetReadAhead(readAhead); });
            EXPECT_EQ(o.Error.rfind(c.ErrorStart, 0), 0u) << o.Error;
            EXPECT_EQ(o.ErrorClass, "EmsTlsError") << o.Error;
            EXPECT_FALSE(o.Unseen);
            EXPECT_FALSE(SentCredentials(o.Sent)) << testing::PrintToString(o.Sent);
            EXPECT_FALSE(server.HandshakeDone());
            for (const auto& line : server.Transcript())
                EXPECT_TRUE(line.find("LOGIN") == std::string::npos &&
                            line.find("AUTHENTICATE") == std::string::npos)
                    << testing::PrintToString(line);
        }
}

INSTANTIATE_TEST_SUITE_P(Modes, IMAPTlsTest, testing::Values(true, false), testsupport::ModeName);

TEST(ImapstatTls, TrustedCertificateAndCAFile) {
    testsupport::CheckToolTrustOptions(
        POSTWATCH_IMAPSTAT, "IMAPSTAT_PASSWORD",
        {"<tls>", "<now>* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready", "A1 OK",
         "<raw>* STATUS INBOX (MESSAGES 3 UNSEEN 1)\r\nA2 OK\r\n", "<raw>* BYE\r\nA3 OK\r\n"},
        "1 3\n");
}
