// The sign-in choice of the mailbox dialog: what the choice enables, the fields it hands over,
// and a sign-in run from its button against a provider in the test.

#include "ui/MailboxDialogs.h"

#include "appfixture.h"
#include "fakekeyring.h"

#include "ui/ConnectionTest.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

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
    d.OpenBrowser = [&opened](const QUrl& Page) {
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
    d.OpenBrowser = [](const QUrl&) {};
    d.SignInButton->click();
    EXPECT_EQ(d.SignInButton->text().toStdString(), "Cancel si&gn-in");
    ASSERT_TRUE(WaitUntil([&d] { return d.SignInResult->text().startsWith("Waiting"); }));
    d.SignInButton->click();
    EXPECT_EQ(d.SignInResult->text().toStdString(), "Sign-in failed: The sign-in was cancelled.");
    Settle();
}
