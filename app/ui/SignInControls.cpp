/*
 * Builds the sign-in widgets, runs the browser sign-in and hands the connection test a source of
 * access tokens. The refresh token sits in a shared, locked holder, and the access tokens in a
 * session object that is replaced when the provider, the issuer, the client id or the sign-in
 * changes. The token source copies the field values and shares ownership of both objects, so a
 * worker needs neither the widgets nor this object. SetMailbox loads the stored settings, and
 * StoreInto writes back what the fields and the holder contain.
 */
#include "ui/SignInControls.h"

#include "desktop/Browser.h"
#include "service/OAuthSessions.h"
#include "store/LocalText.h"
#include "ui/ConnectionTest.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <limits>
#include <mutex>

namespace {
// Not "i": the IMAP server's caption has that key.
constexpr const char* SignInCaption = "Si&gn in...";
// The key the sessions of one dialog keep its mailbox's tokens under.
constexpr const char* SessionKey = "dialog";
} // namespace

// The closures made in Bind share ownership, so the holder outlives the dialog while a worker
// still has one of them. Lock guards each access to Token.
struct TSignInControls::THeld {
    std::mutex Lock;
    std::optional<std::string> Token;
};

TSignInControls::TSignInControls(QWidget* Parent)
    : QObject(Parent), FHeld(std::make_shared<THeld>()) {
    MethodComboBox = new QComboBox(Parent);
    MethodComboBox->setObjectName("SignInComboBox");
    MethodComboBox->addItem("Password", static_cast<int>(ms::TmsAuthentication::Password));
    MethodComboBox->addItem("Sign in with the provider",
                            static_cast<int>(ms::TmsAuthentication::OAuth2));
    ProviderComboBox = new QComboBox(Parent);
    ProviderComboBox->setObjectName("ProviderComboBox");
    for (const TOAuthPreset& preset : OAuthPresets())
        ProviderComboBox->addItem(FromBytes(preset.Name), FromBytes(preset.Name));
    ProviderComboBox->addItem("Another (by its issuer)", QString());
    const auto makeEdit = [Parent](QLineEdit*& Edit, const char* Name) {
        Edit = new QLineEdit(Parent);
        Edit->setObjectName(Name);
        // QLineEdit would otherwise cut the text at 32767 characters.
        Edit->setMaxLength(std::numeric_limits<int>::max());
    };
    makeEdit(IssuerEdit, "IssuerEdit");
    IssuerEdit->setPlaceholderText("https://");
    makeEdit(ClientIdEdit, "ClientIdEdit");
    SignInButton = new QPushButton(SignInCaption, Parent);
    SignInButton->setObjectName("SignInButton");
    // In a QDialog, Enter in a field could otherwise press this button and start a sign-in.
    SignInButton->setAutoDefault(false);
    SignInResult = new QLabel(Parent);
    SignInResult->setObjectName("SignInResult");
    SignInResult->setWordWrap(true);
    SignInResult->setTextFormat(Qt::PlainText);
    OpenBrowser = [](const QUrl& Url) { OpenInBrowser(Url); };
    // SetRefresh also calls Forget, which creates FSessions; until then the pointer is null.
    SetRefresh([](const TOAuthConfig& Config, const std::string& Token) {
        return RefreshOAuthTokens(Config, Token, [] { return std::chrono::steady_clock::now(); });
    });

    const auto changed = [this] {
        // Tokens got for another provider are no use for this one.
        Forget();
        Update();
        emit Changed();
    };
    // Connected after the items are added, since adding the first item to a combo box already
    // changes its index.
    connect(MethodComboBox, &QComboBox::currentIndexChanged, this, changed);
    connect(ProviderComboBox, &QComboBox::currentIndexChanged, this, changed);
    // textEdited fires for typing but not for setText, so SetMailbox has to call Forget itself.
    connect(IssuerEdit, &QLineEdit::textEdited, this, [this] { Forget(); });
    connect(ClientIdEdit, &QLineEdit::textEdited, this, [this] { Forget(); });
    connect(SignInButton, &QPushButton::clicked, this, &TSignInControls::SignInClicked);
    Update();
}

TSignInControls::~TSignInControls() {
    EndSignIn();
}

