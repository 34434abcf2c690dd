#pragma once

#include "checker/mscheckerexport.h"
#include "pop/mspop.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace ms {

// The protocol a mailbox is read with.
enum class TmsMailProtocol : std::int32_t { Pop3 = 0, Imap = 1 };

// How a mailbox logs in: with its password, or with an OAuth 2.0 access token.
enum class TmsAuthentication : std::int32_t { Password = 0, OAuth2 = 1 };

// What one check needs to know about a mailbox. The server text is a host or host:port; the
// folder counts for IMAP only.
struct TmsMailbox {
    // The server, the login and how the connection is secured.
    std::string Server;
    std::string UserName;
    std::string Password;
    TmsSecurity Security = TmsSecurity::None;
    TmsMailProtocol Protocol = TmsMailProtocol::Pop3;
    std::string Folder = "INBOX";
    // "sha256:HEX": the one certificate accepted from the server whoever issued it (see
    // TmsTlsSession); empty for the usual verification.
    std::string TrustedCertificate = {};
    // With OAuth2 the login uses AccessToken (OAUTHBEARER or XOAUTH2) and not the password.
    // (Initialised, so that the aggregate initialisations that end before them stay complete.)
    TmsAuthentication Authentication = TmsAuthentication::Password;
    std::string AccessToken{};

    // Field by field: a watcher tells changed settings by it.
    bool operator==(const TmsMailbox&) const = default;
};

// Raises "Server is not specified", "User name is not specified" or "Password is not specified"
// for the first of the three that is empty; for an OAuth2 mailbox "Access token is not
// specified" takes the password's place.
MSCHECKER_EXPORT void ValidateMailbox(const TmsMailbox& Mailbox);

// The steps of one check on the connection of Client (a POP3 or an IMAP client), the same for
// both protocols: the mailbox's server, login (the access token of an OAuth2 mailbox), security
// and trusted certificate given to the client (security first, as it moves the default port; an
// OAuth2 mailbox without a token raises "Access token is not specified" here even when not
// validated), "Logging in to <host>" reported, Login, then Transaction (the count and whatever
// follows it). After a successful login "Logging out", Logout and "Disconnected" run on every
// path; an error of theirs replaces the one being handled.
template <class TClient>
void RunMailboxSession(TClient& Client, const TmsMailbox& Mailbox,
                       const std::function<void(const std::string& Line)>& Report,
                       const std::function<void()>& Transaction) {
    Client.SetSecurity(Mailbox.Security);
    Client.SetTrustedCertificate(Mailbox.TrustedCertificate);
    Client.SetHost(ShortString(Mailbox.Server));
    Client.SetUserName(ShortString(Mailbox.UserName));
    Client.SetPassword(ShortString(Mailbox.Password));
    if (Mailbox.Authentication == TmsAuthentication::OAuth2) {
        // Even unvalidated, an OAuth2 mailbox never falls back to the password.
        if (Mailbox.AccessToken.empty())
            throw Exception("Access token is not specified");
        Client.SetAccessToken(Mailbox.AccessToken);
    }
    Report("Logging in to " + Client.Host().str());
    Client.Login();
    std::exception_ptr error;
    try {
        Transaction();
    } catch (...) {
        error = std::current_exception();
    }
    Report("Logging out");
    Client.Logout();
    Report("Disconnected");
    if (error)
        std::rethrow_exception(error);
}

// One check of a mailbox: the settings validated, a POP3 client logged in (connect, greeting,
// USER, PASS, STAT), the count taken, the client logged out again. Each step is reported as a
// line of the activity log; a failure raises and ends the check where it happened, and after a
// successful login "Logging out", Logout and "Disconnected" still run on every path. An IMAP
// mailbox is refused before anything happens (checker/msmailcheck.h checks both).
class MSCHECKER_EXPORT TmsMailboxCheck {
public:
    // One log line; what it raises ends the check at that step.
    std::function<void(const std::string& Line)> OnReport;
    // Sets up the client before it connects (mode, time-out, trace, connection hook).
    std::function<void(TmsPOPClient& Client)> OnClient;
    // The client is about to be released, on every path after OnClient ran; must not raise.
    std::function<void(TmsPOPClient& Client)> OnRelease;
    // The count and size are known; runs before the log-out.
    std::function<void(std::int32_t Count, std::int64_t Size)> OnCounted;
    // After the count line, on the open connection: the program's own talk with the server (its
    // new-mail bookkeeping). What it raises ends the check as a failed count line would. Unset
    // (popstat), nothing more is said to the server.
    std::function<void(TmsPOPClient& Client)> OnTransaction;
    // False leaves empty fields to the server (popstat sends what it was given).
    bool Validate = true;

    // Runs the check of Mailbox; raises what ended it.
    void Execute(const TmsMailbox& Mailbox);

    // -1 until Login has returned, then the message count.
    std::int32_t MessageCount() const noexcept { return FMessageCount; }

private:
    void Report(const std::string& Line);

    std::int32_t FMessageCount = -1;
};

} // namespace ms
