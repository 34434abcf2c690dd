// The connection security setting: its store, its row in the Options dialog, and checks of the
// program's checker over TLS against a private Dovecot and against servers that must be refused.

#include "ui/OptionsDialog.h"

#include "appfixture.h"

#include "support/dovecot.h"
#include "support/scriptedserver.h"
#include "support/testca.h"
#include "support/tlsserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <cstdlib>
#include <set>

using apptest::FormTest;
using apptest::LogMessages;
using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using testsupport::TestCA;
using testsupport::TlsScriptedServer;
using Lines = std::vector<std::string>;

namespace {

// Reads the key through a QSettings of its own, so a test compares the stored text and not the
// value that Settings() makes of it. A key that is absent gives "<missing>", which keeps it apart
// from a key stored with empty text.
std::string StoredSecurity(const apptest::PrivateHome& Home) {
    QSettings file(QString::fromStdString(Home.ConfigFile()), QSettings::NativeFormat);
    const QVariant v = file.value("Email/Security");
    return v.isValid() ? v.toString().toStdString() : "<missing>";
}

class TlsSettings : public FormTest {};

} // namespace

TEST_F(TlsSettings, StoredAsTextAndNeverMistakenForNone) {
    // Nothing has been stored yet, so this is the default.
    EXPECT_EQ(Settings().Security(), ms::TmsSecurity::None);
    // None comes last on purpose of the order: by then "2" is stored, so the expected "0" shows
    // that choosing None overwrites the old text and does not just leave the key out.
    for (auto [value, text] : {std::pair{ms::TmsSecurity::SslTls, "1"},
                               {ms::TmsSecurity::StartTls, "2"},
                               {ms::TmsSecurity::None, "0"}}) {
        Settings().SetSecurity(value);
        EXPECT_EQ(StoredSecurity(Home), text);
        EXPECT_EQ(Settings().Security(), value);
    }
    // Damaged text is not a choice; an empty value is the default.
    const std::optional<ms::TmsSecurity> noChoice;
    // The first pair fixes the type as text with an optional, and the other rows convert to it. An
    // empty optional is how Security() reports text it cannot take, so "7" and "-1", one above and
    // one below the known range, must not compare equal to None.
    for (auto [text, value] : {std::pair{"tls", noChoice},
                               {"", std::optional(ms::TmsSecurity::None)},
                               {"7", noChoice},
                               {"-1", noChoice}}) {
        // The temporary QSettings ends with this statement and writes its change out as it goes,
        // so the new text is in place before Settings() is asked.
        QSettings(QString::fromStdString(Home.ConfigFile()), QSettings::NativeFormat)
            .setValue("Email/Security", text);
        EXPECT_EQ(Settings().Security(), value) << text;
    }
}

TEST_F(TlsSettings, DialogRowBelowThePasswordWrittenAfterIt) {
    TOptionsDlg d;
    ASSERT_NE(d.SecurityComboBox, nullptr);
    EXPECT_EQ(d.Label5->text(), "Connection &security:");
    EXPECT_EQ(d.Label5->pos(), QPoint(24, 274));
    EXPECT_EQ(d.Label5->buddy(), d.SecurityComboBox);
    EXPECT_EQ(d.SecurityComboBox->geometry(), QRect(128, 270, 169, 21));
    // The row has to fit between its neighbours: it starts under the password field, and its lower
    // edge, 270 + 21 = 291, stays above the OK button.
    EXPECT_GT(d.SecurityComboBox->y(), d.PasswordEdit->y() + d.PasswordEdit->height());
    EXPECT_LT(d.SecurityComboBox->y() + d.SecurityComboBox->height(), d.OKBtn->y());
    // The position in the list is also the number that is stored: 0, 1 and 2 are the texts "0",
    // "1" and "2". Reordering the items would change the meaning of settings already saved.
    ASSERT_EQ(d.SecurityComboBox->count(), 3);
    EXPECT_EQ(d.SecurityComboBox->itemText(0), "None");
    EXPECT_EQ(d.SecurityComboBox->itemText(1), "SSL/TLS");
    EXPECT_EQ(d.SecurityComboBox->itemText(2), "STARTTLS");

    // Shown as stored; a value this version does not know shows as None.
    for (auto [stored, shown] : {std::pair{"2", 2}, {"1", 1}, {"9", 0}, {"x", 0}}) {
        QSettings(QString::fromStdString(Home.ConfigFile()), QSettings::NativeFormat)
            .setValue("Email/Security", stored);
        FillOptionsDialog(d, Settings(), "/nonexistent/postwatch");
        EXPECT_EQ(d.SecurityComboBox->currentIndex(), shown) << stored;
    }

    // Written back after the password: a password that is refused keeps the old choice.
    Settings().SetSecurity(ms::TmsSecurity::None);
    d.SecurityComboBox->setCurrentIndex(2);
    // 73 characters is a length the store refuses, which makes StoreOptionsDialog throw partway
    // through.
    d.PasswordEdit->setText(QString(73, QLatin1Char('p')));
    EXPECT_THROW(StoreOptionsDialog(d, Settings(), "/nonexistent/postwatch"), ms::Exception);
    // The box already stands at 2, so a stored "0" proves the order of writing: had the security
    // gone first, "2" would be here despite the exception.
    EXPECT_EQ(StoredSecurity(Home), "0");
    d.PasswordEdit->setText("secret");
    StoreOptionsDialog(d, Settings(), "/nonexistent/postwatch");
    EXPECT_EQ(StoredSecurity(Home), "2");
    // Back to None is written too, once a choice was stored.
    d.SecurityComboBox->setCurrentIndex(0);
    StoreOptionsDialog(d, Settings(), "/nonexistent/postwatch");
    EXPECT_EQ(StoredSecurity(Home), "0");
}

