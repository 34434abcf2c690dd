#include "mscheck.h"

#include <exception>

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
    FMessageCount = -1;
    if (Mailbox.Protocol != TmsMailProtocol::Pop3)
        throw Exception("Not a POP3 mailbox");
    if (Validate)
        ValidateMailbox(Mailbox);

    // No owner: a check may run on a thread of its own. Released on every path.
    TmsPOPClient client(nullptr);
    client.SetBlocking(true);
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
    // Before the host: the choice moves the default port (995 for TLS from the first byte).
    client.SetSecurity(Mailbox.Security);
    client.SetHost(ShortString(Mailbox.Server));
    client.SetUserName(ShortString(Mailbox.UserName));
    client.SetPassword(ShortString(Mailbox.Password));
    Report("Logging in to " + client.Host().str());
    client.Login();

    std::exception_ptr error;
    try {
        FMessageCount = client.MessageCount();
        if (OnCounted)
            OnCounted(client.MessageCount(), client.MailboxSize());
        Report(std::to_string(client.MessageCount()) + " messages waiting");
        if (OnTransaction)
            OnTransaction(client);
    } catch (...) {
        error = std::current_exception();
    }
    // The final steps run on every path after a successful login; an error of theirs replaces
    // the one being handled.
    Report("Logging out");
    client.Logout();
    Report("Disconnected");
    if (error)
        std::rethrow_exception(error);
}

} // namespace ms
