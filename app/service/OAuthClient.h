#pragma once

#include "core/msexcept.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTcpServer;
class QTimer;

// A sign-in with the provider or a refresh of its tokens failed. The message says why in words a
// user can act on; it never holds a token, the code or the verifier.
class EOAuthError : public ms::Exception {
public:
    using ms::Exception::Exception;
};

// The provider refused the refresh token (revoked or expired): only a new sign-in helps.
class EOAuthGrantRefused : public EOAuthError {
public:
    using EOAuthError::EOAuthError;
};

// The clock the token expiry is reckoned on; tests pass a fake one.
using TOAuthClock = std::function<std::chrono::steady_clock::time_point()>;

// Where a provider signs users in and hands out tokens.
struct TOAuthEndpoints {
    std::string Issuer;
    std::string AuthorizationEndpoint;
    std::string TokenEndpoint;
};

// A provider the program knows without discovery: its endpoints, the scope its mail servers
// require, and whether its model for installed programs has a client secret. No client id is
// built in: that is the mailbox's setting, or the distributor's default (DefaultClientId).
struct TOAuthPreset {
    std::string Name;
    TOAuthEndpoints Endpoints;
    std::string Scope;
    bool HasClientSecret = false;
    // Extra parameters of the authorization URL (name, value), for a refresh token every time.
    std::vector<std::pair<std::string, std::string>> AuthorizationExtras;
    std::string DefaultClientId;
    std::string DefaultClientSecret;
};

// The presets, and the one of a name (ignoring case), or null.
const std::vector<TOAuthPreset>& OAuthPresets();
const TOAuthPreset* FindOAuthPreset(const std::string& Name);
// The preset whose mail servers Host is one of (the host or a name under the preset's mail
// domains, ignoring case), or null.
const TOAuthPreset* OAuthPresetForHost(const std::string& Host);

// What a mailbox says about its sign-in: a preset's name, or an issuer to discover; a client id
// and secret (empty: the preset's default); a scope (empty: the preset's).
struct TOAuthSettings {
    std::string Provider;
    std::string Issuer;
    std::string ClientId;
    std::string ClientSecret;
    std::string Scope;
};

// The settings made whole: the preset's values where the mailbox has none. Raises EOAuthError
// for an unknown provider, for neither provider nor issuer, and for no client id.
struct TOAuthConfig {
    std::string ClientId;
    std::string ClientSecret;
    std::string Scope;
    std::string Issuer;        // non-empty: the endpoints come from discovery
    TOAuthEndpoints Endpoints; // else these
    std::vector<std::pair<std::string, std::string>> AuthorizationExtras;
};
TOAuthConfig ResolveOAuthSettings(const TOAuthSettings& Settings);

// The proof key of one sign-in: a random verifier and its S256 challenge.
struct TPkcePair {
    std::string Verifier;
    std::string Challenge;
};
// Base64url without padding of the SHA-256 of Verifier.
std::string PkceChallenge(const std::string& Verifier);
// 32 random bytes as the verifier (43 characters).
TPkcePair MakePkcePair();
// Bytes random bytes from the system's source, base64url without padding.
std::string RandomUrlText(int Bytes);

// Endpoint URLs are https, or http on the loopback only: codes and secrets never cross a network
// in the clear. Raises EOAuthError naming What otherwise.
void CheckEndpointUrl(const std::string& Url, const std::string& What);

// ISSUER/.well-known/openid-configuration.
QUrl DiscoveryUrl(const std::string& Issuer);
// The endpoints of a discovery document, which must name Issuer as its issuer and, where it lists
// them, offer the code flow and S256. Raises EOAuthError saying what is wrong.
TOAuthEndpoints ParseDiscovery(const QByteArray& Document, const std::string& Issuer);

// The URL the browser opens for one sign-in.
QUrl AuthorizationUrl(const TOAuthConfig& Config, const TOAuthEndpoints& Endpoints,
                      const QString& RedirectUri, const std::string& State,
                      const std::string& Challenge);