TEST_F(TlsSettings, AcceleratorReachesTheChoice) {
    TOptionsDlg d;
    d.show();
    // Shortcuts and focus work only in an active window; without one the key presses below would
    // reach nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    // "&Start Automatically" shares the key: the second press moves on to the choice.
    d.AutoLoadCheckBox->setFocus();
    // A set, because the test does not care which of the two widgets comes first, only that two
    // presses reach two different ones.
    std::set<QWidget*> reached;
    for (int i = 0; i < 2; ++i) {
        QTest::keyClick(&d, Qt::Key_S, Qt::AltModifier);
        reached.insert(QApplication::focusWidget());
    }
    EXPECT_EQ(reached, (std::set<QWidget*>{d.AutoStartCheckBox, d.SecurityComboBox}));
    d.PasswordEdit->setFocus();
    // Each Tab goes to whichever widget has the focus now, so the three steps follow the dialog's
    // tab order as a chain from the password field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), d.SecurityComboBox);
    // The protocol row below it comes next, then the new-mail settings to the right.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), d.ProtocolComboBox);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), d.NotifyCheckBox);
}

// ---------------------------------------------------------------------------------------------
// Checks through the program's checker.

namespace {

// Shared by the tests of TlsChecker, so that Dovecot starts once for the suite and not once for
// each test.
std::unique_ptr<TestCA> CA;
std::unique_ptr<TestCA> StrangerCA;
std::unique_ptr<DovecotServer> Server;

class TlsChecker : public FormTest {
protected:
    static void SetUpTestSuite() {
        CA = std::make_unique<TestCA>();
        StrangerCA = std::make_unique<TestCA>("Stranger CA");
        const TestCA::Leaf leaf = CA->IssueLocal();
        // Dovecot presents the certificate issued by CA, which clients accept only while
        // SSL_CERT_FILE names that CA. The two accounts give the results 0 and 3, and one password
        // contains a space.
        Server = std::make_unique<DovecotServer>(
            std::vector<std::pair<std::string, std::string>>{{"empty", "pw-empty"},
                                                             {"three", "pw three"}},
            DovecotServer::TlsFiles{leaf.CertFile, leaf.KeyFile});
        for (int i = 0; i < 3; ++i)
            Server->AddMessage("three", "Subject: " + std::to_string(i) + "\n\nbody\n");
    }
    static void TearDownTestSuite() {
        Server.reset();
        CA.reset();
        StrangerCA.reset();
    }
    void SetUp() override {
        FormTest::SetUp();
        ASSERT_TRUE(Server) << "Dovecot did not start";
        // Before any worker runs: each handshake reads it.
        ::setenv("SSL_CERT_FILE", CA->CertFile().c_str(), 1);
    }
    // The variable is removed only after the base class has cleaned up, and it must go, or later
    // suites in this process would trust the private CA in place of the system's store.
    void TearDown() override {
        FormTest::TearDown();
        ::unsetenv("SSL_CERT_FILE");
    }

    // Runs one check to its end and returns the log lines of that check alone. The form is created
    // on the first call and reused afterwards, so the log is cleared first; the timer is stopped
    // at the end so that a scheduled check cannot add lines.
    Lines RunCheck(const std::string& server, ms::TmsSecurity security, const std::string& user,
                   const std::string& password) {
        Settings().SetServer(server);
        Settings().SetUserName(user);
        Settings().SetPassword(password);
        Settings().SetSecurity(security);
        TForm1& f = Form ? *Form : Create();
        f.LogEdit->clear();
        f.Service()->StartCheck();
        EXPECT_TRUE(WaitChecksDone());
        f.Service()->Timer()->stop();
        return LogMessages(f);
    }
};

// The same lines are expected with either kind of TLS, and the host appears without its port.
const Lines Three{"Logging in to 127.0.0.1", "3 messages waiting", "Logging out", "Disconnected",
                  "Checking terminated"};
const Lines Zero{"Logging in to 127.0.0.1", "0 messages waiting", "Logging out", "Disconnected",
                 "Checking terminated"};

} // namespace

