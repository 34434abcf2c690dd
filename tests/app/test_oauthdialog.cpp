// The sign-in choice of the mailbox dialog and of Options: what the choice enables, the fields
// it hands over, a sign-in run from its button against a provider in the test, what OK and
// Cancel store, and Test and Detect of a mailbox that signs in with its provider.

#include "ui/MailboxDialogs.h"

#include "appfixture.h"
#include "fakekeyring.h"

#include "ui/ConnectionTest.h"
#include "ui/OptionsDialog.h"
#include "ui/SignInControls.h"

#include "support/scriptedserver.h"
#include "support/testca.h"
#include "support/tlsserver.h"

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <mutex>

using namespace apptest;

namespace {

// A provider on the loopback: its discovery document, and a token for every code.
class TLoopbackProvider {
public:
    TLoopbackProvider() {
        EXPECT_TRUE(FServer.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&FServer, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = FServer.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray data = socket->property("d").toByteArray() + socket->readAll();
                    socket->setProperty("d", data);
                    if (!data.contains("\r\n\r\n") ||
                        (data.startsWith("POST") && !data.contains("code_verifier")))
                        return;
                    const QByteArray body =
                        data.startsWith("GET /.well-known/")
                            ? "{\"issuer\":\"" + Issuer().toUtf8() +
                                  "\",\"authorization_endpoint\":\"" + Issuer().toUtf8() +
                                  "/authorize\",\"token_endpoint\":\"" + Issuer().toUtf8() +
                                  "/token\"}"
                            : QByteArray(R"({"access_token":"at-1","token_type":"Bearer",)"
                                         R"("expires_in":3600,"refresh_token":"rt-dialog"})");
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                  QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString Issuer() const {
        return QStringLiteral("http://127.0.0.1:%1").arg(FServer.serverPort());
    }

private:
    QTcpServer FServer;
};

// The browser: comes back to the redirect with a code and the state it was given.
void ComeBack(const QUrl& Page) {
    const QUrlQuery query(Page);
    const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    auto* socket = new QTcpSocket;
    const QByteArray request =
        "GET /?code=c1&state=" + query.queryItemValue(QStringLiteral("state")).toUtf8() +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QObject::connect(socket, &QTcpSocket::connected, socket,
                     [socket, request] { socket->write(request); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(redirect.port()));
}

} // namespace

TEST(OAuthDialog, TheChoiceEnablesItsFieldsAndHandsThemOver) {
    EnsureApplication();
    PrivateHome home;
    TMailboxDlg d(false);
    TMailboxSettings box;
    box.Name = "Work";
    box.Server = "imap.example.org";
    box.UserName = "ann";
    box.Password = "pw";
    d.SetMailbox(box);
    const auto enabled = [&d] {
        return std::vector<bool>{
            d.PasswordEdit->isEnabled(), d.ProviderComboBox->isEnabled(),
            d.IssuerEdit->isEnabled(),   d.ClientIdEdit->isEnabled(),
            d.SignInButton->isEnabled(), d.ConnectionTest->TestButton->isEnabled()};
    };
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false, false, true}));
    TMailboxSettings out = d.Mailbox();
    EXPECT_EQ(out.Authentication, ms::TmsAuthentication::Password);
    EXPECT_EQ(out.Password, "pw");
    EXPECT_EQ(out.OAuthProvider, "");
    EXPECT_FALSE(out.RefreshToken);

    d.SignInComboBox->setCurrentIndex(1);
    // Test and Detect sign in as the mailbox will.
    EXPECT_EQ(enabled(), (std::vector<bool>{false, true, false, true, true, true}));
    d.ProviderComboBox->setCurrentIndex(d.ProviderComboBox->count() - 1);
    EXPECT_TRUE(d.IssuerEdit->isEnabled());

    // What the dialog has no box for is kept as it was read.
    box.Authentication = ms::TmsAuthentication::OAuth2;
    box.OAuthProvider = "microsoft";
    box.OAuthClientId = "cid";
    box.OAuthClientSecret = "shh";
    box.OAuthScope = "custom";
    d.SetMailbox(box);
    EXPECT_EQ(d.ProviderComboBox->currentText().toStdString(), "Microsoft");
    out = d.Mailbox();
    EXPECT_EQ(out.Authentication, ms::TmsAuthentication::OAuth2);
    EXPECT_EQ(out.OAuthProvider, "Microsoft");
    EXPECT_EQ(out.OAuthIssuer, "");
    EXPECT_EQ(out.OAuthClientId, "cid");
    EXPECT_EQ(out.OAuthClientSecret, "shh");
    EXPECT_EQ(out.OAuthScope, "custom");
    box.OAuthProvider.clear();
    box.OAuthIssuer = "https://id.example.test";
    d.SetMailbox(box);
    EXPECT_TRUE(d.IssuerEdit->isEnabled());
    EXPECT_EQ(d.Mailbox().OAuthIssuer, "https://id.example.test");
    EXPECT_EQ(d.Mailbox().OAuthProvider, "");
}