// The tokens of a mailbox. The access token lives in memory only.
struct TOAuthTokens {
    std::string AccessToken;
    std::string RefreshToken;
    // Without an expiry the token is used until a login refuses it.
    bool HasExpiry = false;
    std::chrono::steady_clock::time_point ExpiresAt{};

    // Refreshed this long before the provider's expiry, so a check never starts with a token
    // about to run out.
    static constexpr std::chrono::seconds Margin{60};
    bool NeedsRefresh(std::chrono::steady_clock::time_point Now) const;
};
// The token endpoint's answer (its HTTP status and body) at Now. Raises EOAuthGrantRefused for
// invalid_grant, EOAuthError for any other error or an answer that is not a usable token.
TOAuthTokens ParseTokenResponse(int Status, const QByteArray& Body,
                                std::chrono::steady_clock::time_point Now);

// What one request to the loopback redirect says.
struct TRedirectAnswer {
    enum TKind { NotOurs, Granted, Failed };
    TKind Kind = NotOurs;
    std::string Code;
    std::string Why; // for Failed
};
// The head of an HTTP request to the redirect ("GET /?code=...&state=... HTTP/1.1" ...). Any
// other path is NotOurs (a browser asks for its icon too); a state that is not ExpectedState
// fails, and so does an error from the provider.
TRedirectAnswer ParseRedirect(const QByteArray& RequestHead, const std::string& ExpectedState);

// The form of a token request: code exchange or refresh.
QByteArray CodeExchangeForm(const TOAuthConfig& Config, const std::string& Code,
                            const QString& RedirectUri, const std::string& Verifier);
QByteArray RefreshForm(const TOAuthConfig& Config, const std::string& RefreshToken);

// New tokens for a refresh token, waiting at most Bound; any thread, with an application object.
// The refresh token stays the same unless the provider hands out a new one.
TOAuthTokens RefreshOAuthTokens(const TOAuthConfig& Config, const std::string& RefreshToken,
                                const TOAuthClock& Clock,
                                std::chrono::milliseconds Bound = std::chrono::seconds(30));

// One sign-in through the system browser: endpoints (discovered when the settings name an
// issuer), a PKCE pair and a state, a loopback listener on 127.0.0.1 with a port of the system's
// choosing, the browser sent to the provider, the code taken from the redirect, a short page
// shown, the code exchanged for tokens. Ends with exactly one of OnSignedIn and OnFailed, both
// on the thread that made the object; release it from them with deleteLater only.
class TOAuthSignIn : public QObject {
    Q_OBJECT
public:
    // OpenBrowser is the desktop's: it shows the URL in the user's browser.
    TOAuthSignIn(TOAuthConfig Config, std::function<void(const QUrl& Url)> OpenBrowser,
                 QObject* Parent = nullptr);
    ~TOAuthSignIn() override;

    // How long the user has to sign in.
    std::chrono::milliseconds Bound{std::chrono::minutes(5)};
    TOAuthClock Clock = [] { return std::chrono::steady_clock::now(); };

    std::function<void(const TOAuthTokens& Tokens)> OnSignedIn;
    std::function<void(const std::string& Why)> OnFailed;

    void Start();
    // The user gave up: ends with OnFailed("The sign-in was cancelled").
    void Cancel();
    // The page the browser was sent to (empty until then). It holds no secret.
    QUrl AuthorizationPage() const { return FPage; }
    // The loopback redirect (empty until it listens).
    QString RedirectUri() const { return FRedirectUri; }

private:
    void Listen(const TOAuthEndpoints& Endpoints);
    void Accept();
    void Exchange(const std::string& Code);
    void Fail(const std::string& Why);
    void Finish();

    TOAuthConfig FConfig;
    std::function<void(const QUrl&)> FOpenBrowser;
    TOAuthEndpoints FEndpoints;
    TPkcePair FPkce;
    std::string FState;
    QString FRedirectUri;
    QUrl FPage;
    bool FDone = false;
    bool FStarted = false;
    QNetworkAccessManager* FNetwork = nullptr;
    QNetworkReply* FReply = nullptr;
    QTcpServer* FServer = nullptr;
    QTimer* FTimer = nullptr;
};
