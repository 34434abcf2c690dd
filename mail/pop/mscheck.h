#pragma once

#include "pop/mspop.h"
#include "pop/mspopexport.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ms {

// The protocol a mailbox is read with.
enum class TmsMailProtocol : std::int32_t { Pop3 = 0, Imap = 1 };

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

    // Field by field: a watcher tells changed settings by it.
    bool operator==(const TmsMailbox&) const = default;
};

// Raises "Server is not specified", "User name is not specified" or "Password is not specified"
// for the first of the three that is empty.
MSPOP_EXPORT void ValidateMailbox(const TmsMailbox& Mailbox);

// One check of a mailbox: the settings validated, a POP3 client logged in (connect, greeting,
// USER, PASS, STAT), the count taken, the client logged out again. Each step is reported as a
// line of the activity log; a failure raises and ends the check where it happened, and after a
// successful login "Logging out", Logout and "Disconnected" still run on every path. An IMAP
// mailbox is refused before anything happens (checker/msmailcheck.h checks both).
class MSPOP_EXPORT TmsMailboxCheck {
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
