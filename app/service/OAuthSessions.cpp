/*
 * Gives mail checks a current access token for each mailbox that signs in with its provider, and
 * remembers which sign-ins the provider has refused. MailboxForCheck builds a source over the
 * settings store and asks AccessToken, which answers from memory or refreshes; KeepSignIn feeds in
 * the result of a new sign-in. A mailbox's Refreshing mutex is taken before FLock, and FLock is
 * not held during store reads or the provider's answer, so one slow refresh does not hold up other
 * mailboxes.
 */
#include "service/OAuthSessions.h"

#include "store/PasswordStore.h"
#include "store/ServerCheckRegistry.h"

#include <QCryptographicHash>

namespace {

QByteArray Digest(const std::string& Token) {
    return QCryptographicHash::hash(QByteArray::fromStdString(Token), QCryptographicHash::Sha256);
}

} // namespace

// The default Refresh captures this to read FClock at call time, which holds because the object
// cannot be copied.
TOAuthSessions::TOAuthSessions(TOAuthClock Clock) : FClock(std::move(Clock)) {
    Refresh = [this](const TOAuthConfig& Config, const std::string& RefreshToken) {
        return RefreshOAuthTokens(Config, RefreshToken, FClock);
    };
}

std::shared_ptr<TOAuthSessions::TEntry> TOAuthSessions::EntryOf(const std::string& Key) {
    std::lock_guard<std::mutex> guard(FLock);
    std::shared_ptr<TEntry>& entry = FEntries[Key];
    if (!entry)
        entry = std::make_shared<TEntry>();
    return entry;
}

std::string TOAuthSessions::AccessToken(const TSource& Source) {
    const std::shared_ptr<TEntry> entry = EntryOf(Source.Key);
    std::lock_guard<std::mutex> refreshing(entry->Refreshing);
    {
        // Checked after the wait for Refreshing: of two workers needing a token, the second finds
        // the one the first has just fetched and makes no request.
        std::lock_guard<std::mutex> guard(FLock);
        if (!entry->Expired && !entry->Tokens.NeedsRefresh(FClock()))
            return entry->Tokens.AccessToken;
    }
    std::string refresh = Source.ReadRefreshToken();
    TWipeOnExit wipe(refresh);
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (entry->Expired) {
            // Another refresh token than the refused one is a new sign-in (Options, or
            // --sign-in while the program runs): it is tried.
            if (refresh.empty() || Digest(refresh) == entry->RefusedDigest)
                throw ESignInExpired(Source.Name, !std::exchange(entry->Told, true));
            entry->Expired = false;
        }
    }
    // Comes after the expired check, so a refused mailbox whose stored token was removed still
    // reports an expired sign-in.
    if (refresh.empty())
        throw EOAuthError(Source.Name + " has not signed in with its provider: sign in in Options");
    const TOAuthConfig config = ResolveOAuthSettings(Source.Settings());
    TOAuthTokens tokens;
    try {
        tokens = Refresh(config, refresh);
    } catch (const EOAuthGrantRefused&) {
        // Only a refused grant marks the entry; other errors pass through and leave it unchanged,
        // so the next check tries again.
        std::lock_guard<std::mutex> guard(FLock);
        entry->Expired = true;
        entry->Told = true;
        entry->RefusedDigest = Digest(refresh);
        entry->Tokens = {};
        throw ESignInExpired(Source.Name, true);
    }
    // A provider that hands out a new refresh token with each refresh wants the new one kept.
    if (!tokens.RefreshToken.empty() && tokens.RefreshToken != refresh)
        Source.WriteRefreshToken(tokens.RefreshToken);
    // Wiped after the store has the token and before the copy into the entry, which must not hold
    // it.
    WipeString(tokens.RefreshToken);
    std::lock_guard<std::mutex> guard(FLock);
    entry->Tokens = tokens;
    return tokens.AccessToken;
}

void TOAuthSessions::Refused(const std::string& Token) {
    std::lock_guard<std::mutex> guard(FLock);
    for (auto& [key, entry] : FEntries) {
        // Matching by value protects a newer token: if two checks used T1 and the first report led
        // to T2, the second report of T1 changes nothing.
        if (!Token.empty() && entry->Tokens.AccessToken == Token)
            entry->Tokens.AccessToken.clear();
    }
}

void TOAuthSessions::SignedIn(const std::string& Key, const TOAuthTokens& Tokens) {
    const std::shared_ptr<TEntry> entry = EntryOf(Key);
    std::lock_guard<std::mutex> guard(FLock);
    entry->Tokens = Tokens;
    WipeString(entry->Tokens.RefreshToken);
    entry->Tokens.RefreshToken.clear();
    entry->Expired = false;
    entry->Told = false;
    entry->RefusedDigest.clear();
}

bool TOAuthSessions::Expired(const std::string& Key) const {
    std::lock_guard<std::mutex> guard(FLock);
    // Uses find, so asking about an unknown mailbox gives false and adds no entry.
    const auto it = FEntries.find(Key);
    return it != FEntries.end() && it->second->Expired;
}

TOAuthSessions& OAuthSessions() {
    static TOAuthSessions sessions;
    return sessions;
}

TOAuthSettings OAuthSettingsOf(const TServerRegistry& Registry, int Index) {
    const TMailboxSettings box = Registry.ReadMailbox(Index, false);
    return {box.OAuthProvider, box.OAuthIssuer, box.OAuthClientId, box.OAuthClientSecret,
            box.OAuthScope};
}

TOAuthSessions::TSource OAuthSourceOf(const std::shared_ptr<TServerRegistry>& Registry, int Index) {
    TOAuthSessions::TSource source;
    source.Key = TServerRegistry::MailboxSection(Index);
    const std::vector<std::string> names = Registry->MailboxNames();
    source.Name = Index < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(Index)]
                                                         : Registry->MailboxId(Index).Name;
    // The callbacks share ownership of the registry and read it when called, so changed settings
    // count at the next refresh.
    source.Settings = [Registry, Index] { return OAuthSettingsOf(*Registry, Index); };
    source.ReadRefreshToken = [Registry, Index] { return Registry->MailboxRefreshToken(Index); };
    source.WriteRefreshToken = [Registry, Index](const std::string& Token) {
        Registry->SetMailboxRefreshToken(Index, Token);
    };
    return source;
}

ms::TmsMailbox MailboxForCheck(const std::shared_ptr<TServerRegistry>& Registry, int Index,
                               TOAuthSessions& Sessions) {
    ms::TmsMailbox box = Registry->Mailbox(Index);
    if (box.Authentication == ms::TmsAuthentication::OAuth2)
        box.AccessToken = Sessions.AccessToken(OAuthSourceOf(Registry, Index));
    return box;
}

void KeepSignIn(TServerRegistry& Registry, int Index, const TOAuthTokens& Tokens,
                TOAuthSessions& Sessions) {
    // Stored before the expired mark goes; otherwise a check in between could send the old refused
    // token again.
    Registry.SetMailboxRefreshToken(Index, Tokens.RefreshToken);
    Sessions.SignedIn(TServerRegistry::MailboxSection(Index), Tokens);
}
