#pragma once

#include "service/OAuthClient.h"

#include "pop/mscheck.h"

#include <QByteArray>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class TServerRegistry;

// The provider refused a mailbox's refresh token (revoked, or run out): its checks fail without
// asking the provider again until the user signs in anew. FirstTime is true for the first check
// that found out, the one that tells the log.
class ESignInExpired : public ms::Exception {
public:
    ESignInExpired(const std::string& Name, bool FirstTime)
        : ms::Exception("Sign-in of " + Name + " has expired: sign in again in Options"),
          FFirstTime(FirstTime) {}
    bool FirstTime() const noexcept { return FFirstTime; }

private:
    bool FFirstTime;
};

// The sign-ins of the mailboxes that log in with their provider, for one run: access tokens in
// memory only, refreshed shortly before they run out and after a login refused one; the refresh
// tokens stay in the settings store. Safe to use from several check workers at once; a mailbox's
// refresh runs once while its other checks wait for it.
class TOAuthSessions {
public:
    explicit TOAuthSessions(TOAuthClock Clock = [] { return std::chrono::steady_clock::now(); });
    TOAuthSessions(const TOAuthSessions&) = delete;
    TOAuthSessions& operator=(const TOAuthSessions&) = delete;

    // How one mailbox's sign-in is read and kept.
    struct TSource {
        std::string Key;  // the settings group
        std::string Name; // as the log names the mailbox
        std::function<TOAuthSettings()> Settings;
        std::function<std::string()> ReadRefreshToken;
        std::function<void(const std::string& Token)> WriteRefreshToken;
    };

    // An access token for the mailbox, refreshed when needed. Raises ESignInExpired once the
    // provider has refused the refresh token (until a new one is stored), "NAME has not signed
    // in" without one, EOAuthError when the refresh fails otherwise (the next check tries again).
    std::string AccessToken(const TSource& Source);
    // A login refused Token: the next AccessToken of its mailbox refreshes.
    void Refused(const std::string& Token);
    // A sign-in made Tokens for the mailbox: they are used, and an expired mark goes.
    void SignedIn(const std::string& Key, const TOAuthTokens& Tokens);
    bool Expired(const std::string& Key) const;

    // New tokens for a refresh token; the provider's by default, replaced in tests.
    std::function<TOAuthTokens(const TOAuthConfig& Config, const std::string& RefreshToken)>
        Refresh;

private:
    struct TEntry {
        std::mutex Refreshing; // one refresh of the mailbox at a time
        TOAuthTokens Tokens;   // the refresh token is not kept here
        bool Expired = false;
        bool Told = false;
        QByteArray RefusedDigest; // of the refused refresh token, to see a new sign-in
    };
    std::shared_ptr<TEntry> EntryOf(const std::string& Key);

    TOAuthClock FClock;
    mutable std::mutex FLock; // the map and every entry's fields but Refreshing
    std::map<std::string, std::shared_ptr<TEntry>> FEntries;
};

// The program's one set of sign-ins.
TOAuthSessions& OAuthSessions();

// What a mailbox's sign-in is, from its settings.
TOAuthSettings OAuthSettingsOf(const TServerRegistry& Registry, int Index);
// The source of a mailbox's sign-in in the settings store.
TOAuthSessions::TSource OAuthSourceOf(const std::shared_ptr<TServerRegistry>& Registry, int Index);
// The mailbox of a check, read anew (registry's Mailbox), with an access token when it signs in
// with its provider.
ms::TmsMailbox MailboxForCheck(const std::shared_ptr<TServerRegistry>& Registry, int Index,
                               TOAuthSessions& Sessions);
// Keeps what a sign-in of mailbox Index gave: the refresh token in the store, the access token
// in Sessions (which forgets that the sign-in had expired).
void KeepSignIn(TServerRegistry& Registry, int Index, const TOAuthTokens& Tokens,
                TOAuthSessions& Sessions);
