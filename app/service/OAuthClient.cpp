/*
 * Obtains OAuth 2.0 tokens for a mailbox, either through the user's browser or from a refresh
 * token obtained earlier. Settings are first resolved into a config that carries either ready
 * endpoints or an issuer, whose discovery document then supplies them. The interactive path
 * listens on the loopback, opens the authorization page with a new state and PKCE challenge, takes
 * the code from the redirect and posts it with the verifier to the token endpoint. The refresh
 * path waits on a local event loop instead, but reads the answer with the same parser. The free
 * functions report errors by throwing EOAuthError; the sign-in object turns them into OnFailed,
 * with FDone letting through one outcome at most.
 */
#include "service/OAuthClient.h"

#include "core/msstrutils.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <limits>

// A distributor may build in the client ids (and the secret, where the provider's model for
// installed programs has one) it registered; without them each mailbox names its own.
#ifndef POSTWATCH_GOOGLE_CLIENT_ID
#define POSTWATCH_GOOGLE_CLIENT_ID ""
#endif
#ifndef POSTWATCH_GOOGLE_CLIENT_SECRET
#define POSTWATCH_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef POSTWATCH_MICROSOFT_CLIENT_ID
#define POSTWATCH_MICROSOFT_CLIENT_ID ""
#endif

namespace {

// In bytes, summed over all reads of one connection. Accept tests it before looking for the end of
// the head, so a complete head above this size is dropped too.
constexpr qsizetype MaxRequestHead = 8192;
constexpr std::size_t MaxProviderText = 200;

// Text from the provider, made safe for the log and cut short.
std::string ProviderText(const QString& Text) {
    // Escaping comes before the cut because it can lengthen the text: the limit then holds for
    // what is really logged. An escaped text of 250 bytes ends up as 200 bytes plus the three
    // dots.
    std::string text = ms::EscapeControls(Text.toUtf8().toStdString());
    if (text.size() > MaxProviderText)
        text = text.substr(0, MaxProviderText) + "...";
    return text;
}

// The host must match exactly, apart from the case of localhost. QUrl gives an IPv6 host without
// its brackets, hence the bare ::1.
bool Loopback(const QUrl& Url) {
    const QString host = Url.host();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") ||
           host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

// A token goes into a SASL message: printable ASCII without blanks only.
bool TokenText(const std::string& Token) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they fail the
    // first comparison, as positive ones the second.
    return !Token.empty() &&
           std::all_of(Token.begin(), Token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

QString Q(const std::string& Text) {
    return QString::fromStdString(Text);
}

// Takes off one slash only, so that an issuer written with and without its final slash compares
// equal.
std::string StripSlash(std::string Text) {
    if (!Text.empty() && Text.back() == '/')
        Text.pop_back();
    return Text;
}

QNetworkRequest TokenRequest(const std::string& Endpoint) {
    QNetworkRequest request{QUrl(Q(Endpoint))};
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    // The form holds a code with its verifier, or a refresh token, and perhaps the client secret,
    // so it must not be sent on to wherever a redirect points. A 3xx answer comes back as it is
    // and ParseTokenResponse rejects it, since its status is not 200.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// What a failed transfer says, without the URL's query.
std::string TransferFailure(QNetworkReply* Reply, const std::string& What) {
    return What + " could not be reached: " + ProviderText(Reply->errorString());
}

// The status of a reply, 0 when no HTTP answer came.
int StatusOf(QNetworkReply* Reply) {
    // Without an HTTP answer the attribute is an invalid QVariant, which toInt turns into 0.
    return Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

void AddForm(QUrlQuery& Form, const char* Name, const std::string& Value) {
    // The value is encoded before it is added because QUrlQuery leaves a plus as it is, and a form
    // decoder would read that as a blank. A value "a+b" thus goes out as "a%2Bb".
    Form.addQueryItem(QLatin1String(Name), QString::fromUtf8(QUrl::toPercentEncoding(Q(Value))));
}

} // namespace

// ---- Providers and settings ------------------------------------------------------------------

const std::vector<TOAuthPreset>& OAuthPresets() {
    // The list is static and constant, so the pointers handed out by FindOAuthPreset stay valid
    // while the program runs. Both presets ask for a refresh token, Google's by its extra
    // parameters and Microsoft's by the offline_access scope; without one the sign-in fails at the
    // end of Exchange.
    static const std::vector<TOAuthPreset> presets = {
        {"Google",
         {"https://accounts.google.com", "https://accounts.google.com/o/oauth2/v2/auth",
          "https://oauth2.googleapis.com/token"},
         "https://mail.google.com/",
         true,
         {{"access_type", "offline"}, {"prompt", "consent"}},
         POSTWATCH_GOOGLE_CLIENT_ID,
         POSTWATCH_GOOGLE_CLIENT_SECRET},
        {"Microsoft",
         {"https://login.microsoftonline.com/common/v2.0",
          "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
          "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
         "https://outlook.office.com/IMAP.AccessAsUser.All "
         "https://outlook.office.com/POP.AccessAsUser.All offline_access",
         false,
         {},
         POSTWATCH_MICROSOFT_CLIENT_ID,
         ""},
    };
    return presets;
}

const TOAuthPreset* FindOAuthPreset(const std::string& Name) {
    for (const TOAuthPreset& preset : OAuthPresets()) {
        // Names compare without regard to case, so "google" in the settings finds "Google".
        if (ms::LowerCase(preset.Name) == ms::LowerCase(Name))
            return &preset;
    }
    return nullptr;
}

const TOAuthPreset* OAuthPresetForHost(const std::string& Host) {
    // The domains of the presets' mail servers.
    static const std::pair<const char*, const char*> domains[] = {
        {"gmail.com", "Google"},      {"googlemail.com", "Google"},   {"google.com", "Google"},
        {"outlook.com", "Microsoft"}, {"office365.com", "Microsoft"}, {"hotmail.com", "Microsoft"},
        {"live.com", "Microsoft"},
    };
    std::string host = ms::LowerCase(Host);
    // A fully qualified host name may end in a dot: "imap.gmail.com." is looked up as
    // "imap.gmail.com".
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    for (const auto& [domain, name] : domains) {
        const std::string d = domain;
        // The dot in front of the domain keeps the match on a label boundary: "imap.gmail.com"
        // ends with ".gmail.com" and matches, "notgmail.com" does not.
        if (host == d || (host.size() > d.size() && host.ends_with("." + d)))
            return FindOAuthPreset(name);
    }
    return nullptr;
}

// A named provider wins over an issuer: when both are set, the issuer is ignored and not copied
// into the config. That matters later, because a non-empty Issuer is what makes Start and
// RefreshOAuthTokens fetch a discovery document instead of using Endpoints.
TOAuthConfig ResolveOAuthSettings(const TOAuthSettings& Settings) {
    TOAuthConfig config;
    config.ClientId = Settings.ClientId;
    config.ClientSecret = Settings.ClientSecret;
    config.Scope = Settings.Scope;
    if (!Settings.Provider.empty()) {
        const TOAuthPreset* preset = FindOAuthPreset(Settings.Provider);
        if (preset == nullptr)
            throw EOAuthError("Sign-in provider \"" + ms::EscapeControls(Settings.Provider) +
                              "\" is not known");
        config.Endpoints = preset->Endpoints;
        config.AuthorizationExtras = preset->AuthorizationExtras;
        if (config.Scope.empty())
            config.Scope = preset->Scope;
        // The preset's secret belongs to the preset's client id, so it is considered only when
        // that id is used. A mailbox with its own id and no secret keeps the secret empty rather
        // than getting one that does not match.
        if (config.ClientId.empty()) {
            config.ClientId = preset->DefaultClientId;
            if (config.ClientSecret.empty())
                config.ClientSecret = preset->DefaultClientSecret;
        }
    } else if (!Settings.Issuer.empty()) {
        // Checked here, before anything is fetched, because the discovery document is requested
        // from this address.
        CheckEndpointUrl(Settings.Issuer, "The sign-in issuer");
        config.Issuer = Settings.Issuer;
    } else {
        throw EOAuthError("Sign-in provider is not specified");
    }
    if (config.ClientId.empty())
        throw EOAuthError("Sign-in client id is not specified");
    return config;
}

// ---- PKCE and state --------------------------------------------------------------------------

std::string PkceChallenge(const std::string& Verifier) {
    // The hash is taken over the verifier's text as it will be sent, not over the random bytes
    // behind it, since the provider repeats this calculation on the text it receives.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(Verifier), QCryptographicHash::Sha256);
    return digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string RandomUrlText(int Bytes) {
    QByteArray raw(Bytes, '\0');
    // system() draws from the operating system's generator, not a seeded one, as the state and the
    // verifier must be unpredictable.
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

TPkcePair MakePkcePair() {
    TPkcePair pair;
    // 32 random bytes give 43 characters of unpadded base64url, the shortest verifier that PKCE
    // allows. Fewer bytes here would make providers refuse it.
    pair.Verifier = RandomUrlText(32);
    pair.Challenge = PkceChallenge(pair.Verifier);
    return pair;
}

// ---- Endpoints -------------------------------------------------------------------------------

void CheckEndpointUrl(const std::string& Url, const std::string& What) {
    // Codes, tokens and secrets travel to these addresses, so plain http is accepted for a
    // loopback host only. The separate host test catches an address that parses but names no host.
    const QUrl url(Q(Url), QUrl::StrictMode);
    const bool secure = url.scheme() == QLatin1String("https");
    const bool loopback = url.scheme() == QLatin1String("http") && Loopback(url);
    if (!url.isValid() || url.host().isEmpty() || !(secure || loopback))
        throw EOAuthError(What + " is not an https address: " + ms::EscapeControls(Url));
}

QUrl DiscoveryUrl(const std::string& Issuer) {
    // Removing the final slash first avoids a double slash before the well-known path.
    return QUrl(Q(StripSlash(Issuer) + "/.well-known/openid-configuration"));
}

TOAuthEndpoints ParseDiscovery(const QByteArray& Document, const std::string& Issuer) {
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(Document, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject())
        throw EOAuthError("The sign-in provider's configuration is not a JSON object");
    const QJsonObject object = json.object();
    TOAuthEndpoints endpoints;
    endpoints.Issuer = object.value(QLatin1String("issuer")).toString().toStdString();
    // The document must be the issuer's own: one naming another issuer could send the code and
    // the verifier anywhere.
    if (StripSlash(endpoints.Issuer) != StripSlash(Issuer))
        throw EOAuthError("The sign-in provider's configuration names another issuer");
    endpoints.AuthorizationEndpoint =
        object.value(QLatin1String("authorization_endpoint")).toString().toStdString();
    endpoints.TokenEndpoint =
        object.value(QLatin1String("token_endpoint")).toString().toStdString();
    // toString gives an empty string for a missing field and for one that is not a string, so this
    // one test covers both.
    if (endpoints.AuthorizationEndpoint.empty() || endpoints.TokenEndpoint.empty())
        throw EOAuthError("The sign-in provider's configuration has no authorization or token "
                          "endpoint");
    // The issuer's own address was checked before, but these two come from the document and may
    // name other hosts, so they must pass the same test.
    CheckEndpointUrl(endpoints.AuthorizationEndpoint, "The authorization endpoint");
    CheckEndpointUrl(endpoints.TokenEndpoint, "The token endpoint");
    const auto offers = [&object](const char* List, const char* Item) {
        const QJsonValue value = object.value(QLatin1String(List));
        // A list that is absent or not an array counts as offering the item, because providers may
        // leave these fields out. Only a list that is there and lacks the item refuses: one with
        // just "plain" fails the S256 test, and so does an empty one.
        return !value.isArray() || value.toArray().contains(QJsonValue(QLatin1String(Item)));
    };
    if (!offers("response_types_supported", "code"))
        throw EOAuthError("The sign-in provider does not offer the authorization code flow");
    if (!offers("code_challenge_methods_supported", "S256"))
        throw EOAuthError("The sign-in provider does not offer S256 proof keys");
    return endpoints;
}

QUrl AuthorizationUrl(const TOAuthConfig& Config, const TOAuthEndpoints& Endpoints,
                      const QString& RedirectUri, const std::string& State,
                      const std::string& Challenge) {
    QUrl url(Q(Endpoints.AuthorizationEndpoint));
    // Starts from the query the endpoint may already carry, so that its own parameters survive the
    // setQuery below.
    QUrlQuery query(url);
    AddForm(query, "response_type", "code");
    AddForm(query, "client_id", Config.ClientId);
    AddForm(query, "redirect_uri", RedirectUri.toStdString());
    // No scope at all leaves it to the provider's default.
    if (!Config.Scope.empty())
        AddForm(query, "scope", Config.Scope);
    AddForm(query, "state", State);
    AddForm(query, "code_challenge", Challenge);
    AddForm(query, "code_challenge_method", "S256");
    // Extras are appended, not substituted: one with the name of a parameter above would be sent
    // twice.
    for (const auto& [name, value] : Config.AuthorizationExtras)
        AddForm(query, name.c_str(), value);
    url.setQuery(query);
    return url;
}

// ---- Tokens ----------------------------------------------------------------------------------

bool TOAuthTokens::NeedsRefresh(std::chrono::steady_clock::time_point Now) const {
    if (AccessToken.empty())
        return true;
    // A token without a stated expiry is kept in use. Otherwise it counts as due from exactly
    // Margin before ExpiresAt, so that it does not run out while being used. The steady clock
    // makes this independent of changes to the system time.
    return HasExpiry && Now + Margin >= ExpiresAt;
}

TOAuthTokens ParseTokenResponse(int Status, const QByteArray& Body,
                                std::chrono::steady_clock::time_point Now) {
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(Body, &error);
    // For a body that is not JSON, or not an object, this is an empty object, so the error lookup
    // below works before the body has been validated.
    const QJsonObject object = json.object();
    const QString code = object.value(QLatin1String("error")).toString();
    // Looked at before the status, because token endpoints send their error object with a status
    // such as 400; testing the status first would lose the provider's explanation.
    if (!code.isEmpty()) {
        std::string why = "The sign-in provider refused: " + ProviderText(code);
        const QString description = object.value(QLatin1String("error_description")).toString();
        if (!description.isEmpty())
            why += " (" + ProviderText(description) + ")";
        // A type of its own lets a caller tell a grant that is no longer accepted, which needs a
        // new sign-in, from other refusals.
        if (code == QLatin1String("invalid_grant"))
            throw EOAuthGrantRefused(why);
        throw EOAuthError(why);
    }
    if (Status != 200)
        throw EOAuthError("The token endpoint answered HTTP " + std::to_string(Status));
    if (error.error != QJsonParseError::NoError || !json.isObject())
        throw EOAuthError("The token endpoint's answer is not a JSON object");
    TOAuthTokens tokens;
    tokens.AccessToken = object.value(QLatin1String("access_token")).toString().toStdString();
    if (!TokenText(tokens.AccessToken))
        throw EOAuthError("The token endpoint's answer has no usable access token");
    const QString type = object.value(QLatin1String("token_type")).toString();
    if (type.compare(QLatin1String("Bearer"), Qt::CaseInsensitive) != 0)
        throw EOAuthError("The token endpoint's answer is not a bearer token");
    const QJsonValue refresh = object.value(QLatin1String("refresh_token"));
    // An absent refresh token is allowed here and left empty for the callers to handle:
    // RefreshOAuthTokens keeps the old one, Exchange fails. One that is present but null, empty or
    // not a string is an error.
    if (!refresh.isUndefined()) {
        tokens.RefreshToken = refresh.toString().toStdString();
        if (!TokenText(tokens.RefreshToken))
            throw EOAuthError("The token endpoint's answer has no usable refresh token");
    }
    const QJsonValue expires = object.value(QLatin1String("expires_in"));
    // A missing or null expiry leaves HasExpiry unset.
    if (!expires.isUndefined() && !expires.isNull()) {
        // Some providers send the number as text.
        bool ok = true;
        // A value that is neither text nor a number becomes -1 and is caught by the sign test
        // below. The text "3600" and the number 3600 give the same result.
        double seconds =
            expires.isString() ? expires.toString().toDouble(&ok) : expires.toDouble(-1);
        // Zero is accepted; fractions such as 3599.5, negative values, infinities and NaN are not.
        if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds != std::floor(seconds))
            throw EOAuthError("The token endpoint's answer has no valid expiry");
        // A year at most: the sum below must not overflow, and no token lives longer.
        seconds = std::min(seconds, 366.0 * 24 * 3600);
        tokens.HasExpiry = true;
        // After the cap the value is at most 31622400, so the conversion to an integer is well
        // defined.
        tokens.ExpiresAt = Now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
    }
    return tokens;
}

QByteArray CodeExchangeForm(const TOAuthConfig& Config, const std::string& Code,
                            const QString& RedirectUri, const std::string& Verifier) {
    QUrlQuery form;
    AddForm(form, "grant_type", "authorization_code");
    AddForm(form, "code", Code);
    // Must be the same address, port included, as in the authorization request, since the provider
    // compares the two.
    AddForm(form, "redirect_uri", RedirectUri.toStdString());
    AddForm(form, "client_id", Config.ClientId);
    // A client without a secret leaves the field out altogether instead of sending it empty.
    if (!Config.ClientSecret.empty())
        AddForm(form, "client_secret", Config.ClientSecret);
    AddForm(form, "code_verifier", Verifier);
    // FullyEncoded keeps the percent encoding that AddForm applied; a decoded query would let an
    // ampersand or a plus inside a value change the form.
    return form.query(QUrl::FullyEncoded).toUtf8();
}

// No scope is sent, which asks for the scope already granted.
QByteArray RefreshForm(const TOAuthConfig& Config, const std::string& RefreshToken) {
    QUrlQuery form;
    AddForm(form, "grant_type", "refresh_token");
    AddForm(form, "refresh_token", RefreshToken);
    AddForm(form, "client_id", Config.ClientId);
    if (!Config.ClientSecret.empty())
        AddForm(form, "client_secret", Config.ClientSecret);
    return form.query(QUrl::FullyEncoded).toUtf8();
}

namespace {

// One request on a loop of the calling thread, at most Bound; the status and body of the answer.
struct TAnswer {
    int Status = 0;
    QByteArray Body;
};
// A null Form makes this a GET, otherwise a POST. An HTTP error status is returned like any other
// answer, because the body of a 400 may hold the error that ParseTokenResponse reports; only the
// lack of any HTTP answer throws.
TAnswer Transfer(QNetworkAccessManager& Network, const QNetworkRequest& Request,
                 const QByteArray* Form, std::chrono::milliseconds Bound, const std::string& What) {
    QNetworkRequest request(Request);
    request.setTransferTimeout(static_cast<int>(Bound.count()));
    std::unique_ptr<QNetworkReply> reply(Form != nullptr ? Network.post(request, *Form)
                                                         : Network.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // If the reply has already finished, its signal is past and nothing would quit the loop.
    if (!reply->isFinished())
        loop.exec();
    TAnswer answer{StatusOf(reply.get()), reply->readAll()};
    if (answer.Status == 0)
        throw EOAuthError(TransferFailure(reply.get(), What));
    return answer;
}

} // namespace

TOAuthTokens RefreshOAuthTokens(const TOAuthConfig& Config, const std::string& RefreshToken,
                                const TOAuthClock& Clock, std::chrono::milliseconds Bound) {
    QNetworkAccessManager network;
    TOAuthEndpoints endpoints = Config.Endpoints;
    // With an issuer the endpoints are discovered anew at each refresh, and Bound applies
    // separately to the discovery and to the token request.
    if (!Config.Issuer.empty()) {
        QNetworkRequest request(DiscoveryUrl(Config.Issuer));
        const TAnswer answer = Transfer(network, request, nullptr, Bound, "The sign-in provider");
        if (answer.Status != 200)
            throw EOAuthError("The sign-in provider's configuration could not be read (HTTP " +
                              std::to_string(answer.Status) + ")");
        endpoints = ParseDiscovery(answer.Body, Config.Issuer);
    }
    const QByteArray form = RefreshForm(Config, RefreshToken);
    const TAnswer answer = Transfer(network, TokenRequest(endpoints.TokenEndpoint), &form, Bound,
                                    "The token endpoint");
    // The clock is read after the answer has come, so the lifetime counts from its receipt.
    TOAuthTokens tokens = ParseTokenResponse(answer.Status, answer.Body, Clock());
    // A provider may omit the refresh token when the old one stays valid. Carrying it over means
    // that the caller can store the result as it is.
    if (tokens.RefreshToken.empty())
        tokens.RefreshToken = RefreshToken;
    return tokens;
}

// ---- Redirect --------------------------------------------------------------------------------

TRedirectAnswer ParseRedirect(const QByteArray& RequestHead, const std::string& ExpectedState) {
    // The early returns below leave Kind at its initial value, for requests that are not the
    // redirect at all.
    TRedirectAnswer answer;
    const qsizetype end = RequestHead.indexOf("\r\n");
    const QList<QByteArray> words = RequestHead.left(end < 0 ? RequestHead.size() : end).split(' ');
    // Expects a request line such as "GET /?state=x&code=y HTTP/1.1": exactly three words, of
    // which the second is the target.
    if (words.size() != 3 || words[0] != "GET" || !words[2].startsWith("HTTP/1."))
        return answer;
    const QUrl target(QString::fromLatin1(words[1]), QUrl::StrictMode);
    // The redirect address has the path "/". Browsers also ask the same port for things like
    // /favicon.ico, and such a request must not end the sign-in.
    if (!target.isValid() || target.path() != QLatin1String("/"))
        return answer;
    // The provider's redirect is form-encoded: a plus is a blank.
    const QUrlQuery query(target.query(QUrl::FullyEncoded).replace(QLatin1Char('+'), "%20"));
    // From here on the request counts as a sign-in answer: each return before the last one is a
    // failure with its reason in Why.
    answer.Kind = TRedirectAnswer::Failed;
    // The state first: an answer to another sign-in, or one made up by a page the user visited,
    // is never taken, whatever it says.
    if (query.queryItemValue(QLatin1String("state"), QUrl::FullyDecoded).toStdString() !=
        ExpectedState) {
        answer.Why = "The sign-in answer did not belong to this sign-in (its state did not match)";
        return answer;
    }
    const QString error = query.queryItemValue(QLatin1String("error"), QUrl::FullyDecoded);
    if (!error.isEmpty()) {
        answer.Why = "The sign-in provider refused: " + ProviderText(error);
        const QString description =
            query.queryItemValue(QLatin1String("error_description"), QUrl::FullyDecoded);
        if (!description.isEmpty())
            answer.Why += " (" + ProviderText(description) + ")";
        return answer;
    }
    answer.Code = query.queryItemValue(QLatin1String("code"), QUrl::FullyDecoded).toStdString();
    if (answer.Code.empty()) {
        answer.Why = "The sign-in answer carried no code";
        return answer;
    }
    answer.Kind = TRedirectAnswer::Granted;
    return answer;
}

// ---- The sign-in -----------------------------------------------------------------------------

TOAuthSignIn::TOAuthSignIn(TOAuthConfig Config, std::function<void(const QUrl&)> OpenBrowser,
                           QObject* Parent)
    : QObject(Parent), FConfig(std::move(Config)), FOpenBrowser(std::move(OpenBrowser)),
      FNetwork(new QNetworkAccessManager(this)), FTimer(new QTimer(this)) {
    // The timer runs once and covers the whole sign-in, including the time the user spends in the
    // browser.
    FTimer->setSingleShot(true);
    connect(FTimer, &QTimer::timeout, this,
            [this] { Fail("The sign-in was not completed in time"); });
}

TOAuthSignIn::~TOAuthSignIn() {
    // Set before the abort, which emits finished at once: the reply's handler then returns without
    // calling back from an object under destruction.
    FDone = true;
    if (FReply != nullptr)
        FReply->abort();
}

void TOAuthSignIn::Start() {
    // An object serves one sign-in; a second call does nothing, even after the first has ended.
    if (FStarted)
        return;
    FStarted = true;
    FTimer->start(Bound);
    if (FConfig.Issuer.empty()) {
        // Out of the caller's hands first, so that it always hears the end from the loop.
        QTimer::singleShot(0, this, [this] { Listen(FConfig.Endpoints); });
        return;
    }
    QNetworkRequest request(DiscoveryUrl(FConfig.Issuer));
    request.setTransferTimeout(30000);
    FReply = FNetwork->get(request);
    connect(FReply, &QNetworkReply::finished, this, [this] {
        // FReply is cleared first, so that Finish, reached through Fail, does not abort a reply
        // that is already done. Deletion is deferred because this runs inside the reply's own
        // signal and its body is still read below.
        QNetworkReply* reply = std::exchange(FReply, nullptr);
        reply->deleteLater();
        if (FDone)
            return;
        const int status = StatusOf(reply);
        if (status == 0)
            return Fail(TransferFailure(reply, "The sign-in provider"));
        if (status != 200)
            return Fail("The sign-in provider's configuration could not be read (HTTP " +
                        std::to_string(status) + ")");
        // Caught here because an exception must not escape from a slot into Qt's event loop.
        try {
            Listen(ParseDiscovery(reply->readAll(), FConfig.Issuer));
        } catch (const EOAuthError& e) {
            Fail(e.Message());
        }
    });
}

void TOAuthSignIn::Cancel() {
    // Reported through OnFailed like any other failure; once the sign-in has ended this does
    // nothing.
    Fail("The sign-in was cancelled");
}

void TOAuthSignIn::Listen(const TOAuthEndpoints& Endpoints) {
    // The call queued by Start may run after a Cancel, and must then neither listen nor open a
    // browser.
    if (FDone)
        return;
    FEndpoints = Endpoints;
    FServer = new QTcpServer(this);
    // Port 0 lets the system choose a free port. Listening has to come first, since the redirect
    // address contains that port and the browser may be sent back at any time after the page
    // opens.
    if (!FServer->listen(QHostAddress::LocalHost, 0))
        return Fail("The sign-in could not listen on the loopback: " +
                    FServer->errorString().toStdString());
    connect(FServer, &QTcpServer::newConnection, this, &TOAuthSignIn::Accept);
    FRedirectUri = QStringLiteral("http://127.0.0.1:%1/").arg(FServer->serverPort());
    FPkce = MakePkcePair();
    // The state ties the redirect to this sign-in: ParseRedirect compares it with what comes back.
    // 16 random bytes give 22 characters.
    FState = RandomUrlText(16);
    FPage = AuthorizationUrl(FConfig, FEndpoints, FRedirectUri, FState, FPkce.Challenge);
    if (FOpenBrowser)
        FOpenBrowser(FPage);
}

void TOAuthSignIn::Accept() {
    // One newConnection signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = FServer->nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // Once a connection has been answered, further bytes on it are ignored, so one
            // connection cannot deliver a second code.
            if (FDone || socket->property("answered").toBool())
                return;
            // A request may arrive in several pieces. What has come so far is kept in a property
            // of the socket, so each connection gathers its own head.
            QByteArray head = socket->property("head").toByteArray() + socket->readAll();
            if (head.size() > MaxRequestHead) {
                socket->abort();
                return;
            }
            if (!head.contains("\r\n\r\n")) {
                socket->setProperty("head", head);
                return;
            }
            socket->setProperty("answered", true);
            const TRedirectAnswer answer = ParseRedirect(head, FState);
            QByteArray status = "200 OK";
            QByteArray page =
                "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Postwatch</title>"
                "</head><body><p>";
            // A request that is not the redirect gets a 404 and leaves the sign-in waiting; the
            // other two outcomes end the wait once the page is written.
            switch (answer.Kind) {
            case TRedirectAnswer::NotOurs:
                status = "404 Not Found";
                page += "Not found.";
                break;
            case TRedirectAnswer::Failed:
                status = "400 Bad Request";
                page += "The sign-in did not succeed. Postwatch tells why.";
                break;
            case TRedirectAnswer::Granted:
                page += "Postwatch has what it needs. You can close this page.";
                break;
            }
            page += "</p></body></html>\n";
            socket->write("HTTP/1.1 " + status +
                          "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          QByteArray::number(page.size()) +
                          "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + page);
            // Closes only after the pending bytes are written. Fail and Exchange close the server
            // afterwards, which stops new connections but leaves this one to deliver its page.
            socket->disconnectFromHost();
            if (answer.Kind == TRedirectAnswer::Failed)
                Fail(answer.Why);
            else if (answer.Kind == TRedirectAnswer::Granted)
                Exchange(answer.Code);
        });
    }
}

void TOAuthSignIn::Exchange(const std::string& Code) {
    // One code per sign-in: nothing more is taken from the loopback.
    FServer->close();
    QNetworkRequest request = TokenRequest(FEndpoints.TokenEndpoint);
    request.setTransferTimeout(30000);
    // Sends the redirect address and the verifier that belong to the page opened by Listen; new
    // values here would make the provider refuse the code.
    FReply = FNetwork->post(request, CodeExchangeForm(FConfig, Code, FRedirectUri, FPkce.Verifier));
    connect(FReply, &QNetworkReply::finished, this, [this] {
        QNetworkReply* reply = std::exchange(FReply, nullptr);
        reply->deleteLater();
        if (FDone)
            return;
        const int status = StatusOf(reply);
        if (status == 0)
            return Fail(TransferFailure(reply, "The token endpoint"));
        TOAuthTokens tokens;
        try {
            tokens = ParseTokenResponse(status, reply->readAll(), Clock());
        } catch (const EOAuthError& e) {
            return Fail(e.Message());
        }
        // Without a refresh token the mailbox would need the browser again as soon as the access
        // token expired, so this counts as a failure although an access token came.
        if (tokens.RefreshToken.empty())
            return Fail("The sign-in provider gave no refresh token");
        // Ends the sign-in before the callback, so that a Cancel made from within it has no
        // effect.
        Finish();
        if (OnSignedIn)
            OnSignedIn(tokens);
    });
}

// The common end of all failures, the timeout and Cancel included. The first outcome wins, and
// later calls return silently.
void TOAuthSignIn::Fail(const std::string& Why) {
    if (FDone)
        return;
    Finish();
    if (OnFailed)
        OnFailed(Why);
}

void TOAuthSignIn::Finish() {
    // Must come before the abort below, which runs the reply's finished handler at once: that
    // handler would otherwise report the abort as a second failure.
    FDone = true;
    FTimer->stop();
    if (FServer != nullptr)
        FServer->close();
    if (FReply != nullptr)
        FReply->abort();
    // The verifier is overwritten because nothing needs it after the end; the form of the exchange
    // request has its own copy.
    std::fill(FPkce.Verifier.begin(), FPkce.Verifier.end(), '\0');
}