TEST(OAuthDialog, SignInRunsTheFlowAndOkKeepsItsRefreshToken) {
    EnsureApplication();
    PrivateHome home;
    auto state = std::make_shared<TFakeState>();
    TServerRegistry store(std::make_unique<TFakeKeyring>(state));
    TLoopbackProvider provider;
    TMailboxDlg d(false);
    TMailboxSettings box;
    box.Name = "Work";
    box.Server = "imap.example.org";
    box.UserName = "ann";
    box.Authentication = ms::TmsAuthentication::OAuth2;
    d.SetMailbox(box);
    d.ProviderComboBox->setCurrentIndex(d.ProviderComboBox->count() - 1);
    // A missing client id is said at once, and nothing is opened.
    int opened = 0;
    d.SignIn->OpenBrowser = [&opened](const QUrl& Page) {
        ++opened;
        ComeBack(Page);
    };
    d.IssuerEdit->setText(provider.Issuer());
    d.SignInButton->click();
    EXPECT_EQ(d.SignInResult->text().toStdString(), "Sign-in client id is not specified.");
    EXPECT_EQ(opened, 0);

    d.ClientIdEdit->setText("cid");
    d.SignInButton->click();
    ASSERT_TRUE(WaitUntil([&d] { return d.SignInResult->text().startsWith("Signed in"); }))
        << d.SignInResult->text().toStdString();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(d.SignInButton->text().toStdString(), "Si&gn in...");
    const TMailboxSettings out = d.Mailbox();
    ASSERT_TRUE(out.RefreshToken);
    EXPECT_EQ(*out.RefreshToken, "rt-dialog");
    const int index = store.AddMailbox(out);
    ASSERT_TRUE(store.Passwords().Flush(std::chrono::seconds(10)));
    EXPECT_EQ(store.MailboxRefreshToken(index), "rt-dialog");
    EXPECT_EQ(store.MailboxAuthentication(index), ms::TmsAuthentication::OAuth2);

    // A sign-in under way is cancelled by the same button.
    d.SignIn->OpenBrowser = [](const QUrl&) {};
    d.SignInButton->click();
    EXPECT_EQ(d.SignInButton->text().toStdString(), "Cancel si&gn-in");
    ASSERT_TRUE(WaitUntil([&d] { return d.SignInResult->text().startsWith("Waiting"); }));
    d.SignInButton->click();
    EXPECT_EQ(d.SignInResult->text().toStdString(), "Sign-in failed: The sign-in was cancelled.");
    Settle();
}

namespace {

std::string Base64(const std::string& Bytes) {
    return QByteArray::fromStdString(Bytes).toBase64().toStdString();
}

// What a refresh was asked for, and what it answers: an access token, or the provider's
// refusal of the refresh token.
struct TRefreshes {
    std::mutex Lock;
    std::vector<std::string> Asked;
    bool Refuse = false;
};

void FakeRefresh(TSignInControls& SignIn, const std::shared_ptr<TRefreshes>& Refreshes) {
    SignIn.SetRefresh([Refreshes](const TOAuthConfig&, const std::string& RefreshToken) {
        std::lock_guard<std::mutex> guard(Refreshes->Lock);
        Refreshes->Asked.push_back(RefreshToken);
        if (Refreshes->Refuse)
            throw EOAuthGrantRefused("The provider refused the sign-in (invalid_grant)");
        TOAuthTokens tokens;
        tokens.AccessToken = "at-Secret." + RefreshToken;
        tokens.RefreshToken = RefreshToken;
        return tokens;
    });
}

// The result of one Test or Detect of the controls.
std::string RunTestOrDetect(TConnectionTestControls& Tests, QPushButton* Button) {
    Button->click();
    EXPECT_TRUE(
        WaitUntil([&Tests] { return !Tests.Runner->Running(); }, std::chrono::milliseconds(20000)));
    return Tests.ResultLabel->text().toStdString();
}

} // namespace

