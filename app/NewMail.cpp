#include "NewMail.h"

#include "core/msexcept.h"
#include "core/msstringlist.h"
#include "core/msstrutils.h"
#include "imap/msimap.h"
#include "message/msheadertext.h"
#include "message/msmsgcls.h"
#include "pop/mspop.h"

#include <QString>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace {

// Long enough for any real name or subject, short enough for a notification line.
constexpr qsizetype MaxShownLength = 120;

std::string Shorten(const std::string& Utf8) {
    const QString text = QString::fromUtf8(Utf8).simplified();
    if (text.size() <= MaxShownLength)
        return text.toStdString();
    qsizetype cut = MaxShownLength - 1;
    // Never between the two halves of a surrogate pair.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return (text.left(cut) + QChar(0x2026)).toStdString();
}

// One lock per mailbox for the whole run.
std::mutex& MailboxLock(const std::string& Mailbox) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> lock(guard);
    auto& entry = locks[Mailbox];
    if (!entry)
        entry = std::make_unique<std::mutex>();
    return *entry;
}

// What an IMAP folder's bookkeeping keeps: the numbering of its UIDs and the UID the next
// message gets.
struct TFolderMark {
    std::uint32_t Validity = 0;
    std::uint32_t Next = 0;
    bool operator==(const TFolderMark&) const = default;
};

std::vector<std::string> MarkIds(const TFolderMark& Mark) {
    return {"uidvalidity=" + std::to_string(Mark.Validity), "uidnext=" + std::to_string(Mark.Next)};
}

std::optional<std::uint32_t> NumberAfter(const std::string& Id, std::string_view Prefix) {
    if (Id.compare(0, Prefix.size(), Prefix) != 0)
        return std::nullopt;
    const auto n = ms::ParseIMAPNumber(std::string_view(Id).substr(Prefix.size()));
    return n && *n > 0 ? n : std::nullopt;
}

// Nothing for a list that is not a mark (a POP3 list of the same account cannot be one: the
// account names the protocol).
std::optional<TFolderMark> ParseMark(const std::optional<std::vector<std::string>>& Ids) {
    if (!Ids || Ids->size() != 2)
        return std::nullopt;
    const auto validity = NumberAfter((*Ids)[0], "uidvalidity=");
    const auto next = NumberAfter((*Ids)[1], "uidnext=");
    if (!validity || !next)
        return std::nullopt;
    return TFolderMark{*validity, *next};
}

} // namespace

TNewMessage DescribeMessage(const ms::TStringList& HeaderLines) {
    ms::TmsHeaders headers;
    headers.Assign(HeaderLines);
    ms::TruncateAtBlankLine(headers);
    TNewMessage message;
    const std::string from = ms::GetRawHeaderValue(headers, "From");
    if (!from.empty()) {
        try {
            ms::TmsMailAddress address;
            ms::ParseMailAddress(from, address);
            message.Sender = Shorten(ms::DecodeHeaderText(address.Name().str()));
            if (message.Sender.empty())
                message.Sender = Shorten(ms::DecodeHeaderText(address.Address().str()));
        } catch (const ms::Exception&) {
            message.Sender.clear();
        }
    }
    if (message.Sender.empty())
        message.Sender = "(unknown sender)";
    message.Subject = Shorten(ms::DecodeHeaderText(ms::GetRawHeaderValue(headers, "Subject")));
    if (message.Subject.empty())
        message.Subject = "(no subject)";
    return message;
}

std::string NewMessagesText(std::int32_t Count) {
    return Count == 1 ? "1 new message" : std::to_string(Count) + " new messages";
}

TNewMailTracker::TNewMailTracker(TSeenIdStore Store) : FStore(std::move(Store)) {}