void TSignInControls::Bind(QLineEdit* Password, TConnectionTestControls* Tests) {
    FPassword = Password;
    FTests = Tests;
    if (FTests) {
        // The outer function reads the widgets when it is called; the inner one it returns works
        // on copies and shared pointers, so it can run on the worker. For a password mailbox the
        // source is empty.
        FTests->SignIn = [this]() -> TAccessTokenSource {
            if (!OAuth2())
                return {};
            // What the worker needs, taken now: the fields as typed, the token held here.
            TOAuthSettings settings = Fields();
            TOAuthSessions::TSource source;
            source.Key = SessionKey;
            source.Name = MailboxName ? MailboxName() : std::string("The mailbox");
            source.Settings = [settings] { return settings; };
            const std::shared_ptr<THeld> held = FHeld;
            const auto readStored = ReadStoredToken;
            // A token held here wins over the stored one. The lock is released before readStored
            // runs, so a slow read does not block the dialog's own access to the holder.
            source.ReadRefreshToken = [held, readStored] {
                {
                    std::lock_guard<std::mutex> guard(held->Lock);
                    if (held->Token)
                        return *held->Token;
                }
                return readStored ? readStored() : std::string();
            };
            // A replacement token lands in the holder, where the next read finds it and StoreInto
            // later picks it up.
            source.WriteRefreshToken = [held](const std::string& Token) {
                std::lock_guard<std::mutex> guard(held->Lock);
                held->Token = Token;
            };
            const std::shared_ptr<TOAuthSessions> sessions = FSessions;
            return [sessions, source] { return sessions->AccessToken(source); };
        };
    }
    Update();
}

bool TSignInControls::OAuth2() const {
    return MethodComboBox->currentData().toInt() == static_cast<int>(ms::TmsAuthentication::OAuth2);
}

void TSignInControls::Update() {
    const bool provider = OAuth2();
    // What was typed stays for a change of mind.
    if (FPassword)
        FPassword->setEnabled(!provider);
    ProviderComboBox->setEnabled(provider);
    // The issuer can be edited for the last provider item, whose data is empty; a preset disables
    // it.
    IssuerEdit->setEnabled(provider && ProviderComboBox->currentData().toString().isEmpty());
    ClientIdEdit->setEnabled(provider);
    SignInButton->setEnabled(provider);
}

void TSignInControls::SetRefresh(TRefresh Function) {
    FRefresh = std::move(Function);
    // Sessions already made carry the old function, so the new one takes effect through a fresh
    // object.
    Forget();
}

void TSignInControls::Forget() {
    // Runs under way keep the sessions they took; a new one is never changed on another thread.
    FSessions = std::make_shared<TOAuthSessions>();
    FSessions->Refresh = FRefresh;
}

// An issuer typed earlier is left out while a preset is chosen, though its text stays in the box.
TOAuthSettings TSignInControls::Fields() const {
    TOAuthSettings settings;
    settings.Provider = ToBytes(ProviderComboBox->currentData().toString());
    if (settings.Provider.empty())
        settings.Issuer = ToBytes(IssuerEdit->text().trimmed());
    settings.ClientId = ToBytes(ClientIdEdit->text().trimmed());
    settings.ClientSecret = FClientSecret;
    settings.Scope = FScope;
    return settings;
}

// A non-null FSignIn marks a sign-in under way, and a click then cancels it. That branch does not
// clear the pointer itself; the done callback below does.
void TSignInControls::SignInClicked() {
    if (FSignIn != nullptr) {
        FSignIn->Cancel();
        return;
    }
    TOAuthConfig config;
    try {
        // Settings that cannot be resolved throw here, before FSignIn is set, so the next click
        // tries again.
        config = ResolveOAuthSettings(Fields());
    } catch (const ms::Exception& e) {
        SignInResult->setText(FromBytes(e.Message()) + ".");
        return;
    }
    FSignIn = new TOAuthSignIn(
        config, [this](const QUrl& Url) { OpenBrowser(Url); }, this);
    const auto done = [this](const QString& Text) {
        SignInResult->setText(Text);
        SignInButton->setText(SignInCaption);
        // This runs inside a callback that FSignIn owns, so deleting it at once would destroy the
        // function still executing; deleteLater waits for the event loop.
        FSignIn->deleteLater();
        FSignIn = nullptr;
    };
    FSignIn->OnSignedIn = [this, done](const TOAuthTokens& Tokens) {
        {
            std::lock_guard<std::mutex> guard(FHeld->Lock);
            FHeld->Token = Tokens.RefreshToken;
        }
        // Test uses the access token this sign-in gave.
        Forget();
        // Must come after Forget, which would throw away the session object these tokens go into.
        FSessions->SignedIn(SessionKey, Tokens);
        done("Signed in: OK keeps the sign-in.");
    };
    FSignIn->OnFailed = [done](const std::string& Why) {
        done("Sign-in failed: " + FromBytes(Why) + ".");
    };
    SignInButton->setText("Cancel si&gn-in");
    SignInResult->setText("Waiting for the sign-in in the browser...");
    // Started last, so the callbacks are in place and the waiting text cannot overwrite a result
    // reported at once.
    FSignIn->Start();
}

