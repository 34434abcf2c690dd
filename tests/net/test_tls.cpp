// TLS in the client socket: implicit TLS and an upgrade of an open connection, in both modes,
// against a loopback TLS server with certificates from a test CA made here.

#include "net/mssocket.h"

#include "support/testca.h"
#include "support/tlsserver.h"
#include "support/tlssuite.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

using namespace ms;
using testsupport::TestCA;
using testsupport::TlsScriptedServer;
using testsupport::TlsSuite;

namespace {

using Lines = std::vector<std::string>;

// These stay empty until SetUpTestSuite issues them. The case tables below hold pointers to them,
// so their paths may only be read once the suite has been set up.
TestCA::Leaf NameOnly;       // DNS mail.example only
TestCA::Leaf AddressOnly;    // IP 127.0.0.1 only
TestCA::Leaf CommonNameOnly; // CN localhost, no alternative names at all
TestCA::Leaf V6;             // DNS localhost, IP ::1

// The values fill Options by position, so a member added ahead of these three would shift them. A
// test that needs another setting changes the returned copy, as the IPv6 test does with Family.
TlsScriptedServer::Options With(const TestCA::Leaf& leaf) {
    return {leaf.CertFile, leaf.KeyFile, 10000};
}

class TlsSocketTest : public TlsSuite {
protected:
    // A static function hides the one of the base class instead of overriding it, so the base
    // set-up has to be called by name. It comes first because the lines after it use CA.
    static void SetUpTestSuite() {
        TlsSuite::SetUpTestSuite();
        NameOnly = CA->Issue("mail.example", {"mail.example"}, {});
        AddressOnly = CA->Issue("127.0.0.1", {}, {"127.0.0.1"});
        CommonNameOnly = CA->Issue("localhost", {}, {});
        V6 = CA->Issue("localhost", {"localhost"}, {"::1"});
    }

