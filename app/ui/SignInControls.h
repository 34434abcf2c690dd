// The choice of how a mailbox signs in, as both mailbox dialogs show it: the password, or the
// provider's sign-in with its provider, issuer and client id, the button that runs the sign-in
// in the browser and its result. Test and Detect of an OAuth2 mailbox get their access token
// through it.
#pragma once

#include "service/OAuthClient.h"
#include "store/ServerCheckRegistry.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QUrl;
class QWidget;
class TConnectionTestControls;
class TOAuthSessions;
class TOAuthSignIn;

class TSignInControls : public QObject {
    Q_OBJECT

public:
    // The widgets are children of Parent, not yet placed; the dialog places them.
    explicit TSignInControls(QWidget* Parent);
    ~TSignInControls() override;

    // Password, or sign in with the provider (each item's data is its ms::TmsAuthentication).
    QComboBox* MethodComboBox = nullptr;
    // The presets by name, then one for an issuer whose endpoints are discovered (data empty).
    QComboBox* ProviderComboBox = nullptr;
    QLineEdit* IssuerEdit = nullptr;
    QLineEdit* ClientIdEdit = nullptr;
    // Runs the sign-in in the browser, or cancels the one under way; its result beside it.
    QPushButton* SignInButton = nullptr;
    QLabel* SignInResult = nullptr;

    // Shows the provider's page; the desktop's browser unless a test puts its own.
    std::function<void(const QUrl& Url)> OpenBrowser;
    // New tokens for a refresh token, on Test's worker; the provider's unless a test puts its
    // own (for the runs started from then on).
    using TRefresh =
        std::function<TOAuthTokens(const TOAuthConfig& Config, const std::string& RefreshToken)>;
    void SetRefresh(TRefresh Function);
    // The refresh token stored for the mailbox, read on Test's worker when no sign-in was made
    // here; unset for none. One the provider hands out in its place is held here, and OK stores
    // it with the rest (Cancel stores nothing).
    std::function<std::string()> ReadStoredToken;
    // The mailbox's name as the errors of a failed sign-in say it.
    std::function<std::string()> MailboxName;

    // The password box the choice disables, and Test and Detect, which sign in while the
    // provider is chosen.
    void Bind(QLineEdit* Password, TConnectionTestControls* Tests);

    bool OAuth2() const;
    // The provider's fields as they stand, with what the dialog has no box for as it was read.
    TOAuthSettings Fields() const;
    // From the stored settings; an unknown provider shows as one found by its issuer, an unknown
    // method as the password.
    void SetMailbox(const TMailboxSettings& Value);
    // The method, and while the provider is chosen its fields and the refresh token of a sign-in
    // made here.
    void StoreInto(TMailboxSettings& Value) const;
    // The refresh token of a sign-in made here (or one the provider handed out in its place).
    std::optional<std::string> RefreshToken() const;
    // Chooses the provider's sign-in with a preset (by its name), or, for an empty name, by the
    // issuer (which may be empty, for the user to type).
    void ChooseProvider(const std::string& Preset);
    // Ends a sign-in under way without telling the dialog (it closes).
    void EndSignIn();

signals:
    // The method or the provider changed.
    void Changed();

private:
    void Update();
    void SignInClicked();
    void Forget();

    QLineEdit* FPassword = nullptr;
    TConnectionTestControls* FTests = nullptr;
    // What the dialog has no box for: kept as read.
    std::string FClientSecret;
    std::string FScope;
    // The refresh token of a sign-in made here; Test's worker may replace it with the one the
    // provider hands out in its place.
    struct THeld;
    std::shared_ptr<THeld> FHeld;
    // The access tokens Test and Detect got, for the dialog's life; made anew when the provider
    // or the sign-in changes.
    std::shared_ptr<TOAuthSessions> FSessions;
    TRefresh FRefresh;
    TOAuthSignIn* FSignIn = nullptr; // the one under way
};