void TSignInControls::EndSignIn() {
    if (FSignIn == nullptr)
        return;
    // Its end must not reach a closed dialog.
    FSignIn->OnSignedIn = nullptr;
    FSignIn->OnFailed = nullptr;
    // With the callbacks cleared, Cancel cannot reach done, which would set FSignIn to null before
    // the next line uses it.
    FSignIn->Cancel();
    FSignIn->deleteLater();
    FSignIn = nullptr;
}

// Changing either index runs the changed handler, so Changed can be emitted while later fields
// still hold their old values. The closing Forget and Update cover the case where no index
// changed, and drop access tokens got with the earlier settings.
void TSignInControls::SetMailbox(const TMailboxSettings& Value) {
    // A value this version does not know shows as the password, as the protocol does.
    MethodComboBox->setCurrentIndex(Value.Authentication == ms::TmsAuthentication::OAuth2 ? 1 : 0);
    // A provider this version does not know shows as one found by its issuer.
    const TOAuthPreset* preset = FindOAuthPreset(Value.OAuthProvider);
    // With provider and issuer both empty the first preset is shown; an unknown provider name, or
    // an issuer alone, selects the last item.
    const bool other =
        preset == nullptr && (!Value.OAuthIssuer.empty() || !Value.OAuthProvider.empty());
    ProviderComboBox->setCurrentIndex(preset != nullptr
                                          ? ProviderComboBox->findData(FromBytes(preset->Name))
                                          : (other ? ProviderComboBox->count() - 1 : 0));
    IssuerEdit->setText(FromBytes(Value.OAuthIssuer));
    ClientIdEdit->setText(FromBytes(Value.OAuthClientId));
    FClientSecret = Value.OAuthClientSecret;
    FScope = Value.OAuthScope;
    {
        std::lock_guard<std::mutex> guard(FHeld->Lock);
        FHeld->Token = Value.RefreshToken;
    }
    Forget();
    Update();
}

// For a password mailbox just the method is written: the OAuth fields and the refresh token in
// Value stay as the caller had them.
void TSignInControls::StoreInto(TMailboxSettings& Value) const {
    Value.Authentication =
        static_cast<ms::TmsAuthentication>(MethodComboBox->currentData().toInt());
    if (!OAuth2())
        return;
    const TOAuthSettings oauth = Fields();
    Value.OAuthProvider = oauth.Provider;
    Value.OAuthIssuer = oauth.Issuer;
    Value.OAuthClientId = oauth.ClientId;
    Value.OAuthClientSecret = oauth.ClientSecret;
    Value.OAuthScope = oauth.Scope;
    Value.RefreshToken = RefreshToken();
}

// Returns a copy made under the lock, since a worker may replace the token meanwhile.
std::optional<std::string> TSignInControls::RefreshToken() const {
    std::lock_guard<std::mutex> guard(FHeld->Lock);
    return FHeld->Token;
}

void TSignInControls::ChooseProvider(const std::string& Preset) {
    // findData gives -1 for a preset that is not in the list, and the last item is then chosen, as
    // for an empty name.
    const int index = Preset.empty() ? ProviderComboBox->count() - 1
                                     : ProviderComboBox->findData(FromBytes(Preset));
    ProviderComboBox->setCurrentIndex(index < 0 ? ProviderComboBox->count() - 1 : index);
    MethodComboBox->setCurrentIndex(1);
    Update();
}