// Test of an OAuth2 mailbox: the access token comes from a refresh of the refresh token the
// dialog holds (a sign-in made there) or of the stored one, the login uses it with the mechanism
// the server offers, and neither the token nor the message carrying it shows in the
// conversation. A refused refresh token or none at all ends before any connection.
TEST(OAuthDialogTest, TestSignsInWithTheHeldOrTheStoredRefreshToken) {
    EnsureApplication();
    PrivateHome home;
    const std::string imapGreeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] hi";
    const std::string popCapa = "<raw>+OK\r\nUSER\r\nSASL XOAUTH2\r\n.\r\n";
    struct Case {
        const char* Name;
        bool Options;
        ms::TmsMailProtocol Protocol;
        std::optional<std::string> Held;
        std::string Stored;
        bool Refuse;
        std::vector<std::string> Script;
        // The refresh token asked for; empty when none is.
        std::string Refreshed;
        std::string Result;
        // What the server gets after the greeting: the login's first line.
        std::string Login;
    };
    const auto bearer = [](std::uint16_t Port, const std::string& Token) {
        return "A1 AUTHENTICATE OAUTHBEARER " +
               Base64("n,a=ann,\x01host=127.0.0.1\x01port=" + std::to_string(Port) +
                      "\x01"
                      "auth=Bearer " +
                      Token + "\x01\x01");
    };
    const std::vector<Case> cases = {
        {"IMAP, the sign-in made in the mailbox dialog",
         false,
         ms::TmsMailProtocol::Imap,
         "rt-held",
         "rt-stored",
         false,
         {imapGreeting, "A1 OK in",
          "<raw>* STATUS INBOX (MESSAGES 5 UNSEEN 2 UIDNEXT 40 UIDVALIDITY 1)\r\nA2 OK done\r\n",
          "<raw>* BYE logging out\r\nA3 OK bye\r\n"},
         "rt-held",
         "Logged in: 2 unread messages",
         "<bearer:at-Secret.rt-held>"},
        {"POP3, the stored sign-in read in Options",
         true,
         ms::TmsMailProtocol::Pop3,
         std::nullopt,
         "rt-stored",
         false,
         {"+OK ready", popCapa, "+OK", "+OK 3 300", "+OK bye"},
         "rt-stored",
         "Logged in: 3 messages waiting",
         "AUTH XOAUTH2 " + Base64("user=ann\x01"
                                  "auth=Bearer at-Secret.rt-stored\x01\x01")},
        {"the provider refused the refresh token",
         true,
         ms::TmsMailProtocol::Pop3,
         std::nullopt,
         "rt-stored",
         true,
         {"+OK ready"},
         "rt-stored",
         "Error checking mail: Sign-in of 127.0.0.1 has expired: sign in again in Options\n"
         "Sign-in has expired: sign in again in Options.",
         ""},
        {"never signed in",
         false,
         ms::TmsMailProtocol::Pop3,
         std::nullopt,
         "",
         false,
         {"+OK ready"},
         "",
         "Error checking mail: Work has not signed in with its provider: sign in in Options",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto state = std::make_shared<TFakeState>();
        TServerRegistry store(std::make_unique<TFakeKeyring>(state));
        // Where nothing is to connect, the server waits only a moment for it.
        testsupport::ScriptedServer server(c.Script, {.WaitMs = c.Login.empty() ? 200 : 15000});
        TMailboxSettings box;
        box.Name = "Work";
        box.Server = server.HostPort();
        box.UserName = "ann";
        box.Protocol = c.Protocol;
        box.Authentication = ms::TmsAuthentication::OAuth2;
        box.OAuthProvider = "Microsoft";
        box.OAuthClientId = "cid";
        box.RefreshToken = c.Held;
        auto refreshes = std::make_shared<TRefreshes>();
        refreshes->Refuse = c.Refuse;
        std::unique_ptr<QDialog> dialog;
        TSignInControls* signIn = nullptr;
        TConnectionTestControls* tests = nullptr;
        if (c.Options) {
            store.WriteMailbox(0, box);
            store.SetMailboxRefreshToken(0, c.Stored);
            auto* o = new TOptionsDlg;
            dialog.reset(o);
            FillOptionsDialog(*o, store, "/nonexistent/postwatch");
            signIn = o->SignIn;
            tests = o->ConnectionTest;
        } else {
            auto* m = new TMailboxDlg(false);
            dialog.reset(m);
            m->SetMailbox(box);
            m->SignIn->ReadStoredToken = [stored = c.Stored] { return stored; };
            signIn = m->SignIn;
            tests = m->ConnectionTest;
        }
        ASSERT_TRUE(signIn->OAuth2());
        FakeRefresh(*signIn, refreshes);
        EXPECT_TRUE(tests->TestButton->isEnabled());
        EXPECT_EQ(RunTestOrDetect(*tests, tests->TestButton), c.Result);
        {
            std::lock_guard<std::mutex> guard(refreshes->Lock);
            EXPECT_EQ(refreshes->Asked, c.Refreshed.empty()
                                            ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.Refreshed});
        }
        const std::string talk = tests->ConversationEdit->toPlainText().toStdString();
        EXPECT_EQ(talk.find("at-Secret"), std::string::npos) << talk;
        const std::vector<std::string>& sent = server.Transcript();
        if (c.Login.empty()) {
            EXPECT_EQ(sent, std::vector<std::string>{});
            continue;
        }
        const std::string login = c.Login.starts_with("<bearer:")
                                      ? bearer(server.Port(), c.Login.substr(8, c.Login.size() - 9))
                                      : c.Login;
        ASSERT_FALSE(sent.empty());
        EXPECT_NE(std::find(sent.begin(), sent.end(), login + "\r\n"), sent.end()) << sent.front();
        // The line that carries the token is in the conversation only masked.
        EXPECT_EQ(talk.find(login.substr(login.rfind(' ') + 1)), std::string::npos) << talk;
        // A second Test uses the access token it has.
        if (c.Held) {
            testsupport::ScriptedServer again(c.Script);
            dialog->findChild<QLineEdit*>("ServerEdit")
                ->setText(QString::fromStdString(again.HostPort()));
            EXPECT_EQ(RunTestOrDetect(*tests, tests->TestButton), c.Result);
            std::lock_guard<std::mutex> guard(refreshes->Lock);
            EXPECT_EQ(refreshes->Asked.size(), 1u);
        }
    }
    Settle();
}

