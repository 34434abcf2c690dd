// Telling new messages from those already seen, on the open connection of a check.
#pragma once

#include "store/SeenIds.h"

#include <cstdint>
#include <functional>
#include <map>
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

// The header fields of an IMAP read as DescribeMessage tells them. A server that was asked for
// only the first bytes may end them inside a field: a cut subject is shown as far as it came,
// with an ellipsis; a cut sender only by a display name that came whole.
TNewMessage DescribeHeaderFields(const std::string& Fields);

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
    // Messages compared by their header fields while a server renumbers its folder.
    static constexpr std::uint32_t MaxHeaderDigests = 50;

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
    // New ids are "UIDVALIDITY.UID". A server that sends neither number is not tracked.
    //
    // A read that fails tells the messages it did read and moves the stored UIDNEXT past them;
    // the rest is read again by the next check. When that read fails the same way from the same
    // message, or a message is past the reader's limits, the rest is told without its headers
    // ("(unknown sender)") and the mark moves past it: no message holds up the ones after it. A
    // refusal is logged and the check goes on; a failure is raised once Result is filled.
    //
    // A server that numbers the folder anew at two checks in a row is told by the header
    // fields of its newest MaxHeaderDigests messages instead: their digests are stored, and
    // those newer than the newest one stored before are new. The first such check only records,
    // and a run logs once that the server does this.
    void Track(ms::TmsIMAPClient& Client, const std::function<void(const std::string&)>& Report,
               TNewMailResult& Result);

    const TSeenIdStore& Store() const noexcept { return FStore; }

private:
    // A header read that failed, so that the same failure again is not retried for ever.
    struct TFailedRead {
        std::uint32_t Validity = 0;
        std::uint32_t From = 0;
        bool Refused = false;
        bool operator==(const TFailedRead&) const = default;
    };

    // Records a failed header read of Account; true when the same read failed before (or the
    // message is beyond the limits) and the messages are to be told without their headers.
    bool GiveUpRead(const std::string& Account, std::uint32_t Validity, std::uint32_t From,
                    bool Refused, bool BeyondLimits);
    void TrackByHeaders(ms::TmsIMAPClient& Client,
                        const std::function<void(const std::string&)>& Report,
                        TNewMailResult& Result, const std::string& Account);

    TSeenIdStore FStore;
    // Under the mailbox's lock: the last failed read of each account, and whether this run has
    // said that the server renumbers its messages.
    std::map<std::string, TFailedRead> FFailedReads;
    bool FToldRenumbering = false;
};
