/*
 * Checks a mailbox's settings and runs one POP3 check over it. Execute supplies only the POP3
 * part, the count and the callbacks around it; RunClientCheck does validation, login, log-out and
 * release in their fixed order.
 */
#include "mscheck.h"

#include "msclientcheck.h"

namespace ms {

void ValidateMailbox(const TmsMailbox& Mailbox) {
    if (Mailbox.Server.empty())
        throw Exception("Server is not specified");
    if (Mailbox.UserName.empty())
        throw Exception("User name is not specified");
    if (Mailbox.Authentication == TmsAuthentication::OAuth2) {
        if (Mailbox.AccessToken.empty())
            throw Exception("Access token is not specified");
    } else if (Mailbox.Password.empty()) {
        throw Exception("Password is not specified");
    }
}

void TmsMailboxCheck::Report(const std::string& Line) {
    if (OnReport)
        OnReport(Line);
}

void TmsMailboxCheck::Execute(const TmsMailbox& Mailbox) {
    // Reset first, so a check that is refused or fails before the count leaves -1, not an earlier
    // run's number.
    FMessageCount = -1;
    if (Mailbox.Protocol != TmsMailProtocol::Pop3)
        throw Exception("Not a POP3 mailbox");
    RunClientCheck<TmsPOPClient>(
        Mailbox, Validate, OnClient, OnRelease, [this](const std::string& Line) { Report(Line); },
        [this](TmsPOPClient& Client) {
            // Stored before the callbacks, so the count stays even if one raises.
            FMessageCount = Client.MessageCount();
            if (OnCounted)
                OnCounted(Client.MessageCount(), Client.MailboxSize());
            Report(std::to_string(Client.MessageCount()) + " messages waiting");
            if (OnTransaction)
                OnTransaction(Client);
        });
}

} // namespace ms
