/*
 * Sends a mailbox to the check of its protocol and reports both through the same callbacks. POP3
 * goes through a local TmsMailboxCheck whose count is copied out; IMAP goes straight to
 * RunClientCheck with a folder and an unread count. Either way FMessageCount is set before
 * OnCounted runs.
 */
#include "msmailcheck.h"

#include "imap/msimap.h"
#include "msclientcheck.h"

#include <algorithm>
#include <limits>

namespace ms {

std::string TmsMailCheck::UnreadLine(std::int64_t Count) {
    if (Count == 1)
        return "1 unread message";
    return std::to_string(Count) + " unread messages";
}

void TmsMailCheck::Report(const std::string& Line) {
    if (OnReport)
        OnReport(Line);
}

void TmsMailCheck::Execute(const TmsMailbox& Mailbox) {
    FMessageCount = -1;
    if (Mailbox.Protocol == TmsMailProtocol::Imap) {
        ExecuteIMAP(Mailbox);
        return;
    }
    TmsMailboxCheck check;
    check.Validate = Validate;
    check.OnReport = OnReport;
    // Wrapped only when set: the inner check tests its own hook, and a wrapper around an empty
    // function would throw when called.
    if (OnClient)
        check.OnClient = [this](TmsPOPClient& Client) { OnClient(Client); };
    if (OnRelease)
        check.OnRelease = [this](TmsPOPClient& Client) { OnRelease(Client); };
    // Set even without OnCounted, as the count leaves the local check only here.
    check.OnCounted = [this](std::int32_t Count, std::int64_t) {
        FMessageCount = Count;
        if (OnCounted)
            OnCounted(Count);
    };
    check.OnTransaction = OnTransaction;
    check.Execute(Mailbox);
}

void TmsMailCheck::ExecuteIMAP(const TmsMailbox& Mailbox) {
    RunClientCheck<TmsIMAPClient>(
        Mailbox, Validate,
        [this, &Mailbox](TmsIMAPClient& Client) {
            if (OnClient)
                OnClient(Client);
            // Comes after OnClient, so the mailbox's folder replaces one set there.
            Client.SetFolder(Mailbox.Folder.empty() && EmptyFolderIsInbox ? std::string("INBOX")
                                                                          : Mailbox.Folder);
        },
        [this](TmsIMAPClient& Client) {
            if (OnRelease)
                OnRelease(Client);
        },
        [this](const std::string& Line) { Report(Line); },
        // Login ends with the STATUS of the folder.
        [this](TmsIMAPClient& Client) {
            // The line tells the server's number; the count handed on holds what an int does.
            const std::uint32_t unseen = Client.UnseenCount();
            // With 3000000000 unread, this holds 2147483647 while the log line still says
            // 3000000000.
            FMessageCount = static_cast<std::int32_t>(
                std::min<std::uint32_t>(unseen, std::numeric_limits<std::int32_t>::max()));
            if (OnCounted)
                OnCounted(FMessageCount);
            Report(UnreadLine(unseen));
            if (OnIMAPTransaction)
                OnIMAPTransaction(Client);
        });
}

} // namespace ms