// Detect of an OAuth2 mailbox finds the secure way as for a password and logs in inside it; a
// server that offers no TLS is never given the token, and no plain connection is offered.
TEST(OAuthDialogTest, DetectSignsInOnlyOverTls) {
    EnsureApplication();
    PrivateHome home;
    testsupport::TestCA ca;
    const testsupport::TestCA::Leaf own = ca.SelfSigned("Own", {"own.invalid"}, {});
    TMailboxDlg d(false);
    TMailboxSettings box;
    box.Name = "Work";
    box.UserName = "ann";
    box.Authentication = ms::TmsAuthentication::OAuth2;
    box.OAuthProvider = "Google";
    box.OAuthClientId = "cid";
    box.RefreshToken = "rt-held";
    box.TrustedCertificate = testsupport::TestCA::Fingerprint(own.CertFile);
    auto refreshes = std::make_shared<TRefreshes>();
    {
        testsupport::TlsScriptedServer tls({"<tls>", "<now>+OK ready",
                                            "<raw>+OK\r\nSASL OAUTHBEARER\r\n.\r\n", "+OK",
                                            "+OK 1 10", "+OK bye"},
                                           {own.CertFile, own.KeyFile});
        box.Server = tls.HostPort();
        d.SetMailbox(box);
        FakeRefresh(*d.SignIn, refreshes);
        d.ConnectionTest->Ports = {tls.Port(), tls.Port()};
        const std::string result =
            RunTestOrDetect(*d.ConnectionTest, d.ConnectionTest->DetectButton);
        EXPECT_EQ(result, "Found: SSL/TLS on port " + std::to_string(tls.Port()) +
                              ", certificate verified. Logged in: 1 messages waiting");
        const std::vector<std::string>& sent = tls.Transcript();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_TRUE(sent[1].starts_with("AUTH OAUTHBEARER ")) << sent[1];
        EXPECT_EQ(d.SecurityComboBox->currentData().toInt(),
                  static_cast<int>(ms::TmsSecurity::SslTls));
    }
    {
        // Nothing on the TLS port, STLS refused on the other: no login, and no plain way.
        testsupport::ScriptedServer plain({"+OK ready", "-ERR no STLS here"});
        d.ServerEdit->setText("127.0.0.1");
        d.SecurityComboBox->setCurrentIndex(0);
        d.ConnectionTest->Ports = {1, plain.Port()};
        const std::string result =
            RunTestOrDetect(*d.ConnectionTest, d.ConnectionTest->DetectButton);
        EXPECT_EQ(result, "No secure way to connect was found; the connection security is left "
                          "as it was");
        EXPECT_EQ(d.SecurityComboBox->currentData().toInt(),
                  static_cast<int>(ms::TmsSecurity::None));
        EXPECT_EQ(plain.Transcript(), std::vector<std::string>{"STLS\r\n"});
    }
    const std::string talk = d.ConnectionTest->ConversationEdit->toPlainText().toStdString();
    EXPECT_EQ(talk.find("at-Secret"), std::string::npos) << talk;
    d.reject();
    Settle();
}

