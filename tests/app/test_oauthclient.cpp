// The OAuth 2.0 client: its pieces as tables (proof keys, discovery documents, token answers, the
// expiry on a fake clock, the redirect), then whole sign-ins against a token endpoint in the test.

#include "service/OAuthClient.h"

#include "appfixture.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <optional>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OAuthClient, ProofKeyPairs) {
    // The example of the proof-key standard, and the empty text.
    const struct {
        // The challenge is the SHA-256 digest of the verifier in base64url without padding. That
        // is why the expected texts have '-' and '_' where plain base64 has '+' and '/', and end
        // without '='.
        std::string Verifier;
        std::string Challenge;
    } cases[] = {
        {"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
         "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
        {"", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PkceChallenge(c.Verifier), c.Challenge) << c.Verifier;

    const TPkcePair first = MakePkcePair();
    const TPkcePair second = MakePkcePair();
    for (const TPkcePair* pair : {&first, &second}) {
        // 32 bytes are 256 bits, and at six bits a character that makes 43 characters once the
        // padding is dropped. 43 is also the shortest verifier the proof-key standard allows, so a
        // shorter one would be refused by a strict provider.
        EXPECT_EQ(pair->Verifier.size(), 43u);
        EXPECT_EQ(pair->Verifier.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(pair->Challenge, PkceChallenge(pair->Verifier));
    }
    // A generator that returned a constant would pass the checks of length, alphabet and challenge
    // above; comparing two pairs is what catches it.
    EXPECT_NE(first.Verifier, second.Verifier);
}

TEST(OAuthClient, DiscoveryDocuments) {
    const std::string issuer = "https://id.example.test";
    // The members stand here without the braces, so that a row can append further ones: "{" + good
    // + "}" is the plain document, and the rows with a list of methods or response types add
    // theirs before the closing brace.
    const std::string good = R"("issuer":"https://id.example.test",)"
                             R"("authorization_endpoint":"https://id.example.test/auth",)"
                             R"("token_endpoint":"https://id.example.test/token")";
    const struct {
        std::string Document;
        std::string Error; // empty: accepted
    } cases[] = {
        {"{" + good + "}", ""},
        {"{" + good + R"(,"code_challenge_methods_supported":["plain","S256"],)" +
             R"("response_types_supported":["code","id_token"]})",
         ""},
        // The issuer with a slash at its end is the same issuer.
        {R"({"issuer":"https://id.example.test/","authorization_endpoint":"https://id.example.test/a",)"
         R"("token_endpoint":"https://id.example.test/t"})",
         ""},
        {"not json", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"issuer":"https://evil.example.test","authorization_endpoint":"https://id.example.test/a",)"
         R"("token_endpoint":"https://id.example.test/t"})",
         "names another issuer"},
        {R"({"authorization_endpoint":"https://id.example.test/a","token_endpoint":"https://id.example.test/t"})",
         "names another issuer"},
        {R"({"issuer":"https://id.example.test","authorization_endpoint":"https://id.example.test/a"})",
         "no authorization or token endpoint"},
        {R"({"issuer":"https://id.example.test","authorization_endpoint":"https://id.example.test/a",)"
         R"("token_endpoint":"http://id.example.test/t"})",
         "The token endpoint is not an https address"},
        {"{" + good + R"(,"code_challenge_methods_supported":["plain"]})", "S256"},
        {"{" + good + R"(,"response_types_supported":["token"]})", "authorization code flow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Document);
        if (c.Error.empty()) {
            // The accepted rows use either /auth and /token or the shorter /a and /t, so the
            // endpoints are compared by their beginning. rfind with position 0 can match at the
            // start alone, and 0 then means "starts with".
            const TOAuthEndpoints endpoints =
                ParseDiscovery(QByteArray::fromStdString(c.Document), issuer);
            EXPECT_EQ(endpoints.AuthorizationEndpoint.rfind("https://id.example.test/a", 0), 0u);
            EXPECT_EQ(endpoints.TokenEndpoint.rfind("https://id.example.test/t", 0), 0u);
        } else {
            try {
                ParseDiscovery(QByteArray::fromStdString(c.Document), issuer);
                // Reached when ParseDiscovery returns instead of throwing. ADD_FAILURE records the
                // failure without leaving the test, so the remaining rows still run.
                ADD_FAILURE() << "accepted";
            } catch (const EOAuthError& e) {
                EXPECT_NE(e.Message().find(c.Error), std::string::npos) << e.Message();
            }
        }
    }
    // The issuer ends in a slash here, and the path must be joined with one slash, not two. The
    // issuer's own path, /realm, stays in front of .well-known.
    EXPECT_EQ(DiscoveryUrl("https://id.example.test/realm/").toString().toStdString(),
              "https://id.example.test/realm/.well-known/openid-configuration");
    // Plain http only on the loopback, where a test provider runs.
    EXPECT_NO_THROW(CheckEndpointUrl("http://127.0.0.1:8080/token", "T"));
    EXPECT_THROW(CheckEndpointUrl("http://192.0.2.1/token", "T"), EOAuthError);
    EXPECT_THROW(CheckEndpointUrl("file:///etc/passwd", "T"), EOAuthError);
}

TEST(OAuthClient, TokenResponses) {
    // The time is handed in instead of read from the clock, so the expiry can be compared exactly,
    // with no tolerance for how long the test takes.
    const Clock::time_point now{1000s};
    // Refused means that the provider turned down the grant itself, which a new sign-in can cure;
    // of these rows only invalid_grant counts as that. Another OAuth error, such as invalid_client
    // with status 401, is a plain Error, as is an answer that cannot be used.
    enum TWant { Good, Refused, Error };
    const struct {
        int Status;
        // The bodies are mostly raw strings, so \r\n in one is a JSON escape and becomes a real
        // line end only when parsed. A token with a blank or a line end in it must be refused,
        // although the JSON around it is valid.
        std::string Body;
        TWant Want;
        std::string Refresh;                 // for Good
        // No value and 0 differ. An answer without expires_in leaves HasExpiry false, while
        // "expires_in":0 sets it and makes the token expire at now itself. A number written as
        // text, "120", counts like the number.
        std::optional<std::int64_t> Expires; // for Good: seconds after now
        std::string Message;                 // for Refused and Error: part of it
    } cases[] = {
        {200,
         R"({"access_token":"at1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt1"})",
         Good, "rt1", 3600, ""},
        {200, R"({"access_token":"at1","token_type":"bearer","expires_in":"120"})", Good, "", 120,
         ""},
        {200, R"({"access_token":"at1","token_type":"Bearer"})", Good, "", std::nullopt, ""},
        {200, R"({"access_token":"at1","token_type":"Bearer","expires_in":0})", Good, "", 0, ""},
        {400, R"({"error":"invalid_grant","error_description":"Token has been revoked."})", Refused,
         "", std::nullopt, "invalid_grant (Token has been revoked.)"},
        {401, R"({"error":"invalid_client"})", Error, "", std::nullopt, "refused: invalid_client"},
        {400, "{\"error\":\"invalid_request\",\"error_description\":\"bad\\u0007line\"}", Error, "",
         std::nullopt, "(bad\\x07line)"},
        {500, "<html>oops</html>", Error, "", std::nullopt, "HTTP 500"},
        {200, "<html>oops</html>", Error, "", std::nullopt, "not a JSON object"},
        {200, R"({"token_type":"Bearer"})", Error, "", std::nullopt, "no usable access token"},
        {200, R"({"access_token":"a b","token_type":"Bearer"})", Error, "", std::nullopt,
         "no usable access token"},
        {200, R"({"access_token":"at\r\nA1 LOGOUT","token_type":"Bearer"})", Error, "",
         std::nullopt, "no usable access token"},
        {200, R"({"access_token":"at1","token_type":"mac"})", Error, "", std::nullopt, "bearer"},
        {200, R"({"access_token":"at1","token_type":"Bearer","refresh_token":""})", Error, "",
         std::nullopt, "refresh token"},
        {200, R"({"access_token":"at1","token_type":"Bearer","expires_in":-5})", Error, "",
         std::nullopt, "expiry"},
        {200, R"({"access_token":"at1","token_type":"Bearer","expires_in":"soon"})", Error, "",
         std::nullopt, "expiry"},
        {200, R"({"access_token":"at1","token_type":"Bearer","expires_in":1.5})", Error, "",
         std::nullopt, "expiry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        const QByteArray body = QByteArray::fromStdString(c.Body);
        switch (c.Want) {
        case Good: {
            const TOAuthTokens tokens = ParseTokenResponse(c.Status, body, now);
            EXPECT_EQ(tokens.AccessToken, "at1");
            EXPECT_EQ(tokens.RefreshToken, c.Refresh);
            EXPECT_EQ(tokens.HasExpiry, c.Expires.has_value());
            if (c.Expires) {
                EXPECT_EQ(tokens.ExpiresAt - now, std::chrono::seconds(*c.Expires));
            }
            break;
        }
        // Both kinds share one call, and the type of the exception tells them apart. A grant
        // refusal goes to the first handler and any other EOAuthError to the second, so a row that
        // throws the wrong type fails on the comparison with c.Want.
        case Refused:
        case Error:
            try {
                ParseTokenResponse(c.Status, body, now);
                ADD_FAILURE() << "accepted";
            } catch (const EOAuthGrantRefused& e) {
                EXPECT_EQ(c.Want, Refused);
                EXPECT_NE(e.Message().find(c.Message), std::string::npos) << e.Message();
            } catch (const EOAuthError& e) {
                EXPECT_EQ(c.Want, Error);
                EXPECT_NE(e.Message().find(c.Message), std::string::npos) << e.Message();
            }
            break;
        }
    }
}

TEST(OAuthClient, ExpiryOnAFakeClock) {
    const Clock::time_point start{5000s};
    const TOAuthTokens tokens = ParseTokenResponse(
        200, R"({"access_token":"at","token_type":"Bearer","expires_in":3600})", start);
    const TOAuthTokens lasting =
        ParseTokenResponse(200, R"({"access_token":"at","token_type":"Bearer"})", start);
    // The token lasts 3600 seconds and a refresh is due 60 seconds before that: at 3539 it is
    // still good, at 3540 it is not. The margin keeps a token from running out between the check
    // and its use.
    const struct {
        std::chrono::seconds After;
        bool Refresh;
    } cases[] = {
        {0s, false}, {3539s, false}, {3540s, true}, {3600s, true}, {100000s, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokens.NeedsRefresh(start + c.After), c.Refresh) << c.After.count();
        // Without an expiry only a refused login asks for a new token.
        EXPECT_FALSE(lasting.NeedsRefresh(start + c.After));
    }
    // Tokens that no answer has filled ask for a refresh at once, in contrast to lasting, which
    // came from an answer that merely gave no expiry.
    EXPECT_TRUE(TOAuthTokens{}.NeedsRefresh(start));
    // A year is the longest any token is taken to last.
    const TOAuthTokens far = ParseTokenResponse(
        200, R"({"access_token":"at","token_type":"Bearer","expires_in":1e300})", start);
    // 366 days are 31622400 seconds. A lifetime of 1e300 fits in no integer count of the clock, so
    // it has to be cut down before it is converted, not after.
    EXPECT_EQ(far.ExpiresAt - start, std::chrono::seconds(366 * 24 * 3600));
}

TEST(OAuthClient, RedirectRequests) {
    const std::string state = "s-1_x";
    const struct {
        std::string Head;
        // NotOurs is for requests that are not the redirect: another path such as the icon a
        // browser asks for by itself, another method, or no request line at all. They are kept
        // apart from Failed so that a stray request need not end the sign-in.
        TRedirectAnswer::TKind Kind;
        // Values are compared after decoding: c%2F1 is the code c/1, and the plus signs in
        // User+said+no become blanks. The order of the parameters must not matter, so the two
        // granted rows have them in opposite order.
        std::string Text; // the code, or part of the reason
    } cases[] = {
        {"GET /?state=s-1_x&code=c%2F1 HTTP/1.1\r\nHost: x\r\n\r\n", TRedirectAnswer::Granted,
         "c/1"},
        {"GET /?code=c1&state=s-1_x&scope=a HTTP/1.0\r\n\r\n", TRedirectAnswer::Granted, "c1"},
        {"GET /?code=c1&state=other HTTP/1.1\r\n\r\n", TRedirectAnswer::Failed,
         "state did not match"},
        {"GET /?code=c1 HTTP/1.1\r\n\r\n", TRedirectAnswer::Failed, "state did not match"},
        {"GET /?error=access_denied&error_description=User+said+no&state=s-1_x HTTP/1.1\r\n\r\n",
         TRedirectAnswer::Failed, "refused: access_denied (User said no)"},
        // A forged error is a wrong state before anything else.
        {"GET /?error=access_denied&state=x HTTP/1.1\r\n\r\n", TRedirectAnswer::Failed,
         "state did not match"},
        {"GET /?state=s-1_x HTTP/1.1\r\n\r\n", TRedirectAnswer::Failed, "no code"},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", TRedirectAnswer::NotOurs, ""},
        {"POST /?code=c1&state=s-1_x HTTP/1.1\r\n\r\n", TRedirectAnswer::NotOurs, ""},
        {"garbage\r\n\r\n", TRedirectAnswer::NotOurs, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Head);
        const TRedirectAnswer answer = ParseRedirect(QByteArray::fromStdString(c.Head), state);
        EXPECT_EQ(answer.Kind, c.Kind);
        if (c.Kind == TRedirectAnswer::Granted) {
            EXPECT_EQ(answer.Code, c.Text);
        }
        if (c.Kind == TRedirectAnswer::Failed) {
            EXPECT_NE(answer.Why.find(c.Text), std::string::npos) << answer.Why;
        }
    }
}

TEST(OAuthClient, SettingsAndPresets) {
    TOAuthSettings settings;
    settings.Provider = "google";
    settings.ClientId = "id-1";
    settings.ClientSecret = "sec";
    TOAuthConfig config = ResolveOAuthSettings(settings);
    EXPECT_EQ(config.Scope, "https://mail.google.com/");
    EXPECT_EQ(config.Endpoints.TokenEndpoint, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(config.ClientSecret, "sec");
    // The earlier name was in small letters and this one has a capital, so both spellings have to
    // find their preset. A scope set by the user takes precedence over the one of the preset.
    settings.Provider = "Microsoft";
    settings.Scope = "custom";
    config = ResolveOAuthSettings(settings);
    EXPECT_EQ(config.Scope, "custom");
    // The preset is looked up directly, because config now holds the custom scope. Without
    // offline_access Microsoft issues no refresh token, and a sign-in could not outlast its first
    // access token.
    EXPECT_NE(FindOAuthPreset("microsoft")->Scope.find("offline_access"), std::string::npos);

    // Each row is wrong in one respect and sound in the others, so the message can be traced to
    // that cause. The last one, for example, has a good https issuer and lacks just the client id.
    const struct {
        TOAuthSettings Settings;
        std::string Error;
    } refused[] = {
        {{"Nowhere", "", "id", "", ""}, "not known"},
        {{"", "", "id", "", ""}, "provider is not specified"},
        {{"", "http://id.example.test", "id", "", ""}, "not an https address"},
        {{"", "https://id.example.test", "", "", ""}, "client id is not specified"},
    };
    for (const auto& c : refused) {
        try {
            ResolveOAuthSettings(c.Settings);
            ADD_FAILURE() << c.Error;
        } catch (const EOAuthError& e) {
            EXPECT_NE(e.Message().find(c.Error), std::string::npos) << e.Message();
        }
    }
}

// The preset a found server's name implies: its mail domains and the names under them, ignoring
// case and a final dot; a name that only ends in the same letters is no match.
TEST(OAuthClient, PresetOfAMailServer) {
    const std::pair<const char*, const char*> cases[] = {
        {"imap.gmail.com", "Google"},
        {"IMAP.GMAIL.COM.", "Google"},
        {"pop.googlemail.com", "Google"},
        {"outlook.office365.com", "Microsoft"},
        {"imap-mail.outlook.com", "Microsoft"},
        {"gmail.com", "Google"},
        {"notgmail.com", ""},
        {"gmail.com.example.org", ""},
        {"imap.example.org", ""},
        {"", ""},
    };
    for (const auto& [host, name] : cases) {
        // No match is a null pointer, which is compared as an empty name below. gmail.com itself
        // matches, notgmail.com lacks the dot before the domain, and gmail.com.example.org has the
        // domain in the wrong place.
        const TOAuthPreset* preset = OAuthPresetForHost(host);
        EXPECT_EQ(preset ? preset->Name : std::string(), name) << host;
    }
}

TEST(OAuthClient, AuthorizationUrlCarriesTheRequest) {
    TOAuthConfig config;
    config.ClientId = "my id";
    config.Scope = "mail offline";
    config.AuthorizationExtras = {{"prompt", "consent"}};
    // The address already has a query of its own. The request's parameters must be added to
    // tenant=a, not replace it.
    TOAuthEndpoints endpoints{"", "https://id.example.test/auth?tenant=a", "https://t"};
    const QUrl url =
        AuthorizationUrl(config, endpoints, "http://127.0.0.1:4242/", "st", "challenge");
    const QUrlQuery query(url);
    const auto item = [&query](const char* Name) {
        return query.queryItemValue(QLatin1String(Name), QUrl::FullyDecoded).toStdString();
    };
    EXPECT_EQ(url.host().toStdString(), "id.example.test");
    EXPECT_EQ(item("tenant"), "a");
    EXPECT_EQ(item("response_type"), "code");
    EXPECT_EQ(item("client_id"), "my id");
    EXPECT_EQ(item("redirect_uri"), "http://127.0.0.1:4242/");
    EXPECT_EQ(item("scope"), "mail offline");
    EXPECT_EQ(item("state"), "st");
    EXPECT_EQ(item("code_challenge"), "challenge");
    EXPECT_EQ(item("code_challenge_method"), "S256");
    EXPECT_EQ(item("prompt"), "consent");
    // With an empty scope the parameter is left out altogether; an empty "scope=" would be a
    // different request.
    config.Scope.clear();
    EXPECT_FALSE(QUrlQuery(AuthorizationUrl(config, endpoints, "http://127.0.0.1:1/", "st", "c"))
                     .hasQueryItem(QStringLiteral("scope")));
}

namespace {

// A token endpoint in the test: answers every POST with Answer and keeps the forms it got.
class TTokenEndpoint {
public:
    TTokenEndpoint() {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // Url() reads back the one it chose.
        EXPECT_TRUE(FServer.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&FServer, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = FServer.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A request may arrive in several pieces, with one readyRead for each. The
                    // bytes so far are kept in a property of the socket, so connections do not
                    // mix, and the handler returns until the request is complete.
                    QByteArray data = socket->property("data").toByteArray() + socket->readAll();
                    socket->setProperty("data", data);
                    const qsizetype end = data.indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const qsizetype at = data.indexOf("Content-Length:");
                    // 15 is the length of "Content-Length:". For "Content-Length: 61" the text
                    // from there to the end of the line is " 61", which is trimmed and read as 61.
                    const qsizetype length =
                        data.mid(at + 15, data.indexOf("\r\n", at) - at - 15).trimmed().toInt();
                    // The 4 is the blank line that ends the head. With the head ending at 100 and
                    // a length of 61, the request is complete at 165 bytes.
                    if (data.size() < end + 4 + length)
                        return;
                    // The form is kept before the answer is written, so it is in Forms by the time
                    // the client has its answer. Status and Answer are read at that moment too,
                    // and a test may change them until then.
                    Forms.push_back(data.mid(end + 4, length));
                    socket->write("HTTP/1.1 " + Status +
                                  "\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                  QByteArray::number(Answer.size()) +
                                  "\r\nConnection: close\r\n\r\n" + Answer);
                    // This closes the connection only after the bytes written above have gone out;
                    // abort() would drop them.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    std::string Url() const {
        return "http://127.0.0.1:" + std::to_string(FServer.serverPort()) + "/token";
    }

    QByteArray Status = "200 OK";
    QByteArray Answer =
        R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1"})";
    std::vector<QByteArray> Forms;

private:
    QTcpServer FServer;
};

// One sign-in against the endpoint; Browser plays the browser with the page it is sent to.
struct TOutcome {
    bool Ended = false;
    std::optional<TOAuthTokens> Tokens;
    std::string Why;
    QUrl Page;
};
TOutcome SignIn(TTokenEndpoint& Endpoint,
                const std::function<void(TOAuthSignIn&, const QUrl&)>& Browser,
                std::chrono::milliseconds Bound = 20s) {
    TOAuthConfig config;
    config.ClientId = "cid";
    config.Scope = "mail";
    config.Endpoints = {"", "https://id.example.test/auth", Endpoint.Url()};
    TOutcome outcome;
    // The browser callback needs the sign-in, which does not exist while the callback is being
    // made. The lambda therefore takes this pointer by reference, and it is set before Start(),
    // which is where the flow begins.
    TOAuthSignIn* flow = nullptr;
    // Declared after outcome, so it is destroyed first: its callbacks write into outcome and must
    // not outlive it.
    auto signIn = std::make_unique<TOAuthSignIn>(config, [&](const QUrl& Url) {
        outcome.Page = Url;
        Browser(*flow, Url);
    });
    flow = signIn.get();
    flow->Bound = Bound;
    flow->OnSignedIn = [&](const TOAuthTokens& Tokens) {
        outcome.Tokens = Tokens;
        outcome.Ended = true;
    };
    flow->OnFailed = [&](const std::string& Why) {
        outcome.Why = Why;
        outcome.Ended = true;
    };
    flow->Start();
    EXPECT_TRUE(apptest::WaitUntil([&] { return outcome.Ended; }));
    return outcome;
}

// The browser coming back to the redirect with Query; the page it is shown goes to Page.
QUrl RedirectOf(const QUrl& Page) {
    return QUrl(QUrlQuery(Page).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
}

void Redirect(const QUrl& Page, const QString& Query, QByteArray* Shown = nullptr) {
    const QUrl redirect = RedirectOf(Page);
    // The socket has no parent and deletes itself once disconnected. Redirect returns before the
    // connection is made, so the lambdas hold copies of what they need; Shown is a bare pointer,
    // and its target must live until the answer has been read.
    auto* socket = new QTcpSocket;
    QObject::connect(socket, &QTcpSocket::connected, socket, [socket, Query] {
        socket->write("GET /?" + Query.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, Shown] {
        if (Shown != nullptr)
            *Shown += socket->readAll();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(redirect.port()));
}

QString State(const QUrl& Page) {
    return QUrlQuery(Page).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
}

} // namespace

TEST(OAuthSignIn, CodeExchangedWithTheVerifier) {
    apptest::EnsureApplication();
    TTokenEndpoint endpoint;
    QByteArray shown;
    const TOutcome outcome = SignIn(endpoint, [&](TOAuthSignIn&, const QUrl& Page) {
        Redirect(Page, "code=the-code&state=" + State(Page), &shown);
    });
    // An assertion and not an expectation, since the lines below dereference the tokens.
    ASSERT_TRUE(outcome.Tokens) << outcome.Why;
    EXPECT_EQ(outcome.Tokens->AccessToken, "at-1");
    EXPECT_EQ(outcome.Tokens->RefreshToken, "rt-1");
    const QUrl redirect = RedirectOf(outcome.Page);
    EXPECT_EQ(redirect.host().toStdString(), "127.0.0.1");
    EXPECT_GT(redirect.port(), 0);
    ASSERT_EQ(endpoint.Forms.size(), 1u);
    const QUrlQuery form(QString::fromUtf8(endpoint.Forms[0]));
    const auto item = [&form](const char* Name) {
        return form.queryItemValue(QLatin1String(Name), QUrl::FullyDecoded).toStdString();
    };
    EXPECT_EQ(item("grant_type"), "authorization_code");
    EXPECT_EQ(item("code"), "the-code");
    EXPECT_EQ(item("client_id"), "cid");
    // The provider compares this address with the one in the authorization request, so it has to
    // be the same text, including the port chosen for this sign-in.
    EXPECT_EQ(item("redirect_uri"), redirect.toString().toStdString());
    // The verifier sent belongs to the challenge the browser carried.
    EXPECT_EQ(
        PkceChallenge(item("code_verifier")),
        QUrlQuery(outcome.Page).queryItemValue(QStringLiteral("code_challenge")).toStdString());
    // The sign-in can end before the browser's socket has read its page, so the page is waited for
    // separately.
    EXPECT_TRUE(apptest::WaitUntil([&] { return shown.contains("You can close this page"); }));
}

TEST(OAuthSignIn, EndsWithAReason) {
    apptest::EnsureApplication();
    const struct {
        const char* Name;
        std::function<void(TOAuthSignIn&, const QUrl&)> Browser;
        // An empty Answer leaves the endpoint's default, a good token answer. The rows that use it
        // therefore fail because of the redirect or the cancelling, not because of the tokens.
        QByteArray Status, Answer;
        std::string Why;
    } cases[] = {
        {"wrong state",
         [](TOAuthSignIn&, const QUrl& Page) { Redirect(Page, "code=c&state=forged"); }, "200 OK",
         "", "state did not match"},
        {"error redirect",
         [](TOAuthSignIn&, const QUrl& Page) {
             Redirect(Page, "error=access_denied&state=" + State(Page));
         },
         "200 OK", "", "refused: access_denied"},
        {"cancel", [](TOAuthSignIn& Flow, const QUrl&) { Flow.Cancel(); }, "200 OK", "",
         "The sign-in was cancelled"},
        {"code refused",
         [](TOAuthSignIn&, const QUrl& Page) { Redirect(Page, "code=c&state=" + State(Page)); },
         "400 Bad Request", R"({"error":"invalid_grant"})", "refused: invalid_grant"},
        {"no refresh token",
         [](TOAuthSignIn&, const QUrl& Page) { Redirect(Page, "code=c&state=" + State(Page)); },
         "200 OK", R"({"access_token":"a","token_type":"Bearer"})", "gave no refresh token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTokenEndpoint endpoint;
        endpoint.Status = c.Status;
        if (!c.Answer.isEmpty())
            endpoint.Answer = c.Answer;
        const TOutcome outcome = SignIn(endpoint, c.Browser);
        EXPECT_FALSE(outcome.Tokens);
        EXPECT_NE(outcome.Why.find(c.Why), std::string::npos) << outcome.Why;
        // Nothing is listening for a code any more.
        const QUrl redirect = RedirectOf(outcome.Page);
        // port() is -1 when the page had no redirect address. The probe below would then fail to
        // connect for the wrong reason and look like a pass.
        ASSERT_GT(redirect.port(), 0);
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(redirect.port()));
        EXPECT_FALSE(probe.waitForConnected(1000));
    }
}

TEST(OAuthSignIn, BoundedWaitAndEndpointDown) {
    apptest::EnsureApplication();
    {
        TTokenEndpoint endpoint;
        const TOutcome outcome = SignIn(
            endpoint, [](TOAuthSignIn&, const QUrl&) {}, 50ms);
        EXPECT_EQ(outcome.Why, "The sign-in was not completed in time");
    }
    std::string down;
    {
        // This endpoint exists just long enough to get a free port. It stops listening at the end
        // of the block, so a connection to the address kept in down is refused.
        TTokenEndpoint closed;
        down = closed.Url();
    }
    TTokenEndpoint endpoint;
    TOAuthConfig config;
    config.ClientId = "cid";
    config.Endpoints = {"", "https://id.example.test/auth", down};
    try {
        RefreshOAuthTokens(
            config, "rt", [] { return Clock::now(); }, 5s);
        ADD_FAILURE() << "refreshed";
    } catch (const EOAuthError& e) {
        EXPECT_NE(e.Message().find("The token endpoint could not be reached"), std::string::npos)
            << e.Message();
    }
    // A refresh keeps the refresh token the provider did not replace.
    config.Endpoints.TokenEndpoint = endpoint.Url();
    endpoint.Answer = R"({"access_token":"at-2","token_type":"Bearer","expires_in":60})";
    const TOAuthTokens tokens = RefreshOAuthTokens(config, "rt-old", [] { return Clock::now(); });
    EXPECT_EQ(tokens.AccessToken, "at-2");
    EXPECT_EQ(tokens.RefreshToken, "rt-old");
    ASSERT_EQ(endpoint.Forms.size(), 1u);
    // The whole body is compared, so the order of the fields counts. The config has no client
    // secret and no scope, and neither may appear as an empty field.
    EXPECT_EQ(endpoint.Forms[0], "grant_type=refresh_token&refresh_token=rt-old&client_id=cid");
}
