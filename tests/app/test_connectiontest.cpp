// Trying settings before they are stored: the runner against scripted servers and a private
// Dovecot with and without TLS, the order Detect tries, and the Options dialog's buttons and its
// warning about a password in clear.

#include "ui/ConnectionTest.h"
#include "ui/MailboxDialogs.h"
#include "ui/OptionsDialog.h"

#include "store/ServerCheckRegistry.h"

#include "appfixture.h"

#include "support/dovecot.h"
#include "support/scriptedserver.h"
#include "support/testca.h"
#include "support/tlsserver.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <cstdlib>

using apptest::EnsureApplication;
using apptest::WaitUntil;
using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using testsupport::TestCA;
using TResult = TConnectionOutcome::TResult;

namespace {

// Everything one run reported.
struct TRecorded {
    std::vector<std::string> Lines;
    // A list and not a single value, so a run that reported its end twice would show up as two
    // entries.
    std::vector<TConnectionOutcome> Outcomes;
    // Ends each line with a line break, so a test can search for a complete line such as "C: PASS
    // ****" and not just for a part of one.
    std::string Conversation() const {
        std::string all;
        for (const std::string& line : Lines)
            all += line + "\n";
        return all;
    }
};

// Has to be called before the run begins, or its first lines could be missed. The runner is also
// the context of both connections, so they end with it. Into is held by reference and has to stay
// in place while events are handled.
void Record(TConnectionTest& Runner, TRecorded& Into) {
    QObject::connect(&Runner, &TConnectionTest::LineAdded, &Runner,
                     [&Into](const QString& Line) { Into.Lines.push_back(Line.toStdString()); });
    QObject::connect(&Runner, &TConnectionTest::Finished, &Runner,
                     [&Into](const TConnectionOutcome& O) { Into.Outcomes.push_back(O); });
}

// Waits for the reported outcome, not for the end of the worker thread, which TearDown looks
// after. The 20 seconds leave room for several attempts in a row; false means that nothing was
// reported in that time.
bool WaitFinished(const TRecorded& R) {
    return WaitUntil([&R] { return !R.Outcomes.empty(); }, std::chrono::milliseconds(20000));
}

// Shutdown belongs to the class and not to one runner, so TearDown can also wait for workers whose
// runner was destroyed in the test. A worker still busy after 5 seconds fails the test that
// started it.
class ConnectionTestTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureApplication(); }
    void TearDown() override {
        EXPECT_TRUE(TConnectionTest::Shutdown(std::chrono::milliseconds(5000)));
    }
};

} // namespace

TEST(ConnectionTestRules, HostsPortsAndTheOrderOfDetect) {
    // HostOf drops a port and the brackets of an IPv6 address but keeps blanks and capitals, while
    // IsLoopbackHost looks past these. The colons of a bare "::1" are not taken for a port. Any
    // address that begins with 127 is loopback, as is a name that ends in ".localhost";
    // "localhost" at the front of a longer name is not.
    struct HostCase {
        const char* Server;
        const char* Host;
        bool Loopback;
    } hosts[] = {
        {"pop.example.org", "pop.example.org", false},
        {"pop.example.org:995", "pop.example.org", false},
        {"127.0.0.1:2110", "127.0.0.1", true},
        {"127.200.3.4", "127.200.3.4", true},
        {"128.0.0.1", "128.0.0.1", false},
        {" LocalHost ", " LocalHost ", true},
        {"mail.localhost:110", "mail.localhost", true},
        {"localhost.example.org", "localhost.example.org", false},
        {"[::1]:110", "::1", true},
        {"::1", "::1", true},
        {"[2001:db8::1]:995", "2001:db8::1", false},
        {"10.0.0.1", "10.0.0.1", false},
        {"", "", false},
    };
    for (const HostCase& c : hosts) {
        SCOPED_TRACE(c.Server);
        EXPECT_EQ(HostOf(c.Server), c.Host);
        EXPECT_EQ(IsLoopbackHost(c.Server), c.Loopback);
    }

    // TLS from the first byte first, then STARTTLS; never None.
    const std::vector<TDetectAttempt> order = DetectionOrder({993, 143});
    // The two numbers given are the port for TLS from the first byte and the port for STARTTLS,
    // and each is tried in its own way only.
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], (TDetectAttempt{ms::TmsSecurity::SslTls, 993}));
    EXPECT_EQ(order[1], (TDetectAttempt{ms::TmsSecurity::StartTls, 143}));
    // A typed port goes first, with the same rules; a standard one keeps the order.
    using S = ms::TmsSecurity;
    // The typed port 1143 says nothing about how it is secured, so it is tried both ways before
    // the standard pair, four attempts in all. A typed 143 or 993 adds nothing and must not lead
    // to attempts made twice.
    EXPECT_EQ(DetectionOrder({993, 143}, 1143),
              (std::vector<TDetectAttempt>{
                  {S::SslTls, 1143}, {S::StartTls, 1143}, {S::SslTls, 993}, {S::StartTls, 143}}));
    EXPECT_EQ(DetectionOrder({993, 143}, 143), order);
    EXPECT_EQ(DetectionOrder({993, 143}, 993), order);

    // The port goes into the server text only where the security does not imply it.
    const TSecurePorts pop3 = Pop3Ports();
    // Port 995 goes with TLS and 110 with STARTTLS, so those pairs leave the bare host. The same
    // ports the other way round have to be written out, or the stored text would later lead to the
    // other port. An IPv6 host gets brackets, which keep its own colons apart from the one before
    // the port.
    EXPECT_EQ(ServerFor("h", {ms::TmsSecurity::SslTls, 995}, pop3), "h");
    EXPECT_EQ(ServerFor("h", {ms::TmsSecurity::StartTls, 110}, pop3), "h");
    EXPECT_EQ(ServerFor("h", {ms::TmsSecurity::StartTls, 995}, pop3), "h:995");
    EXPECT_EQ(ServerFor("h", {ms::TmsSecurity::SslTls, 110}, pop3), "h:110");
    EXPECT_EQ(ServerFor("::1", {ms::TmsSecurity::SslTls, 2995}, pop3), "[::1]:2995");

    // The override for tests takes two valid ports or nothing.
    for (auto [text, expected] : {std::pair{"2995:2110", TSecurePorts{2995, 2110}},
                                  {"2995", pop3},
                                  {"0:110", pop3},
                                  {"995:65536", pop3},
                                  {"x:y", pop3}}) {
        // A text is taken as a whole or not at all: with "0:110" both default ports are used. The
        // limits are those of a port number, so 0 and 65536 are refused while 2995 and 2110 pass.
        SCOPED_TRACE(text);
        ::setenv("POSTWATCH_DETECT_PORTS", text, 1);
        EXPECT_EQ(DetectPortsFromEnvironment(pop3), expected);
    }
    ::unsetenv("POSTWATCH_DETECT_PORTS");
    EXPECT_EQ(DetectPortsFromEnvironment(pop3), pop3);
}