void TNewMailTracker::Track(ms::TmsPOPClient& Client,
                            const std::function<void(const std::string&)>& Report,
                            TNewMailResult& Result) {
    TNewMailResult& result = Result;
    result = TNewMailResult();
    std::vector<ms::TmsUniqueId> listing;
    if (Client.MessageCount() > 0) {
        try {
            if (!Client.GetUniqueIds(listing))
                return; // no UIDL: no tracking for this server
        } catch (const ms::EmsBadReplyError& e) {
            Report(e.Message() + "; new mail is not tracked in this check");
            return;
        }
    }
    for (const ms::TmsUniqueId& entry : listing)
        result.ListedIds.push_back(entry.Id);

    // The account the ids belong to: another server or user name starts a list of its own; a
    // port of its own (say for TLS) is still the same mailbox.
    const std::string account = Client.UserName().str() + "\n" + Client.Host().str();
    std::optional<std::vector<std::string>> seen;
    std::string notStored;
    {
        std::lock_guard<std::mutex> lock(MailboxLock(FStore.Mailbox()));
        seen = FStore.Load(account);
        try {
            FStore.Save(account, result.ListedIds);
        } catch (const ms::Exception& e) {
            notStored = e.Message();
        }
    }
    // Outside the lock: the report waits for the main thread.
    if (!notStored.empty())
        Report("Seen messages not stored: " + notStored);
    // The first check records what is there and reports nothing.
    if (!seen)
        return;
    result.Tracked = true;

    const std::set<std::string> known(seen->begin(), seen->end());
    std::vector<std::int32_t> newNumbers;
    for (const ms::TmsUniqueId& entry : listing) {
        if (known.count(entry.Id) == 0) {
            result.NewIds.push_back(entry.Id);
            newNumbers.push_back(entry.Number);
        }
    }
    if (result.NewIds.empty())
        return;

    // Newest first: the highest message numbers.
    std::sort(newNumbers.rbegin(), newNumbers.rend());
    std::exception_ptr error;
    for (std::size_t i = 0; i < newNumbers.size() && i < MaxShown; ++i) {
        TNewMessage message{"(unknown sender)", "(no subject)"};
        if (!error) {
            try {
                ms::TStringList lines;
                if (Client.GetHeaders(newNumbers[i], lines))
                    message = DescribeMessage(lines);
            } catch (...) {
                // The connection is lost; what is known is still reported.
                error = std::current_exception();
            }
        }
        result.Newest.push_back(message);
    }
    Report(NewMessagesText(result.NewCount()));
    if (error)
        std::rethrow_exception(error);
}

void TNewMailTracker::Track(ms::TmsIMAPClient& Client,
                            const std::function<void(const std::string&)>& Report,
                            TNewMailResult& Result) {
    Result = TNewMailResult();
    Result.WholeListing = false;
    const TFolderMark now{Client.UIDValidity(), Client.UIDNext()};
    if (now.Validity == 0 || now.Next == 0)
        return; // the server keeps no numbering to compare with

    // Another server, user name or folder is an account of its own, and so is the same one over
    // POP3.
    const std::string account =
        "IMAP\n" + Client.UserName().str() + "\n" + Client.Host().str() + "\n" + Client.Folder();
    std::optional<TFolderMark> before;
    bool claimed = false;
    std::string notStored;
    {
        std::lock_guard<std::mutex> lock(MailboxLock(FStore.Mailbox()));
        before = ParseMark(FStore.Load(account));
        // UIDNEXT never goes down while UIDVALIDITY stays; a server that says so is not believed.
        if (!before || before->Validity != now.Validity || now.Next > before->Next) {
            try {
                FStore.Save(account, MarkIds(now));
                claimed = before && before->Validity == now.Validity;
            } catch (const ms::Exception& e) {
                notStored = e.Message();
            }
        }
    }
    if (!notStored.empty())
        Report("Seen messages not stored: " + notStored);
    // The first check, or a folder numbered anew: what is there is only recorded.
    if (!before || before->Validity != now.Validity)
        return;
    Result.Tracked = true;
    // Nothing to read; a range up to "*" in an empty folder is an error to some servers.
    if (now.Next <= before->Next || Client.MessageCount() == 0)
        return;

    // Puts the stored numbers back (unless another check has stored others meanwhile), so that
    // the next check finds the same messages new.
    const auto giveBack = [&] {
        if (!claimed)
            return;
        std::string failure;
        {
            std::lock_guard<std::mutex> lock(MailboxLock(FStore.Mailbox()));
            if (ParseMark(FStore.Load(account)) == now) {
                try {
                    FStore.Save(account, MarkIds(*before));
                } catch (const ms::Exception& e) {
                    failure = e.Message();
                }
            }
        }
        if (!failure.empty())
            Report("Seen messages not stored: " + failure);
    };

    const std::string prefix = std::to_string(now.Validity) + ".";
    std::vector<std::pair<std::uint32_t, std::string>> newest; // oldest first
    bool read = false;
    try {
        read = Client.FetchHeaderFields(
            before->Next, [&](std::uint32_t Uid, const std::string& Fields) {
                // Arrived after the STATUS: the next check's, as the stored UIDNEXT says.
                if (Uid >= now.Next || Result.NewIds.size() >= MaxNewIds)
                    return;
                Result.NewIds.push_back(prefix + std::to_string(Uid));
                if (newest.size() == MaxShown)
                    newest.erase(newest.begin());
                newest.emplace_back(Uid, Fields);
            });
    } catch (...) {
        Result = TNewMailResult();
        Result.WholeListing = false;
        const std::exception_ptr error = std::current_exception();
        try {
            giveBack();
        } catch (...) {
            // The report failed; the failure of the read is what ends the check.
        }
        std::rethrow_exception(error);
    }
    if (!read) {
        const std::string reply = Client.LastReply();
        Result = TNewMailResult();
        Result.WholeListing = false;
        giveBack();
        Report("Header fields not read: " + reply + "; new mail is not tracked in this check");
        return;
    }
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
        ms::TStringList lines;
        lines.SetText(it->second);
        Result.Newest.push_back(DescribeMessage(lines));
    }
    if (!Result.NewIds.empty())
        Report(NewMessagesText(Result.NewCount()));
}