TEST_F(TlsChecker, ImplicitTlsAndStartTlsAgainstDovecot) {
    struct Case {
        ms::TmsSecurity Security;
        std::string Server;
        std::string User, Password;
        const Lines* Log;
        int Result;
    };
    // SSL/TLS needs the port that speaks TLS from the first byte, while STARTTLS begins on the
    // plain port and upgrades there.
    const Case cases[] = {
        {ms::TmsSecurity::SslTls, Server->TlsHostPort(), "three", "pw three", &Three, 3},
        {ms::TmsSecurity::SslTls, Server->TlsHostPort(), "empty", "pw-empty", &Zero, 0},
        {ms::TmsSecurity::StartTls, Server->HostPort(), "three", "pw three", &Three, 3},
        {ms::TmsSecurity::StartTls, Server->HostPort(), "empty", "pw-empty", &Zero, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunCheck(c.Server, c.Security, c.User, c.Password), *c.Log)
            << static_cast<int>(c.Security) << " " << c.User;
        // An empty mailbox gives 0, which must stay distinct from the -1 of a failed check.
        EXPECT_EQ(Form->Service()->LastResult(), c.Result);
    }
}

TEST_F(TlsChecker, RefusalsEndTheCheckBeforeTheCredentials) {
    // A trust store without the server's CA.
    ::setenv("SSL_CERT_FILE", StrangerCA->CertFile().c_str(), 1);
    for (const ms::TmsSecurity security : {ms::TmsSecurity::SslTls, ms::TmsSecurity::StartTls}) {
        const std::string host =
            security == ms::TmsSecurity::SslTls ? Server->TlsHostPort() : Server->HostPort();
        // The list is compared whole, so the absence of a message count and of "Logging out" is
        // checked too.
        EXPECT_EQ(RunCheck(host, security, "three", "pw three"),
                  (Lines{"Logging in to 127.0.0.1",
                         "Error checking mail: Certificate verification failed: unable to get "
                         "local issuer certificate",
                         "Checking terminated"}));
        EXPECT_EQ(Form->Service()->LastResult(), -1);
    }

    // STLS refused by the server: nothing after it.
    ScriptedServer refusing({"+OK ready", "-ERR STLS not here"});
    EXPECT_EQ(RunCheck(refusing.HostPort(), ms::TmsSecurity::StartTls, "u", "p"),
              (Lines{"Logging in to 127.0.0.1",
                     "Error checking mail: The server did not accept STLS: -ERR STLS not here",
                     "Checking terminated"}));
    // STLS is the only thing sent: the client does not fall back to a plain login, so neither user
    // name nor password leaves it.
    EXPECT_EQ(refusing.Transcript(), Lines{"STLS\r\n"});

    // A value no version has written: refused before any connection.
    QSettings(QString::fromStdString(Home.ConfigFile()), QSettings::NativeFormat)
        .setValue("Email/Security", "7");
    // RunCheck would store a valid security over the "7", so its steps are repeated here without
    // the settings. The form is the one left by the checks above.
    TForm1& f = *Form;
    f.LogEdit->clear();
    f.Service()->StartCheck();
    EXPECT_TRUE(WaitChecksDone());
    f.Service()->Timer()->stop();
    // "Logging in to" is missing, unlike in the refusals above, because the check fails before it
    // gets that far.
    EXPECT_EQ(LogMessages(f), (Lines{"Error checking mail: Connection security setting is not "
                                     "valid",
                                     "Checking terminated"}));
}

TEST_F(TlsSettings, ExitDuringAHangingHandshakeEndsAtOnce) {
    // The server takes the connection and never answers the ClientHello.
    TestCA ca;
    const TestCA::Leaf leaf = ca.IssueLocal();
    TlsScriptedServer server({"<silent>"}, {leaf.CertFile, leaf.KeyFile, 15000});
    Settings().SetServer(server.HostPort());
    Settings().SetUserName("u");
    Settings().SetPassword("p");
    Settings().SetSecurity(ms::TmsSecurity::SslTls);
    TForm1& f = Create();
    f.Service()->StartCheck();
    // One line in the log means the check is under way, so the exit below meets a running worker.
    ASSERT_TRUE(apptest::WaitUntil([&] { return LogMessages(f).size() == 1; }));
    // Taken now because f is gone after Form.reset(), while the shutdown still has to be waited
    // for.
    auto context = f.CheckerContext();
    const auto start = std::chrono::steady_clock::now();
    f.ExitActionExecute(f.ExitAction);
    Form.reset();
    EXPECT_TRUE(context->Shutdown(std::chrono::milliseconds(3000)));
    // The limit covers the exit action, the destruction of the form and the shutdown together. It
    // is below the 3000 ms given to Shutdown, so a wait that merely ran out would fail here as
    // well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    apptest::Settle();
    // Confirms that the exit came in the middle of the handshake and not after it.
    EXPECT_FALSE(server.HandshakeDone());
}
