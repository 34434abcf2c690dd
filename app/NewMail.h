// Telling new messages from those already seen, on the open connection of a check.
#pragma once

#include "SeenIds.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ms {
class TStringList;
class TmsIMAPClient;
class TmsPOPClient;
} // namespace ms

// Who wrote a message and about what, as UTF-8 for display.
struct TNewMessage {
    std::string Sender;
    std::string Subject;
    bool operator==(const TNewMessage&) const = default;
};

// The header lines of a message (a TOP reply) through the message model: the sender's display
// name, else the address; the subject; encoded words decoded by their charsets. What is missing
// or cannot be parsed shows as "(unknown sender)" / "(no subject)"; long texts are shortened.
TNewMessage DescribeMessage(const ms::TStringList& HeaderLines);

// What one check found out about new mail.
struct TNewMailResult {
    // The server listed its ids and they were compared with the stored list (false also on the
    // first check of a mailbox, which only records what is there).
    bool Tracked = false;
    // Ids listed now and not seen before, in listing order.
    std::vector<std::string> NewIds;
    // Every id the server lists now.
    std::vector<std::string> ListedIds;
    // ListedIds is the server's whole listing (POP3). An IMAP check learns only which messages
    // are new, so what was new before is not pruned by it.
    bool WholeListing = true;
    // The newest new messages, newest first, at most MaxShown.
    std::vector<TNewMessage> Newest;

    std::int32_t NewCount() const noexcept { return static_cast<std::int32_t>(NewIds.size()); }
};

// "1 new message" or "%d new messages".
std::string NewMessagesText(std::int32_t Count);

// The bookkeeping of one mailbox. Several checks of one mailbox may run at once (Check Now
// during a check): comparing and storing is serialised per mailbox, so a message is new to one
// of them only.
class TNewMailTracker {
public:
    static constexpr std::size_t MaxShown = 3;
    // New messages taken from one IMAP check at most; any further ones are not counted.
    static constexpr std::size_t MaxNewIds = 200000;

    explicit TNewMailTracker(TSeenIdStore Store);

    // After STAT on the open, authenticated connection of Client: UIDL (not when the count is
    // 0), the listing compared with the stored list and stored in its place, then TOP n 0 of the
    // newest new messages. Report gets the log lines: a line for an unusable listing or a list
    // that cannot be stored, and "%d new messages" when there are new ones. A refused or
    // unusable UIDL leaves everything as it was and reports nothing new. A transport failure
    // during TOP still reports the new messages (those not read as unknown) in Result, then
    // raises.
    void Track(ms::TmsPOPClient& Client, const std::function<void(const std::string&)>& Report,
               TNewMailResult& Result);

    // After STATUS on the logged-in IMAP client: the folder's UIDVALIDITY and UIDNEXT compared
    // with the stored ones and stored in their place. The first check of a folder, and a
    // changed UIDVALIDITY (the server numbered the folder anew), only record. Otherwise the
    // messages with UIDs from the stored UIDNEXT up to the one of this STATUS are new; their
    // header fields are read without marking anything seen, the newest MaxShown described.
    // New ids are "UIDVALIDITY.UID". A server that sends neither number is not tracked. When
    // the server refuses the read, or the read fails, the stored numbers go back to what they
    // were, so the next check finds the same messages new; a refusal is logged and the check
    // goes on, a failure is raised with nothing new in Result.
    void Track(ms::TmsIMAPClient& Client, const std::function<void(const std::string&)>& Report,
               TNewMailResult& Result);

    const TSeenIdStore& Store() const noexcept { return FStore; }

private:
    TSeenIdStore FStore;
};