// Options: a password user's dialog shows no sign-in rows; the action in the password box (or
// its key) chooses the provider's sign-in, which shows the rows on the results side and disables
// the password. A sign-in made there is stored by OK with the method and the provider's keys;
// Cancel stores nothing.
TEST(OAuthDialogTest, OptionsChoosesTheProviderAndOkAloneStoresTheSignIn) {
    EnsureApplication();
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        PrivateHome home;
        auto state = std::make_shared<TFakeState>();
        TServerRegistry store(std::make_unique<TFakeKeyring>(state));
        store.SetServer("imap.example.org");
        store.SetUserName("ann");
        store.SetPassword("pw");
        ASSERT_TRUE(store.Passwords().Flush(std::chrono::seconds(10)));
        QFile file(QString::fromStdString(home.ConfigFile()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        TLoopbackProvider provider;

        bool shown = false;
        std::string signedIn;
        QElapsedTimer clock;
        clock.start();
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* d = qobject_cast<TOptionsDlg*>(QApplication::activeModalWidget());
            // Keys reach a window once it is active (bounded, so the test cannot hang).
            if (d == nullptr || shown || (!d->isActiveWindow() && clock.elapsed() < 3000))
                return;
            shown = true;
            EXPECT_TRUE(d->SignInPanel->isHidden());
            EXPECT_EQ(d->size(), QSize(618, 350));
            EXPECT_TRUE(d->PasswordEdit->isEnabled());
            d->ServerEdit->setFocus();
            QTest::keyClick(d, Qt::Key_G, Qt::AltModifier);
            EXPECT_TRUE(d->SignIn->OAuth2());
            EXPECT_FALSE(d->SignInPanel->isHidden());
            EXPECT_FALSE(d->ConnectionTest->ResultPanel->isHidden());
            EXPECT_GT(d->height(), 350);
            EXPECT_FALSE(d->PasswordEdit->isEnabled());
            EXPECT_FALSE(d->SignInAction->isEnabled());
            d->SignIn->ProviderComboBox->setCurrentIndex(d->SignIn->ProviderComboBox->count() - 1);
            d->SignIn->IssuerEdit->setText(provider.Issuer());
            d->SignIn->ClientIdEdit->setText("cid");
            d->SignIn->OpenBrowser = ComeBack;
            d->SignIn->SignInButton->click();
            EXPECT_TRUE(
                WaitUntil([d] { return !d->SignIn->SignInResult->text().startsWith("Waiting"); }));
            signedIn = d->SignIn->SignInResult->text().toStdString();
            if (ok)
                d->accept();
            else
                d->reject();
        });
        poll.start();
        RunOptionsDialog(nullptr, store);
        ASSERT_TRUE(shown);
        EXPECT_EQ(signedIn, "Signed in: OK keeps the sign-in.");
        ASSERT_TRUE(store.Passwords().Flush(std::chrono::seconds(10)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray after = file.readAll();
        if (!ok) {
            EXPECT_EQ(after, before);
            std::lock_guard<std::mutex> guard(state->Lock);
            EXPECT_TRUE(state->Tokens.empty());
            continue;
        }
        EXPECT_EQ(store.MailboxAuthentication(0), ms::TmsAuthentication::OAuth2);
        const TMailboxSettings box = store.ReadMailbox(0, false);
        EXPECT_EQ(box.OAuthIssuer, provider.Issuer().toStdString());
        EXPECT_EQ(box.OAuthClientId, "cid");
        EXPECT_EQ(box.OAuthProvider, "");
        EXPECT_EQ(store.MailboxRefreshToken(0), "rt-dialog");
        EXPECT_FALSE(after.contains("rt-dialog"));
        EXPECT_FALSE(after.contains("at-1"));

        // Opened again, the rows show what was stored.
        TOptionsDlg again;
        FillOptionsDialog(again, store, "/nonexistent/postwatch");
        EXPECT_TRUE(again.SignIn->OAuth2());
        EXPECT_FALSE(again.SignInPanel->isHidden());
        EXPECT_EQ(again.SignIn->IssuerEdit->text(), provider.Issuer());
        EXPECT_FALSE(again.PasswordEdit->isEnabled());
    }
    Settle();
}

// A mailbox edited from the list tests with the refresh token the store holds for it, though the
// list has moved it in its draft.
TEST(OAuthDialogTest, TheListsMailboxDialogTestsWithItsStoredSignIn) {
    EnsureApplication();
    PrivateHome home;
    auto state = std::make_shared<TFakeState>();
    TServerRegistry store(std::make_unique<TFakeKeyring>(state));
    testsupport::ScriptedServer server(
        {"+OK ready", "<raw>+OK\r\nSASL OAUTHBEARER\r\n.\r\n", "+OK", "+OK 4 40", "+OK bye"});
    store.SetServer("pop.example.org");
    TMailboxSettings box;
    box.Name = "Work";
    box.Server = server.HostPort();
    box.UserName = "ann";
    box.Authentication = ms::TmsAuthentication::OAuth2;
    box.OAuthProvider = "Google";
    box.OAuthClientId = "cid";
    box.RefreshToken = "rt-work";
    store.AddMailbox(box);
    ASSERT_TRUE(store.Passwords().Flush(std::chrono::seconds(10)));
    TMailboxListDraft draft(store);
    draft.MoveMailbox(1, -1);
    TMailboxListDlg list(draft);
    list.Registry = &store;
    list.MailboxList->setCurrentRow(0);
    auto refreshes = std::make_shared<TRefreshes>();
    std::string result;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<TMailboxDlg*>(QApplication::activeModalWidget());
        if (d == nullptr || !result.empty())
            return;
        FakeRefresh(*d->SignIn, refreshes);
        result = RunTestOrDetect(*d->ConnectionTest, d->ConnectionTest->TestButton);
        d->reject();
    });
    poll.start();
    list.EditMailbox();
    EXPECT_EQ(result, "Logged in: 4 messages waiting");
    std::lock_guard<std::mutex> guard(refreshes->Lock);
    EXPECT_EQ(refreshes->Asked, std::vector<std::string>{"rt-work"});
}