// Each run gets a server, a runner and a record of its own. The same run is then looked at from
// two sides: the conversation shown to the user, where the password is masked, and the transcript
// of the server, which must have received it unmasked.
TEST_F(ConnectionTestTest, TestReportsTheCountOrTheErrorWithTheConversation) {
    struct Case {
        const char* Name;
        std::vector<std::string> Script;
        TResult Result;
        std::string Text;
    } cases[] = {
        {"right password",
         {"+OK ready", "+OK user", "+OK pass", "+OK 3 420", "+OK bye"},
         TResult::Succeeded,
         "Logged in: 3 messages waiting"},
        {"wrong password, server text escaped",
         {"+OK ready", "+OK user", "-ERR bad\x1b[2J password"},
         TResult::Failed,
         // A refused login also says what to do.
         "Error checking mail: -ERR bad\\x1B[2J password\nCheck the user name and password."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server(c.Script);
        TConnectionTest runner;
        TRecorded got;
        Record(runner, got);
        // Test uses the security it is given, None included. Looking for a secure way is left to
        // Detect.
        runner.Test({server.HostPort(), "user", "s3cret!", ms::TmsSecurity::None});
        // Test returns while its run still goes on, so this holds before any event has been
        // handled. The outcome arrives later through the signals.
        EXPECT_TRUE(runner.Running());
        ASSERT_TRUE(WaitFinished(got));
        EXPECT_FALSE(runner.Running());
        ASSERT_EQ(got.Outcomes.size(), 1u);
        EXPECT_EQ(got.Outcomes[0].Result, c.Result);
        EXPECT_EQ(got.Outcomes[0].Text, c.Text);
        const std::string talk = got.Conversation();
        EXPECT_NE(talk.find("Logging in to 127.0.0.1\n"), std::string::npos) << talk;
        EXPECT_NE(talk.find("C: USER user\n"), std::string::npos) << talk;
        EXPECT_NE(talk.find("C: PASS ****\n"), std::string::npos) << talk;
        // The mask must cover the password wherever it might turn up, so the whole conversation is
        // searched and not just the PASS line. The raw ESC of the second case must be gone from it
        // too.
        EXPECT_EQ(talk.find("s3cret!"), std::string::npos) << talk;
        EXPECT_EQ(talk.find('\x1b'), std::string::npos) << talk;
        // The server did get the real password.
        const auto& sent = server.Transcript();
        EXPECT_NE(std::find(sent.begin(), sent.end(), "PASS s3cret!\r\n"), sent.end());
    }

    // An IMAP mailbox is tested with its own client and says what it counted.
    {
        ScriptedServer server(
            {"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready",
             "A1 OK [CAPABILITY IMAP4rev1] in",
             "<raw>* STATUS INBOX (MESSAGES 5 UNSEEN 2 UIDNEXT 40 UIDVALIDITY 1)\r\nA2 OK done\r\n",
             "<raw>* BYE logging out\r\nA3 OK bye\r\n"});
        TConnectionTest runner;
        TRecorded got;
        Record(runner, got);
        // The four values in braces leave the protocol at its default, which is POP3 as the cases
        // above show, so IMAP is set separately.
        ms::TmsMailbox imap{server.HostPort(), "user", "s3cret!", ms::TmsSecurity::None};
        imap.Protocol = ms::TmsMailProtocol::Imap;
        runner.Test(imap);
        ASSERT_TRUE(WaitFinished(got));
        ASSERT_EQ(got.Outcomes.size(), 1u);
        EXPECT_EQ(got.Outcomes[0].Result, TResult::Succeeded);
        // Of the 5 messages in the STATUS reply the 2 unseen ones are counted, as a check of the
        // same mailbox would count them.
        EXPECT_EQ(got.Outcomes[0].Text, "Logged in: 2 unread messages");
        EXPECT_EQ(got.Conversation().find("s3cret!"), std::string::npos);
    }

    // Missing values are refused before anything connects.
    TConnectionTest runner;
    TRecorded got;
    Record(runner, got);
    // The refusal comes as an ordinary outcome with the wording of a failed check, so whoever
    // listens needs no second way for settings that are incomplete.
    runner.Test({"127.0.0.1:1", "user", "", ms::TmsSecurity::None});
    ASSERT_TRUE(WaitFinished(got));
    EXPECT_EQ(got.Outcomes[0].Text, "Error checking mail: Password is not specified");
}

TEST_F(ConnectionTestTest, CancelEndsASilentServerAtOnceAndTheWorkerFollows) {
    ScriptedServer server({"<silent>"});
    TConnectionTest runner;
    // A long time-out, so that a quick end further down can only come from the cancelling.
    runner.TimeOut = 60;
    TRecorded got;
    Record(runner, got);
    runner.Test({server.HostPort(), "user", "pw", ms::TmsSecurity::None});
    // Connected and waiting for the greeting.
    ASSERT_TRUE(WaitUntil([&got] { return !got.Lines.empty(); }));
    QCoreApplication::processEvents();
    runner.Cancel();
    // Reported from within Cancel, not later.
    ASSERT_EQ(got.Outcomes.size(), 1u);
    // The outcome is there although no event was handled since Cancel. A caller can therefore
    // start something else or close its window right after the call.
    EXPECT_EQ(got.Outcomes[0].Result, TResult::Canceled);
    EXPECT_FALSE(runner.Running());
    // The connection was shut, so the worker ends long before its time-out.
    QElapsedTimer clock;
    clock.start();
    // Shutdown would wait for up to 5 seconds, but the worker has to be gone in less than 3. That
    // is possible only if Cancel wakes it from its wait for the greeting.
    EXPECT_TRUE(TConnectionTest::Shutdown(std::chrono::milliseconds(5000)));
    EXPECT_LT(clock.elapsed(), 3000);
    // Nothing more arrives for the cancelled run.
    const std::size_t lines = got.Lines.size();
    apptest::Settle();
    EXPECT_EQ(got.Lines.size(), lines);
    EXPECT_EQ(got.Outcomes.size(), 1u);

    // A runner destroyed during a run lets its worker go the same way.
    ScriptedServer second({"<silent>"}, {.WaitMs = 3000});
    {
        TConnectionTest gone;
        TRecorded lines;
        Record(gone, lines);
        gone.Test({second.HostPort(), "user", "pw", ms::TmsSecurity::None});
        ASSERT_TRUE(WaitUntil([&lines] { return !lines.Lines.empty(); }));
        // The first line is reported before the greeting is awaited. The pause gives the worker
        // time to get from one to the other, so the runner is destroyed while its worker is
        // blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(TConnectionTest::Shutdown(std::chrono::milliseconds(5000)));
}

namespace {

// Starting Dovecot takes time, so the servers and the authority that signs for them are shared by
// the tests of a suite. A suite that derives from this fixture gets its own set, because the suite
// functions run once for each suite.
std::unique_ptr<TestCA> CA;
std::unique_ptr<DovecotServer> Secure;
std::unique_ptr<DovecotServer> Plain;

class DetectTest : public ConnectionTestTest {
protected:
    // The one user has three messages on the TLS server, which is the 3 in the texts expected
    // further down. The second server has the same user but no certificate, so it can offer
    // neither TLS nor STARTTLS.
    static void SetUpTestSuite() {
        CA = std::make_unique<TestCA>();
        const TestCA::Leaf leaf = CA->IssueLocal();
        const std::vector<std::pair<std::string, std::string>> users{{"three", "pw three"}};
        Secure = std::make_unique<DovecotServer>(
            users, DovecotServer::TlsFiles{leaf.CertFile, leaf.KeyFile});
        for (int i = 0; i < 3; ++i)
            Secure->AddMessage("three", "Subject: " + std::to_string(i) + "\n\nbody\n");
        Plain = std::make_unique<DovecotServer>(users);
    }
    // The servers end before the authority, whose certificate files the TLS server was given.
    static void TearDownTestSuite() {
        Secure.reset();
        Plain.reset();
        CA.reset();
    }
    // A null pointer means that the setup of the suite broke off; the fatal assertion then keeps
    // the test body from using it. SSL_CERT_FILE replaces the list of authorities that OpenSSL
    // trusts by default, so the certificate made for this suite is accepted without touching the
    // system.
    void SetUp() override {
        ConnectionTestTest::SetUp();
        ASSERT_TRUE(Secure && Plain) << "Dovecot did not start";
        ::setenv("SSL_CERT_FILE", CA->CertFile().c_str(), 1);
    }
    void TearDown() override {
        // The base class waits for the workers first. Only then is the variable removed, since
        // changing the environment while another thread may be reading it is not allowed for.
        ConnectionTestTest::TearDown();
        ::unsetenv("SSL_CERT_FILE");
    }

    // Ports are the ones to try, while the POP3 defaults decide which port can be left out of the
    // resulting server text. On a time-out the record comes back without an outcome, so callers
    // check the number of outcomes before they use the first.
    TRecorded Detect(const ms::TmsMailbox& Mailbox, const TSecurePorts& Ports) {
        TConnectionTest runner;
        TRecorded got;
        Record(runner, got);
        runner.Detect(Mailbox, Ports, Pop3Ports());
        EXPECT_TRUE(WaitFinished(got));
        return got;
    }
};

} // namespace

TEST_F(DetectTest, FirstSecureWayWinsAndNoneIsNeverChosen) {
    // The second row gives the plain port for both ways: TLS fails there because the server speaks
    // first and in clear, and STARTTLS then succeeds on the same port. The third row still counts
    // as a success, since Detect answers how to connect, and the refused login is added to its
    // text.
    struct Case {
        const char* Name;
        std::string Password;
        TSecurePorts Ports;
        ms::TmsSecurity Security;
        std::uint16_t Port;
        std::string After;
    } cases[] = {
        {"implicit TLS first",
         "pw three",
         {Secure->TlsPort(), Secure->Port()},
         ms::TmsSecurity::SslTls,
         Secure->TlsPort(),
         "Logged in: 3 messages waiting"},
        {"STARTTLS where the TLS port speaks plain",
         "pw three",
         {Secure->Port(), Secure->Port()},
         ms::TmsSecurity::StartTls,
         Secure->Port(),
         "Logged in: 3 messages waiting"},
        // The way is found even when the login then fails.
        {"wrong password",
         "wrong",
         {Secure->TlsPort(), Secure->Port()},
         ms::TmsSecurity::SslTls,
         Secure->TlsPort(),
         "Error checking mail: -ERR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A typed port where nothing listens is passed over; the typed security plays no part.
        const TRecorded got =
            Detect({"127.0.0.1:9", "three", c.Password, ms::TmsSecurity::None}, c.Ports);
        ASSERT_EQ(got.Outcomes.size(), 1u);
        const TConnectionOutcome& o = got.Outcomes[0];
        EXPECT_EQ(o.Result, TResult::Succeeded) << o.Text;
        EXPECT_EQ(o.Security, std::optional(c.Security));
        // The test servers do not listen on 995 or 110, so the port found has to be part of the
        // server text.
        EXPECT_EQ(o.Server, "127.0.0.1:" + std::to_string(c.Port));
        EXPECT_NE(o.Text.find(SecurityName(c.Security)), std::string::npos) << o.Text;
        EXPECT_NE(o.Text.find(c.After), std::string::npos) << o.Text;
        EXPECT_EQ(got.Conversation().find(c.Password), std::string::npos);
    }

    // A certificate nobody vouches for is no way in.
    TestCA stranger("Stranger CA");
    ::setenv("SSL_CERT_FILE", stranger.CertFile().c_str(), 1);
    // Both ways meet the same certificate, which the authority now trusted did not sign, so both
    // have to fail. The search for PASS shows that the check comes before the login and the
    // password is not sent to a server that could not prove itself.
    const TRecorded refused = Detect({"127.0.0.1", "three", "pw three", ms::TmsSecurity::None},
                                     {Secure->TlsPort(), Secure->Port()});
    ASSERT_EQ(refused.Outcomes.size(), 1u);
    EXPECT_EQ(refused.Outcomes[0].Result, TResult::Failed);
    EXPECT_FALSE(refused.Outcomes[0].Security);
    EXPECT_EQ(refused.Conversation().find("PASS"), std::string::npos) << refused.Conversation();
}

TEST_F(DetectTest, TheTypedPortIsTriedFirst) {
    // STARTTLS on a port of the user's own, with nothing on the standard ones.
    const std::string typed = "127.0.0.1:" + std::to_string(Secure->Port());
    // With 9 given for both standard ports, success can come from the typed port alone. It is the
    // plain one, so the TLS attempt fails first and STARTTLS follows on the same port.
    const TRecorded got = Detect({typed, "three", "pw three", ms::TmsSecurity::None}, {9, 9});
    ASSERT_EQ(got.Outcomes.size(), 1u);
    const TConnectionOutcome& o = got.Outcomes[0];
    EXPECT_EQ(o.Result, TResult::Succeeded) << o.Text << got.Conversation();
    EXPECT_EQ(o.Security, std::optional(ms::TmsSecurity::StartTls));
    // The server text comes back just as it was typed, with the port kept because STARTTLS does
    // not imply it.
    EXPECT_EQ(o.Server, typed);
    EXPECT_NE(o.Text.find("Logged in: 3 messages waiting"), std::string::npos) << o.Text;
    const std::string talk = got.Conversation();
    EXPECT_LT(talk.find("Trying SSL/TLS on port " + std::to_string(Secure->Port())),
              talk.find("Trying STARTTLS on port " + std::to_string(Secure->Port())))
        << talk;
    // Found there: the standard ports are not tried at all.
    std::size_t tries = 0;
    for (std::size_t at = talk.find("Trying "); at != std::string::npos;
         at = talk.find("Trying ", at + 1))
        ++tries;
    // The two attempts are the ones on the typed port. Going on to the standard ones after the
    // success would have made it more.
    EXPECT_EQ(tries, 2u) << talk;
}

TEST_F(DetectTest, PlainOnlyServerFindsNothingAndSendsNoCredentials) {
    // The same port is tried both ways. TLS gets no handshake from it, and STLS is sent but
    // refused. The attempt ends there without falling back to a login in clear, although None was
    // the typed security.
    const TRecorded got = Detect({"127.0.0.1", "three", "pw three", ms::TmsSecurity::None},
                                 {Plain->Port(), Plain->Port()});
    ASSERT_EQ(got.Outcomes.size(), 1u);
    const TConnectionOutcome& o = got.Outcomes[0];
    EXPECT_EQ(o.Result, TResult::Failed);
    EXPECT_FALSE(o.Security);
    EXPECT_EQ(o.Text, "No secure way to connect was found; the connection security is left "
                      "as it was");
    const std::string talk = got.Conversation();
    EXPECT_NE(talk.find("Trying SSL/TLS on port"), std::string::npos) << talk;
    EXPECT_NE(talk.find("Trying STARTTLS on port"), std::string::npos) << talk;
    EXPECT_NE(talk.find("C: STLS"), std::string::npos) << talk;
    EXPECT_EQ(talk.find("C: USER"), std::string::npos) << talk;

    // Blanks count as no server at all. This is found out before any attempt, so the real POP3
    // ports passed here are not contacted.
    const TRecorded empty = Detect({"  ", "three", "pw", ms::TmsSecurity::None}, Pop3Ports());
    ASSERT_EQ(empty.Outcomes.size(), 1u);
    EXPECT_EQ(empty.Outcomes[0].Text, "Error checking mail: Server is not specified");
}

// The mailbox dialog of a further mailbox has the same Test, with the values as they stand.
TEST_F(ConnectionTestTest, TheMailboxDialogTestsItsValues) {
    ScriptedServer server({"+OK ready", "+OK user", "+OK pass", "+OK 2 20", "+OK bye"});
    TMailboxDlg d(false);
    EXPECT_EQ(d.ConnectionTest->TestButton->text(), "&Test");
    EXPECT_EQ(d.ConnectionTest->DetectButton->text(), "D&etect");
    EXPECT_TRUE(d.ConnectionTest->ResultPanel->isHidden());
    d.ServerEdit->setText(QString::fromStdString(server.HostPort()));
    d.UserNameEdit->setText("user");
    d.PasswordEdit->setText("pw");
    d.ConnectionTest->TestButton->click();
    QElapsedTimer clock;
    clock.start();
    // The run has ended when the result is shown and the button has also gone back from its Stop
    // caption. Waiting for only one of them could let the checks below run in between.
    while (d.ConnectionTest->ResultLabel->text().isEmpty() ||
           d.ConnectionTest->TestButton->text() != "&Test") {
        ASSERT_LT(clock.elapsed(), 10000) << "the test did not end";
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(d.ConnectionTest->ResultLabel->text(), "Logged in: 2 messages waiting");
    EXPECT_FALSE(d.ConnectionTest->ResultPanel->isHidden());
    EXPECT_TRUE(d.ConnectionTest->ConversationEdit->toPlainText().contains("C: PASS ****"));

    // IMAP chosen: its own client, and the STATUS of the folder as typed.
    ScriptedServer imap(
        {"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready", "A1 OK [CAPABILITY IMAP4rev1] in",
         "<raw>* STATUS \"Lists/Qt\" (MESSAGES 5 UNSEEN 2 UIDNEXT 40 UIDVALIDITY 1)\r\n"
         "A2 OK done\r\n",
         "<raw>* BYE logging out\r\nA3 OK bye\r\n"});
    // The second entry is IMAP. The protocol is changed in the same dialog after a POP3 run, so
    // the client has to be chosen anew for each test and not once for the dialog.
    d.ProtocolComboBox->setCurrentIndex(1);
    d.ServerEdit->setText(QString::fromStdString(imap.HostPort()));
    d.FolderEdit->setText("Lists/Qt");
    d.ConnectionTest->TestButton->click();
    ASSERT_TRUE(WaitUntil([&d] { return !d.ConnectionTest->Runner->Running(); }));
    EXPECT_EQ(d.ConnectionTest->ResultLabel->text(), "Logged in: 2 unread messages");
    const auto& sent = imap.Transcript();
    // The folder is quoted in the command as typed, hierarchy separator included. The scripted
    // reply would come for any folder, so the transcript has to show which one was asked for.
    EXPECT_NE(std::find(sent.begin(), sent.end(),
                        "A2 STATUS \"Lists/Qt\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n"),
              sent.end());
    d.reject();
}

// A server's own certificate: Test shows it and offers to trust it; trusted, the next Test gets
// in, and another certificate later is refused with both fingerprints and offered in its turn.
TEST_F(ConnectionTestTest, TheDialogsOfferToTrustARefusedCertificate) {
    apptest::PrivateHome home;
    TestCA ca;
    // Two certificates with the same names, as a server might have before and after a renewal, so
    // only their fingerprints tell them apart. The name bridge.invalid is not the host being
    // connected to: the login further down succeeds by the trusted fingerprint alone.
    const TestCA::Leaf own = ca.SelfSigned("Bridge", {"bridge.invalid"}, {});
    const TestCA::Leaf renewed = ca.SelfSigned("Bridge", {"bridge.invalid"}, {});
    const std::string ownPrint = TestCA::Fingerprint(own.CertFile);
    const std::string renewedPrint = TestCA::Fingerprint(renewed.CertFile);
    // Used for each of the TLS servers below, so between those runs only the certificate and the
    // trusted value differ.
    const std::vector<std::string> check{"<tls>", "<now>+OK ready", "+OK",
                                         "+OK",   "+OK 3 1234",     "+OK bye"};
    // Presses Test, waits until the runner is idle and returns the result shown. A run that does
    // not end is reported here, and the text returned is then whatever the label holds.
    const auto test = [](TConnectionTestControls& c) {
        c.TestButton->click();
        EXPECT_TRUE(
            WaitUntil([&c] { return !c.Runner->Running(); }, std::chrono::milliseconds(20000)));
        return c.ResultLabel->text().toStdString();
    };

    TMailboxDlg d(false);
    TConnectionTestControls& c = *d.ConnectionTest;
    // The panel does not exist until a certificate has been refused, so code that uses it has to
    // check the pointer first, as the assertion after the first run does.
    EXPECT_EQ(c.TrustPanel, nullptr);
    // Laid out as it would show, without being drawn; shown only while no events are handled
    // (painting a shown window would start Qt's drawing threads, which the thread sanitizer
    // cannot follow).
    d.setAttribute(Qt::WA_DontShowOnScreen);
    TMailboxSettings box;
    box.Name = "Bridge";
    box.UserName = "u";
    box.Password = "pw";
    box.Security = ms::TmsSecurity::SslTls;
    {
        testsupport::TlsScriptedServer server(check, {own.CertFile, own.KeyFile});
        box.Server = server.HostPort();
        d.SetMailbox(box);
        // A prefix comparison: searching backwards from 0 finds the text only at the start. What
        // follows the line break is left open.
        EXPECT_EQ(test(c).rfind("Error checking mail: Certificate verification failed: "
                                "self-signed certificate\n",
                                0),
                  0u);
    }
    ASSERT_NE(c.TrustPanel, nullptr);
    ASSERT_FALSE(c.TrustPanel->isHidden());
    EXPECT_EQ(c.TrustButton->text(), "Trust this certificate for this mailbo&x");
    EXPECT_FALSE(c.TrustButton->isHidden());
    d.show();
    // Computes the layout at once instead of with the next event. The width then tells whether the
    // long caption of the button fits.
    d.layout()->activate();
    EXPECT_GE(c.TrustButton->width(), c.TrustButton->sizeHint().width());
    d.hide();
    const std::string shown = c.CertificateLabel->text().toStdString();
    // Each line is looked for by itself. The dates depend on the day of the run, so just the first
    // two digits of the year are compared.
    for (const std::string& line :
         {std::string("Subject: CN=Bridge\n"), std::string("Issuer: CN=Bridge\n"),
          std::string("Valid from: 20"), std::string("Valid until: 20"),
          "SHA-256 fingerprint: " + ownPrint})
        EXPECT_NE(shown.find(line), std::string::npos) << line << " in " << shown;
    // Showing the certificate must not change the setting. It becomes part of the mailbox with the
    // click that follows.
    EXPECT_EQ(d.Mailbox().TrustedCertificate, "");
    c.TrustButton->click();
    EXPECT_TRUE(c.TrustPanel->isHidden());
    EXPECT_NE(c.ResultLabel->text().toStdString().find(ownPrint), std::string::npos);
    EXPECT_EQ(d.Mailbox().TrustedCertificate, ownPrint);
    {
        // A new server on another port with the same certificate. The trust goes with the
        // certificate and not with the address, so editing the server text does not lose it.
        testsupport::TlsScriptedServer server(check, {own.CertFile, own.KeyFile});
        d.ServerEdit->setText(QString::fromStdString(server.HostPort()));
        EXPECT_EQ(test(c), "Logged in: 3 messages waiting");
        EXPECT_TRUE(c.TrustPanel->isHidden());
    }
    {
        // The renewed certificate has the right name but another fingerprint, so it is refused
        // although a certificate is trusted. The message gives both values, which lets the user
        // compare them before accepting.
        testsupport::TlsScriptedServer server(check, {renewed.CertFile, renewed.KeyFile});
        d.ServerEdit->setText(QString::fromStdString(server.HostPort()));
        EXPECT_EQ(test(c).rfind("Error checking mail: Certificate verification failed: not the "
                                "trusted certificate (trusted " +
                                    ownPrint + ", offered " + renewedPrint + ")\n",
                                0),
                  0u);
    }
    ASSERT_FALSE(c.TrustPanel->isHidden());
    EXPECT_NE(c.CertificateLabel->text().toStdString().find(renewedPrint), std::string::npos);
    // A failure of another kind offers nothing.
    {
        // Here the server is reached without TLS and the login is refused. The panel still visible
        // from the run before has to go, or it would offer a certificate that has nothing to do
        // with this failure.
        ScriptedServer server({"+OK ready", "+OK", "-ERR no"});
        d.SecurityComboBox->setCurrentIndex(0);
        d.ServerEdit->setText(QString::fromStdString(server.HostPort()));
        EXPECT_EQ(test(c).rfind("Error checking mail: -ERR no", 0), 0u);
        EXPECT_TRUE(c.TrustPanel->isHidden());
    }
    // The renewed certificate was offered but not accepted, so the first fingerprint is still the
    // trusted one.
    EXPECT_EQ(d.Mailbox().TrustedCertificate, ownPrint);
    // The stored mailbox has no trusted certificate, and filling the dialog again has to clear the
    // old value. Otherwise the trust given to one mailbox would pass to the next one shown.
    d.SetMailbox(box);
    EXPECT_EQ(d.Mailbox().TrustedCertificate, "");
    d.reject();

    // Options: the first mailbox's value is filled in and stored only when it changed.
    TServerRegistry registry;
    TOptionsDlg options;
    FillOptionsDialog(options, registry, "/nonexistent/postwatch");
    EXPECT_EQ(options.ConnectionTest->TrustedCertificate, "");
    StoreOptionsDialog(options, registry, "/nonexistent/postwatch");
    // Reading with a default that no fingerprint can equal shows that the key was not written at
    // all, which an empty string would not tell apart from an empty value.
    EXPECT_EQ(registry.IniFile().ReadString("Email", "Trusted Certificate", "<absent>"),
              "<absent>");
    options.ConnectionTest->TrustedCertificate = ownPrint;
    StoreOptionsDialog(options, registry, "/nonexistent/postwatch");
    EXPECT_EQ(registry.TrustedCertificate(), ownPrint);
    // A second dialog filled from the same registry proves the whole way: from the dialog to the
    // stored value and back into the mailbox that Test will use.
    TOptionsDlg again;
    FillOptionsDialog(again, registry, "/nonexistent/postwatch");
    EXPECT_EQ(again.ConnectionTest->Mailbox().TrustedCertificate, ownPrint);
}

// Detect from the mailbox dialog with IMAP chosen tries IMAP's ports with the IMAP client, and the
// folder reaches the real server.
TEST_F(DetectTest, TheMailboxDialogDetectsAnIMAPMailboxAndTestsItsFolder) {
    const TestCA::Leaf leaf = CA->IssueLocal();
    const DovecotServer::TlsFiles tls{leaf.CertFile, leaf.KeyFile};
    DovecotServer imap({{"three", "pw three"}}, &tls, DovecotServer::TProtocol::IMAP);
    imap.AddMessage("three", "Subject: one\n\nbody\n");
    imap.AddMessage("three", "Subject: two\n\nbody\n");
    // One of the two messages is marked as read, so the count of unread messages, 1, differs from
    // the count of all.
    imap.MarkSeen("three");

    TMailboxDlg d(false);
    // The test's ports stand in for 993 and 143; they are taken when the protocol is chosen.
    const std::string ports = std::to_string(imap.TlsPort()) + ":" + std::to_string(imap.Port());
    ::setenv("POSTWATCH_DETECT_PORTS", ports.c_str(), 1);
    d.ProtocolComboBox->setCurrentIndex(1);
    ::unsetenv("POSTWATCH_DETECT_PORTS");
    // The override changes the ports to try and not the defaults. The ports of the test server are
    // thus not the standard ones, and Detect writes the one it found into the server text.
    EXPECT_EQ(d.ConnectionTest->DefaultPorts, ImapPorts());
    d.ServerEdit->setText("127.0.0.1");
    d.UserNameEdit->setText("three");
    d.PasswordEdit->setText("pw three");
    d.ConnectionTest->DetectButton->click();
    const auto idle = [&d] { return !d.ConnectionTest->Runner->Running(); };
    ASSERT_TRUE(WaitUntil(idle, std::chrono::milliseconds(20000)));
    // The box is compared by the value stored with the entry and not by its position in the list.
    EXPECT_EQ(d.SecurityComboBox->currentData().toInt(), static_cast<int>(ms::TmsSecurity::SslTls));
    EXPECT_EQ(d.ServerEdit->text().toStdString(), imap.TlsHostPort());
    const QString found = d.ConnectionTest->ResultLabel->text();
    EXPECT_TRUE(found.endsWith("Logged in: 1 unread message")) << found.toStdString();
    const QString talk = d.ConnectionTest->ConversationEdit->toPlainText();
    EXPECT_FALSE(talk.contains("C: USER")) << talk.toStdString();
    EXPECT_FALSE(talk.contains("pw three"));

    // A folder the server does not have is the server's error, for that folder.
    d.FolderEdit->setText("Missing");
    // Test now uses the server and the security that Detect has just filled in; only the folder
    // has changed.
    d.ConnectionTest->TestButton->click();
    ASSERT_TRUE(WaitUntil(idle, std::chrono::milliseconds(20000)));
    const QString refused = d.ConnectionTest->ResultLabel->text();
    EXPECT_TRUE(refused.startsWith("Error checking mail: ")) << refused.toStdString();
    EXPECT_TRUE(d.ConnectionTest->ConversationEdit->toPlainText().contains("STATUS \"Missing\""))
        << d.ConnectionTest->ConversationEdit->toPlainText().toStdString();
    d.reject();
}

// ---- The Options dialog ----------------------------------------------------------------------

namespace {

class OptionsButtonsTest : public DetectTest {
protected:
    void SetUp() override {
        DetectTest::SetUp();
        SetClearTextPresenter([this](QWidget*, const std::string& Host) {
            Asked.push_back(Host);
            return Answer;
        });
    }
    void TearDown() override {
        apptest::AnswerClearTextWithStore();
        DetectTest::TearDown();
    }

    bool WaitIdle(TOptionsDlg& D) {
        return WaitUntil([&D] { return !D.ConnectionTest->Runner->Running(); },
                         std::chrono::milliseconds(20000));
    }

    apptest::PrivateHome Home;
    std::vector<std::string> Asked;
    TClearTextChoice Answer = TClearTextChoice::Store;
};

} // namespace

TEST_F(OptionsButtonsTest, TestAndDetectUseTheValuesAsTheyStandAndMoveNothing) {
    TOptionsDlg d;
    // The positions are kept for the end of the test. The panel with the result may make the
    // dialog taller, but after three runs the controls must be where they were.
    const QRect ok = d.OKBtn->geometry();
    const QRect server = d.ServerEdit->geometry();
    EXPECT_EQ(d.size(), QSize(618, 350));
    EXPECT_TRUE(d.ConnectionTest->ResultPanel->isHidden());
    EXPECT_EQ(d.ConnectionTest->TestButton->text(), "&Test");
    EXPECT_EQ(d.ConnectionTest->DetectButton->text(), "D&etect");

    // No accelerator of the dialog is taken twice by the new captions.
    std::vector<QChar> keys;
    for (QWidget* w : d.findChildren<QWidget*>()) {
        QString text;
        if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            text = b->text();
        // The accelerator is the character after the first ampersand, in lower case: "D&etect"
        // gives e. An ampersand at the end of the text gives none.
        const qsizetype amp = text.indexOf(QLatin1Char('&'));
        if (amp >= 0 && amp + 1 < text.size())
            keys.push_back(text[amp + 1].toLower());
    }
    // The letters t and e must be found once each, from Test and Detect, and c must not be in use
    // by any label or button. A letter used twice would no longer press a button but just move the
    // focus between the two.
    for (QChar mine : {QChar('t'), QChar('e'), QChar('c')})
        EXPECT_EQ(std::count(keys.begin(), keys.end(), mine), mine == 'c' ? 0 : 1)
            << QString(mine).toStdString();

    d.ServerEdit->setText(QString::fromStdString(Secure->TlsHostPort()));
    d.UserNameEdit->setText("three");
    d.PasswordEdit->setText("pw three");
    // The values kept with the entries are 0 for no security, 1 for TLS from the first byte and 2
    // for STARTTLS. Looking the entry up by value does not depend on the order of the list.
    d.SecurityComboBox->setCurrentIndex(d.SecurityComboBox->findData(1));
    // No events are handled between this click and the wait, so the captions and the panel have to
    // change within the click itself. A second click can then already mean stopping.
    d.ConnectionTest->TestButton->click();
    // Running: the pressed button cancels, the other waits, the panel shows the progress.
    EXPECT_EQ(d.ConnectionTest->TestButton->text(), "Stop &Test");
    EXPECT_FALSE(d.ConnectionTest->DetectButton->isEnabled());
    EXPECT_FALSE(d.ConnectionTest->ResultPanel->isHidden());
    EXPECT_FALSE(d.ConnectionTest->Progress->isHidden());
    EXPECT_GT(d.height(), 350);
    ASSERT_TRUE(WaitIdle(d));
    EXPECT_EQ(d.ConnectionTest->ResultLabel->text(), "Logged in: 3 messages waiting");
    EXPECT_TRUE(d.ConnectionTest->Progress->isHidden());
    EXPECT_EQ(d.ConnectionTest->TestButton->text(), "&Test");
    EXPECT_TRUE(d.ConnectionTest->DetectButton->isEnabled());
    EXPECT_TRUE(d.ConnectionTest->ConversationEdit->toPlainText().contains("C: PASS ****"));
    EXPECT_FALSE(d.ConnectionTest->ConversationEdit->toPlainText().contains("pw three"));

    // Detect fills the security and the server; found nothing, it leaves both as they were.
    d.ConnectionTest->Ports = {Secure->Port(), Secure->Port()};
    // Both ports are the plain one of the TLS server, so TLS fails and STARTTLS is found. That
    // turns the chosen security from 0 into 2 and adds the port to the server text.
    d.ServerEdit->setText("127.0.0.1");
    d.SecurityComboBox->setCurrentIndex(0);
    d.ConnectionTest->DetectButton->click();
    ASSERT_TRUE(WaitIdle(d));
    EXPECT_EQ(d.SecurityComboBox->currentData().toInt(), 2);
    EXPECT_EQ(d.ServerEdit->text().toStdString(), Secure->HostPort());

    // No secure way exists here, neither on the typed port 4 nor on the server without a
    // certificate. The two fields must then keep what the user had entered.
    d.ConnectionTest->Ports = {Plain->Port(), Plain->Port()};
    d.ServerEdit->setText("127.0.0.1:4");
    d.SecurityComboBox->setCurrentIndex(1);
    d.ConnectionTest->DetectButton->click();
    ASSERT_TRUE(WaitIdle(d));
    EXPECT_EQ(d.SecurityComboBox->currentData().toInt(), 1);
    EXPECT_EQ(d.ServerEdit->text(), "127.0.0.1:4");
    EXPECT_TRUE(d.ConnectionTest->ResultLabel->text().startsWith("No secure way"));

    EXPECT_EQ(d.OKBtn->geometry(), ok);
    EXPECT_EQ(d.ServerEdit->geometry(), server);
}

TEST_F(OptionsButtonsTest, ClearTextToAnotherHostIsQuestionedOnce) {
    // Whether the question comes depends on the host and the security: it needs a server that is
    // not loopback and no encryption. The rows that expect no question have Back as the answer, so
    // a question asked by mistake would keep the dialog open and be noticed twice.
    struct Case {
        const char* Name;
        const char* Server;
        int Security;
        TClearTextChoice Answer;
        bool Asked;
        bool Closed; // after the first OK
    } cases[] = {
        {"remote, stored anyway", "pop.example.org:110", 0, TClearTextChoice::Store, true, true},
        {"remote, back to the dialog", "pop.example.org", 0, TClearTextChoice::Back, true, false},
        {"loopback", "127.0.0.1:110", 0, TClearTextChoice::Back, false, true},
        {"localhost", "localhost", 0, TClearTextChoice::Back, false, true},
        {"remote with STARTTLS", "pop.example.org", 2, TClearTextChoice::Back, false, true},
        {"no server", "", 0, TClearTextChoice::Back, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Asked.clear();
        Answer = c.Answer;
        TOptionsDlg d;
        d.ServerEdit->setText(c.Server);
        d.SecurityComboBox->setCurrentIndex(d.SecurityComboBox->findData(c.Security));
        d.show();
        d.OKBtn->click();
        EXPECT_EQ(Asked.size(), c.Asked ? 1u : 0u);
        // The dialog counts as closed when it was accepted and is also hidden. After Back neither
        // the result nor the window may have changed.
        EXPECT_EQ(d.result() == QDialog::Accepted && d.isHidden(), c.Closed);
        if (!c.Closed) {
            // Once: the next OK stores.
            d.OKBtn->click();
            EXPECT_EQ(Asked.size(), 1u);
            EXPECT_EQ(d.result(), QDialog::Accepted);
        }
    }

    // Detect as the answer: the dialog stays open and looks for a secure way; OK then ends
    // the search and stores.
    Asked.clear();
    Answer = TClearTextChoice::Detect;
    TOptionsDlg d;
    // An address reserved for documentation, so no server answers there, and the search is still
    // going on when the next lines look at it.
    d.ServerEdit->setText("192.0.2.1");
    d.show();
    d.OKBtn->click();
    EXPECT_EQ(Asked, std::vector<std::string>{"192.0.2.1"});
    EXPECT_FALSE(d.isHidden());
    EXPECT_TRUE(d.ConnectionTest->Runner->Running());
    EXPECT_EQ(d.ConnectionTest->DetectButton->text(), "Stop D&etect");
    // The question was answered once, so this click asks nothing. It has to end the run before the
    // dialog closes, and the security stays at 0 because the search had found nothing yet.
    d.OKBtn->click();
    EXPECT_EQ(Asked.size(), 1u);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(d.ConnectionTest->Runner->Running());
    EXPECT_EQ(d.SecurityComboBox->currentData().toInt(), 0);
}

// ---- The first start ---------------------------------------------------------------------------

namespace {
// Adds nothing to the fixture for the main window; it gives these tests a suite name of their own.
class FirstStart : public apptest::FormTest {};
} // namespace

TEST_F(FirstStart, WithoutAServerTheWindowSaysWhatToDoAndOptionsOpensOnce) {
    TForm1& f = Create();
    ASSERT_TRUE(f.NeedsMailbox());
    int dialogs = 0;
    // A modal dialog runs an event loop of its own and would hold up the test. The timer also
    // fires inside that loop, so its slot can find the dialog, count it and reject it every time
    // one is open.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&dialogs] {
        if (auto* d = qobject_cast<TOptionsDlg*>(QApplication::activeModalWidget())) {
            ++dialogs;
            d->reject();
        }
    });
    poll.start();
    // Qt converts the images of a large window on threads of its own, which the thread
    // sanitizer cannot follow; a small window is painted on this thread.
    f.resize(200, 150);
    f.GuideFirstUse();
    EXPECT_TRUE(f.isVisible());
    // One line exactly: the hint appears in the log of the window, and no check has been started
    // that would add others.
    EXPECT_EQ(apptest::LogMessages(f),
              (std::vector<std::string>{"No mailbox is set up: open Options (Tools menu) to enter "
                                        "the server, user name and password"}));
    ASSERT_TRUE(WaitUntil([&dialogs] { return dialogs > 0; }, std::chrono::milliseconds(5000)));
    // Cancelled: nothing asks again, nothing was stored.
    WaitUntil([] { return false; }, std::chrono::milliseconds(300));
    // The wait before this has a condition that is never met, so it just handles events for 300
    // ms. With the timer polling every 10 ms, a second dialog would have been rejected and counted
    // by then.
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(Settings().Server().empty());

    // A stored server (even one never checked) is no first start; blanks are none.
    for (auto [server, needs] : {std::pair{"pop.example.org", false}, {"   ", true}}) {
        // The form is asked again after each change of the stored settings. Only the server is set
        // here, without a user name or password, so the server alone decides, and a text of blanks
        // counts as none.
        Settings().SetServer(server);
        EXPECT_EQ(f.NeedsMailbox(), needs) << server;
    }
}
