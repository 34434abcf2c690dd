/*
 * Runs one POP3 check from start to finish: the mailbox is vetted, a client local to the call is
 * set up, and RunMailboxSession drives the login, the work in the middle and the logout. The
 * lambdas handed to it feed the log and take the count. The hooks are optional and are tested
 * before they are called.
 */
#include "mscheck.h"

namespace ms {

void ValidateMailbox(const TmsMailbox& Mailbox) {
    if (Mailbox.Server.empty())
        throw Exception("Server is not specified");
    if (Mailbox.UserName.empty())
        throw Exception("User name is not specified");
    if (Mailbox.Password.empty())
        throw Exception("Password is not specified");
}

void TmsMailboxCheck::Report(const std::string& Line) {
    if (OnReport)
        OnReport(Line);
}

void TmsMailboxCheck::Execute(const TmsMailbox& Mailbox) {
    // Reset before the first throw, so a repeated check that fails early does not show the count
    // of the run before it.
    FMessageCount = -1;
    if (Mailbox.Protocol != TmsMailProtocol::Pop3)
        throw Exception("Not a POP3 mailbox");
    if (Validate)
        ValidateMailbox(Mailbox);

    // No owner: a check may run on a thread of its own. Released on every path.
    TmsPOPClient client(nullptr);
    client.SetBlocking(true);
    // Declared after client and so destroyed before it: OnRelease still receives a live client,
    // even when OnClient or the session throws.
    struct Release {
        TmsMailboxCheck& Check;
        TmsPOPClient& Client;
        ~Release() {
            if (Check.OnRelease)
                Check.OnRelease(Client);
        }
    } release{*this, client};
    if (OnClient)
        OnClient(client);
    RunMailboxSession(
        client, Mailbox, [this](const std::string& Line) { Report(Line); },
        [&] {
            // Stored ahead of the hooks, so the count stays readable when one of them throws.
            FMessageCount = client.MessageCount();
            if (OnCounted)
                OnCounted(client.MessageCount(), client.MailboxSize());
            Report(std::to_string(client.MessageCount()) + " messages waiting");
            if (OnTransaction)
                OnTransaction(client);
        });
}

} // namespace ms
