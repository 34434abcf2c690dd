#pragma once

#include "checker/mscheck.h"
#include "checker/mscheckerexport.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ms {

class TmsClientSocket;
class TmsIMAPClient;
class TmsPOPClient;

// One check of a mailbox of either protocol. POP3 runs TmsMailboxCheck as it is; IMAP takes the
// same steps with the same log lines, except that the count line gives the unread messages of
// the folder ("%d unread messages", "1 unread message"). Above both clients, so that neither
// protocol library needs the other.
class MSCHECKER_EXPORT TmsMailCheck {
public:
    // As for TmsMailboxCheck; the client is the POP3 or the IMAP one.
    std::function<void(const std::string& Line)> OnReport;
    std::function<void(TmsClientSocket& Client)> OnClient;
    std::function<void(TmsClientSocket& Client)> OnRelease;
    // The count is known (for IMAP the unread count, at most the largest std::int32_t); runs
    // before the log-out.
    std::function<void(std::int32_t Count)> OnCounted;
    // POP3 only: as TmsMailboxCheck::OnTransaction (the program's new-mail bookkeeping).
    std::function<void(TmsPOPClient& Client)> OnTransaction;
    // IMAP only: the same after the count line, on the logged-in client whose STATUS gave the
    // count. What it raises ends the check as a failed count line would.
    std::function<void(TmsIMAPClient& Client)> OnIMAPTransaction;
    bool Validate = true;
    // IMAP only: false sends an empty folder name to the server as given (imapstat); true reads
    // INBOX for it, as the program's settings mean it.
    bool EmptyFolderIsInbox = true;

    // The check of the mailbox's protocol.
    void Execute(const TmsMailbox& Mailbox);

    // -1 until the count is known, then the message count (POP3) or the unread count (IMAP,
    // at most the largest std::int32_t, as for OnCounted).
    std::int32_t MessageCount() const noexcept { return FMessageCount; }

    // The count line of an IMAP check (with the server's exact number).
    static std::string UnreadLine(std::int64_t Count);

private:
    void ExecuteIMAP(const TmsMailbox& Mailbox);
    void Report(const std::string& Line);

    std::int32_t FMessageCount = -1;
};

} // namespace ms