    // Returns a configured socket that is not yet connected, so a test can still add a deadline, a
    // CA file or a trusted fingerprint before Connect. The blocking mode comes from the test
    // parameter, which is how each TEST_P here runs in both modes. The host text includes the
    // port.
    std::unique_ptr<TmsClientSocket> Client(const std::string& host, TmsSecurity security,
                                            std::int32_t timeOut = 10) {
        auto c = std::make_unique<TmsClientSocket>();
        c->SetBlocking(GetParam());
        c->SetTimeOut(timeOut);
        c->SetHost(host);
        c->SetSecurity(security);
        return c;
    }
};

// Runs F and returns the message of the ms::Exception it raised ("" when none).
template <typename F> std::string ErrorOf(F f) {
    // Other exception types are not caught and fail the test. An ms::Exception with an empty
    // message would look like success here.
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

} // namespace

TEST_P(TlsSocketTest, ImplicitTlsCarriesTheLinesWhateverTheRecords) {
    // The same lines as one record per line, one record per byte, and two lines in one record:
    // the byte-wise line reader must neither lose nor join what a record holds beyond its line.
    const std::vector<Lines> scripts{
        {"<tls>", "<now>+OK hello", "+OK one", "+OK two"},
        {"<tls>", "<now><bytewise>+OK hello", "<bytewise>+OK one", "<bytewise>+OK two"},
        {"<tls>", "<now><raw>+OK hello\r\n+OK one\r\n", "<skip>", "+OK two"},
    };
    // In the third script "+OK one" arrives in the greeting's record, before "A" is sent. The
    // second ReadLine must therefore be served from what the first one left over, and "<skip>"
    // lets the server take "A" without a further answer.
    for (const Lines& script : scripts) {
        TlsScriptedServer server(script, With(Local));
        auto client = Client(server.HostPort(), TmsSecurity::SslTls);
        std::string greeting, one, two;
        client->Connect();
        EXPECT_TRUE(client->TLSActive());
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. It leaves the minor version to what the two sides negotiate.
        EXPECT_EQ(client->TLSProtocol().rfind("TLSv1.", 0), 0u) << client->TLSProtocol();
        client->ReadLine(greeting);
        client->SendLine("A");
        client->ReadLine(one);
        client->SendLine("B");
        client->ReadLine(two);
        client->Disconnect();
        EXPECT_FALSE(client->TLSActive());
        EXPECT_EQ(greeting, "+OK hello");
        EXPECT_EQ(one, "+OK one");
        EXPECT_EQ(two, "+OK two");
        // The transcript keeps the line ends, so it also shows that SendLine adds them. script[1]
        // is the first step in which the scripts differ and so identifies the failing one.
        EXPECT_EQ(server.Transcript(), (Lines{"A\r\n", "B\r\n"})) << script[1];
        EXPECT_TRUE(server.ClientClosedTls()) << "Disconnect sends close_notify";
    }
}

TEST_P(TlsSocketTest, UpgradeOfAPlainConnection) {
    // The steps before "<tls>" run in plain text on the same connection. "+OK inside" can only be
    // read if the handshake in between succeeded.
    TlsScriptedServer server({"+OK plain", "+OK go ahead", "<tls>", "+OK inside"}, With(Local));
    auto client = Client(server.HostPort(), TmsSecurity::None);
    std::string line;
    client->Connect();
    EXPECT_FALSE(client->TLSActive());
    client->ReadLine(line);
    EXPECT_EQ(line, "+OK plain");
    client->SendLine("STLS");
    client->ReadLine(line);
    EXPECT_EQ(line, "+OK go ahead");
    // The reply to STLS has to be read as plain text first, because the server begins its
    // handshake right after that line. The argument is the name the certificate must prove, and
    // Local proves "localhost".
    client->StartTLS("localhost");
    EXPECT_TRUE(client->TLSActive());
    client->SendLine("SECRET");
    client->ReadLine(line);
    EXPECT_EQ(line, "+OK inside");
    client->Disconnect();
    EXPECT_TRUE(server.HandshakeDone());
    // Both lines stand in one transcript, the first sent in plain text and the second through TLS,
    // so the upgrade kept the connection.
    EXPECT_EQ(server.Transcript(), (Lines{"STLS\r\n", "SECRET\r\n"}));
}

TEST_P(TlsSocketTest, CertificatesThatDoNotProveTheServer) {
    // One certificate, the host the client dials, and the error that must follow. An empty error
    // means that the certificate is accepted.
    struct Case {
        const TestCA::Leaf* Leaf;
        std::string Host;
        std::string Error;
    };
    const Case cases[] = {
        {&Untrusted, "127.0.0.1",
         "Certificate verification failed: unable to get local issuer "
         "certificate"},
        {&NameOnly, "127.0.0.1", "Certificate verification failed: IP address mismatch"},
        {&AddressOnly, "localhost", "Certificate verification failed: hostname mismatch"},
        // The common name never stands in for a missing alternative name.
        {&CommonNameOnly, "localhost", "Certificate verification failed: hostname mismatch"},
        {&Local, "127.0.0.1", ""},
        {&Local, "localhost", ""},
    };
    for (const Case& c : cases) {
        TlsScriptedServer server({"<tls>", "<now>+OK hello"}, With(*c.Leaf));
        auto client = Client(server.HostPort(c.Host), TmsSecurity::SslTls);
        // The steps go on past Connect so that an accepted server has a NOOP in its transcript.
        // With a refused certificate the exception skips SendLine, and the transcript stays empty.
        const std::string error = ErrorOf([&] {
            client->Connect();
            std::string line;
            client->ReadLine(line);
            client->SendLine("NOOP");
            client->Disconnect();
        });
        EXPECT_EQ(error, c.Error) << c.Leaf->CertFile << " as " << c.Host;
        if (!c.Error.empty()) {
            EXPECT_FALSE(client->TLSActive());
            client.reset(); // closes the connection
            // The client judges the certificate before it sends its last handshake message, so a
            // refusal leaves the handshake unfinished on the server's side too.
            EXPECT_FALSE(server.HandshakeDone());
            EXPECT_EQ(server.Transcript(), Lines{});
        } else {
            EXPECT_EQ(server.Transcript(), Lines{"NOOP\r\n"});
            // A name goes out as SNI, an address never.
            EXPECT_EQ(server.ServerName(), c.Host == "localhost" ? "localhost" : "");
        }
    }
}

TEST_P(TlsSocketTest, IPv6AddressesAreVerifiedAsAddressesWithoutSni) {
    // The two refused certificates lack ::1. Their error speaks of an address and not of a host
    // name, which shows that the text between the brackets was recognised as an address.
    const struct {
        const TestCA::Leaf* Leaf;
        std::string Host; // the port follows
        std::string Error;
    } cases[] = {
        {&V6, "[::1]:", ""},
        {&Local, "[::1]:", "Certificate verification failed: IP address mismatch"},
        {&NameOnly, "[::1]:", "Certificate verification failed: IP address mismatch"},
    };
    for (const auto& c : cases) {
        auto options = With(*c.Leaf);
        // The server has to listen on IPv6 for [::1] to reach it. The change touches this case's
        // copy of the options alone.
        options.Family = AF_INET6;
        TlsScriptedServer server({"<tls>", "<now>+OK hello"}, options);
        // The brackets keep the colons of the address apart from the one before the port: with
        // port 2110 the host text is "[::1]:2110".
        auto client = Client(c.Host + std::to_string(server.Port()), TmsSecurity::SslTls);
        const std::string error = ErrorOf([&] {
            client->Connect();
            std::string line;
            client->ReadLine(line);
            EXPECT_EQ(line, "+OK hello");
            client->Disconnect();
        });
        EXPECT_EQ(error, c.Error) << c.Leaf->CertFile << " as " << c.Host;
        client.reset();
        // This holds for the refused cases too, since the server name would travel in the client's
        // first message, before any certificate is seen.
        EXPECT_EQ(server.ServerName(), "");
    }
}

TEST_P(TlsSocketTest, ServerClosingDuringTheHandshake) {
    TlsScriptedServer server({"<hello-close>"}, With(Local));
    auto client = Client(server.HostPort(), TmsSecurity::SslTls);
    const std::string error = ErrorOf([&] { client->Connect(); });
    // Only the start of the message is fixed. The reason behind it may vary, so the next check
    // merely asks that there is one.
    EXPECT_EQ(error.rfind("TLS handshake failed: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("TLS handshake failed: ").size());
    // Shows that the client had begun its handshake, so the error does not come from a failed
    // connection attempt.
    EXPECT_TRUE(server.HelloSeen());
    EXPECT_FALSE(client->TLSActive());
}

TEST_P(TlsSocketTest, SilentServerTimesOutTheHandshake) {
    TlsScriptedServer server({"<silent>"}, With(Local));
    // The connection itself succeeds and the wait happens inside the handshake. The time-out of 1
    // replaces Client's default of 10.
    auto client = Client(server.HostPort(), TmsSecurity::SslTls, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { client->Connect(); }), "Operation timed out");
    // Five seconds leave room for a slow machine and still lie below the default time-out, so the
    // test would notice if the value 1 were ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_P(TlsSocketTest, TheDeadlineEndsTheHandshake) {
    TlsScriptedServer server({"<silent>"}, With(Local));
    // A time-out of 30 lies far beyond the five seconds allowed below, so only the deadline can
    // end the handshake in time.
    auto client = Client(server.HostPort(), TmsSecurity::SslTls, 30);
    // The deadline is a point in time and not a duration. Set before Connect, it covers connecting
    // and the handshake together.
    client->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { client->Connect(); }), "Operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_P(TlsSocketTest, EndsOfTheSession) {
    {
        // close_notify before a line: an empty line, as a plain close gives.
        TlsScriptedServer server({"<tls>", "<close>"}, With(Local));
        auto client = Client(server.HostPort(), TmsSecurity::SslTls);
        // Starts with a text so that the empty result must have been written by ReadLine.
        std::string line = "x";
        client->Connect();
        client->ReadLine(line);
        EXPECT_EQ(line, "");
        // An empty line alone could also have been sent by the server. PeerClosed tells the two
        // apart.
        EXPECT_TRUE(client->PeerClosed());
    }
    {
        // The connection cut without close_notify in the middle of a line: the part that came
        // may have been cut by an attacker, so it is refused.
        TlsScriptedServer server({"<tls>", "<now><raw>+OK 12", "<drop>"}, With(Local));
        auto client = Client(server.HostPort(), TmsSecurity::SslTls);
        std::string line;
        client->Connect();
        EXPECT_EQ(ErrorOf([&] { client->ReadLine(line); }),
                  "TLS connection failed: unexpected eof while reading");
    }
    {
        // A reset reads as the socket error, so callers that tolerate it still can.
        TlsScriptedServer server({"<tls>", "<now>+OK", "<skip>", "<reset>"}, With(Local));
        auto client = Client(server.HostPort(), TmsSecurity::SslTls);
        std::string line;
        client->Connect();
        client->ReadLine(line);
        // The server's "<skip>" waits for this line before it resets the connection. Without that
        // order the reset could overtake the greeting and make the first ReadLine fail.
        client->SendLine("QUIT");
        EXPECT_EQ(ErrorOf([&] { client->ReadLine(line); }), "[10054] Connection reset by peer");
    }
}

TEST_P(TlsSocketTest, WritingToAClosedSessionRaisesNoSignal) {
    TlsScriptedServer server({"<tls>", "<now>+OK", "<drop>"}, With(Local));
    auto client = Client(server.HostPort(), TmsSecurity::SslTls);
    std::string line;
    client->Connect();
    client->ReadLine(line);
    server.Transcript(); // the server has gone
    std::string error;
    // The first write after the peer has gone can still succeed, because the system only takes the
    // bytes into its buffer. The peer's answer makes a later write fail, so up to 50 attempts are
    // made, 20 ms apart, which is about one second.
    for (int i = 0; i < 50 && error.empty(); ++i) {
        error = ErrorOf([&] { client->SendLine("NOOP"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // By default, writing to a broken connection raises SIGPIPE, which ends the process, so
    // reaching this line is part of the proof. A broken pipe and a reset both map to 10054, so the
    // text does not depend on which of them the write met.
    EXPECT_EQ(error, "[10054] Connection reset by peer");
}

// What a handshake ended with: the error's message ("" when none), the certificate the error
// carried, and the one the socket noted.
struct TrustOutcome {
    std::string Error;
    // Set only when an EmsCertificateError was caught, so it stays empty for an accepted
    // certificate.
    std::optional<TmsCertificateInfo> Carried;
    std::optional<TmsCertificateInfo> Noted;
    // The lines the server received, empty when the client refused it.
    Lines Transcript;
};

TEST_P(TlsSocketTest, ATrustedCertificateIsAcceptedAndNoOtherOne) {
    // A server's own certificate, naming neither address nor name the client uses.
    const TestCA::Leaf own = CA->SelfSigned("Bridge", {"bridge.invalid"}, {});
    const std::string ownPrint = TestCA::Fingerprint(own.CertFile);
    const std::string localPrint = TestCA::Fingerprint(Local.CertFile);
    // Builds a second spelling of the same fingerprint. Index 7 is the first digit after
    // "sha256:", and a colon goes before each pair but the first: "sha256:ab12" would become
    // "SHA256:AB:12". The trusted value must match in this form as well.
    std::string upperColons = "SHA256:";
    for (std::size_t i = 7; i < ownPrint.size(); i += 2)
        upperColons += (i > 7 ? ":" : "") + ownPrint.substr(i, 2);
    for (char& c : upperColons)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string notTrusted = "Certificate verification failed: not the trusted certificate";
    const struct {
        const TestCA::Leaf* Leaf;
        std::string Host;
        std::string Trusted;
        std::string Error;
    } cases[] = {
        {&own, "127.0.0.1", "", "Certificate verification failed: self-signed certificate"},
        // The pinned certificate alone proves the server: its names are not looked at.
        {&own, "127.0.0.1", ownPrint, ""},
        {&own, "localhost", upperColons, ""},
        // Another certificate is refused, even one the trusted authority vouches for.
        {&own, "127.0.0.1", localPrint,
         notTrusted + " (trusted " + localPrint + ", offered " + ownPrint + ")"},
        {&Local, "127.0.0.1", ownPrint,
         notTrusted + " (trusted " + ownPrint + ", offered " + localPrint + ")"},
        {&Local, "127.0.0.1", "", ""},
    };
    for (const auto& c : cases) {
        TlsScriptedServer server({"<tls>", "<now>+OK hello"}, With(*c.Leaf));
        auto client = Client(server.HostPort(c.Host), TmsSecurity::SslTls);
        client->SetTrustedCertificate(c.Trusted);
        TrustOutcome out;
        try {
            client->Connect();
            std::string line;
            client->ReadLine(line);
            client->SendLine("NOOP");
            client->Disconnect();
        } catch (const EmsCertificateError& e) {
            // The handler for the more specific class has to stand first, or the one for Exception
            // would take its errors and the certificate would be lost.
            out.Error = e.Message();
            out.Carried = e.Certificate;
        } catch (const Exception& e) {
            // The added words keep an error of another class from matching the expected text, even
            // if its message is the right one.
            out.Error = "not a certificate error: " + e.Message();
        }
        // Has to be read before the client is destroyed. In the accepted cases Disconnect has
        // already run, so the socket must keep the certificate beyond the connection.
        out.Noted = client->PeerCertificate();
        client.reset();
        out.Transcript = server.Transcript();
        const std::string what = c.Leaf->CertFile + " as " + c.Host + " trusting " + c.Trusted;
        EXPECT_EQ(out.Error, c.Error) << what;
        // Stops the test here when nothing was noted, since the next check dereferences the value.
        ASSERT_TRUE(out.Noted) << what;
        EXPECT_EQ(out.Noted->Fingerprint, TestCA::Fingerprint(c.Leaf->CertFile)) << what;
        EXPECT_EQ(out.Transcript, c.Error.empty() ? Lines{"NOOP\r\n"} : Lines{}) << what;
        if (!c.Error.empty()) {
            EXPECT_EQ(out.Carried, out.Noted) << what;
        }
    }
}

TEST_P(TlsSocketTest, TheOfferedCertificateIsDescribed) {
    // The name holds a character outside ASCII, encoded in UTF-8. Subject and Issuer must give
    // back the same bytes, not an escaped form.
    const TestCA::Leaf own = CA->SelfSigned("Bridge \xc3\xa9", {"bridge.invalid"}, {});
    TlsScriptedServer server({"<tls>", "<now>+OK hello"}, With(own));
    auto client = Client(server.HostPort(), TmsSecurity::StartTls);
    // With StartTls, Connect leaves the connection without TLS. It stands outside the try block,
    // so the certificate error has to come from StartTLS.
    client->Connect();
    std::optional<TmsCertificateInfo> carried;
    try {
        client->StartTLS("127.0.0.1");
    } catch (const EmsCertificateError& e) {
        carried = e.Certificate;
    }
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->Subject, "CN=Bridge \xc3\xa9");
    EXPECT_EQ(carried->Issuer, "CN=Bridge \xc3\xa9");
    EXPECT_EQ(carried->Fingerprint, TestCA::Fingerprint(own.CertFile));
    // Valid from an hour ago for a day.
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)");
    EXPECT_TRUE(std::regex_match(carried->NotBefore, stamp)) << carried->NotBefore;
    EXPECT_TRUE(std::regex_match(carried->NotAfter, stamp)) << carried->NotAfter;
    // The stamps run from year to second with fixed widths, so comparing them as text gives their
    // order in time.
    EXPECT_LT(carried->NotBefore, carried->NotAfter);
    EXPECT_EQ(client->PeerCertificate(), carried);

    // One issued by an authority names it as the issuer.
    TlsScriptedServer other({"<tls>", "<now>+OK hello"}, With(Untrusted));
    auto second = Client(other.HostPort(), TmsSecurity::SslTls);
    EXPECT_EQ(ErrorOf([&] { second->Connect(); }),
              "Certificate verification failed: unable to get local issuer certificate");
    ASSERT_TRUE(second->PeerCertificate());
    EXPECT_EQ(second->PeerCertificate()->Subject, "CN=127.0.0.1");
    EXPECT_EQ(second->PeerCertificate()->Issuer, "CN=Somebody Else's CA");
}

TEST_P(TlsSocketTest, ACAFileTakesThePlaceOfTheTrustStore) {
    // Issued by the authority whose file the client loads, so the chain is in order and the name
    // is the only reason left for refusing it.
    const TestCA::Leaf otherName = OtherCA->Issue("mail.example", {"mail.example"}, {});
    const struct {
        const TestCA::Leaf* Leaf;
        std::string CAFile;
        std::string Trusted;
        std::string Error;
    } cases[] = {
        {&Untrusted, OtherCA->CertFile(), "", ""},
        // The names are still checked.
        {&otherName, OtherCA->CertFile(), "",
         "Certificate verification failed: IP address mismatch"},
        // The store of the environment is not asked.
        {&Local, OtherCA->CertFile(), "",
         "Certificate verification failed: unable to get local issuer certificate"},
        {&Local, CA->Dir() + "/missing.pem", "",
         "Cannot load the certificate authorities of " + CA->Dir() + "/missing.pem: "},
        {&Local, "", "sha256:12",
         "Invalid trusted certificate (not sha256: and 64 hexadecimal "
         "digits): sha256:12"},
    };
    for (const auto& c : cases) {
        TlsScriptedServer server({"<tls>", "<now>+OK hello"}, With(*c.Leaf));
        auto client = Client(server.HostPort(), TmsSecurity::SslTls);
        // Neither setter checks its value. A missing file or a malformed fingerprint is stored as
        // given and reported by Connect, which is why these calls can stand outside ErrorOf.
        client->SetCAFile(c.CAFile);
        client->SetTrustedCertificate(c.Trusted);
        EXPECT_EQ(client->CAFile(), c.CAFile);
        std::string error = ErrorOf([&] {
            client->Connect();
            std::string line;
            client->ReadLine(line);
            EXPECT_EQ(line, "+OK hello");
            client->Disconnect();
        });
        // OpenSSL's reason for a file it cannot read varies; the start is ours.
        if (c.Error.back() == ' ')
            error = error.substr(0, c.Error.size());
        EXPECT_EQ(error, c.Error) << c.Leaf->CertFile << " with " << c.CAFile;
    }
}

// Needs no connection, so it is a plain TEST and runs once instead of once per mode.
TEST(TlsFingerprint, OneFormOfEachFingerprint) {
    const std::string digits(64, 'a');
    std::string pairs;
    // Gives 32 pairs with 31 colons between them, 95 characters that stand for the same 64 digits.
    for (int i = 0; i < 32; ++i)
        pairs += (i ? ":" : "") + std::string("AA");
    // Prefix and digits may be in either case, and the result is lower case without colons. The
    // refused texts are near misses: no prefix or another one, 63 or 65 digits, a "g", a space, a
    // colon at the end, or a first group of one digit.
    const struct {
        std::string Text;
        std::optional<std::string> Normal;
    } cases[] = {
        {"sha256:" + digits, "sha256:" + digits},
        {"SHA256:" + std::string(64, 'A'), "sha256:" + digits},
        {"sha256:" + pairs, "sha256:" + digits},
        {digits, std::nullopt},
        {"sha1:" + digits, std::nullopt},
        {"sha256:" + digits.substr(1), std::nullopt},
        {"sha256:" + digits + "a", std::nullopt},
        {"sha256:" + digits.substr(1) + "g", std::nullopt},
        {"sha256:" + pairs.substr(1), std::nullopt},
        {"sha256:" + pairs + ":", std::nullopt},
        {"sha256: " + digits, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeFingerprint(c.Text), c.Normal) << c.Text;
}

// The values reach SetBlocking through Client, so a new TEST_P of this fixture runs in both modes
// without further work.
INSTANTIATE_TEST_SUITE_P(Modes, TlsSocketTest, testing::Values(true, false), testsupport::ModeName);