// OK in Options leaves a password user's group as it was, also where it holds provider keys of
// an earlier choice; going back from the provider to the password removes them.
TEST(OAuthDialogTest, OptionsOkKeepsAPasswordUsersGroup) {
    EnsureApplication();
    PrivateHome home;
    TServerRegistry store(std::make_unique<TFakeKeyring>(std::make_shared<TFakeState>()));
    store.SetServer("pop.example.org");
    store.SetUserName("ann");
    const auto ok = [&store] {
        TOptionsDlg d;
        FillOptionsDialog(d, store, "/nonexistent/postwatch");
        StoreOptionsDialog(d, store, "/nonexistent/postwatch");
    };
    // The first OK writes what Options always writes.
    ok();
    {
        QSettings file(QString::fromStdString(home.ConfigFile()), QSettings::IniFormat);
        file.setValue("Email/OAuth Scope", "left over");
    }
    const auto raw = [&home] {
        QFile f(QString::fromStdString(home.ConfigFile()));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    const QByteArray before = raw();
    ok();
    EXPECT_EQ(raw(), before);

    TMailboxSettings box = store.ReadMailbox(0, false);
    box.Authentication = ms::TmsAuthentication::OAuth2;
    box.OAuthProvider = "Google";
    store.WriteMailboxSignIn(0, box);
    {
        TOptionsDlg d;
        FillOptionsDialog(d, store, "/nonexistent/postwatch");
        ASSERT_TRUE(d.SignIn->OAuth2());
        d.SignIn->MethodComboBox->setCurrentIndex(0);
        StoreOptionsDialog(d, store, "/nonexistent/postwatch");
    }
    const QByteArray after = raw();
    EXPECT_TRUE(after.contains("Authentication=Password")) << after.toStdString();
    EXPECT_FALSE(after.contains("OAuth")) << after.toStdString();
    Settle();
}
