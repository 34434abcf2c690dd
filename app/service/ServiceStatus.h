#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The service's state as a status bar or a script reads it: a plain value, filled by
// TCheckService::Status(), and its two forms. Nothing in it is secret: no password, no token,
// and server text only as the log shows it (control characters escaped).

// A moment: seconds since the epoch, and the local time's offset from UTC then.
struct TStatusTime {
    std::int64_t Utc = 0;
    std::int32_t Offset = 0;
    bool operator==(const TStatusTime&) const = default;
};

enum class TServiceState { Running, Stopped, Checking, WaitingForNetwork, Sleeping };

struct TMailboxStatus {
    std::string Name;
    // Known once a check has read the mailbox's settings.
    std::optional<bool> Imap;
    // Messages waiting (POP3) or in the folder (IMAP); none before the first check has ended
    // and after a failed one.
    std::optional<std::int64_t> Count;
    // The folder's unread messages (IMAP only), as Count.
    std::optional<std::int64_t> Unread;
    // New messages not looked at yet.
    std::int32_t New = 0;
    bool Checking = false;
    std::optional<TStatusTime> LastCheck;
    std::optional<TStatusTime> NextCheck;
    // Why the last check failed, as the log has it after "Error checking mail: ".
    std::optional<std::string> Error;
    bool operator==(const TMailboxStatus&) const = default;
};

struct TServiceStatus {
    TServiceState State = TServiceState::Stopped;
    std::vector<TMailboxStatus> Mailboxes;
    bool operator==(const TServiceStatus&) const = default;
};

namespace ServiceStatus {

// The JSON form's version; raised only when a field changes its meaning or goes away.
constexpr int Version = 1;

// "running", "stopped", "checking", "waiting_for_network", "sleeping".
const char* StateName(TServiceState State);
// ISO 8601 in the moment's own offset: "2027-01-03T15:04:05+01:00".
std::string IsoTime(const TStatusTime& Time);
// One line per mailbox, each ending in "\n": its name, count, new ones, last check with its
// result, and the next check.
std::string Text(const TServiceStatus& Status);
// One JSON object on one line, without the line's end. Always valid UTF-8: a byte that is not
// becomes U+FFFD.
std::string Json(const TServiceStatus& Status);

} // namespace ServiceStatus
