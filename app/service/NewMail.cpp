#include "service/NewMail.h"

#include "core/msexcept.h"
#include "core/msstringlist.h"
#include "core/msstrutils.h"
#include "imap/msimap.h"
#include "message/msheadertext.h"
#include "message/msmsgcls.h"
#include "net/mserrors.h"
#include "pop/mspop.h"

#include <QCryptographicHash>
#include <QString>

#include <algorithm>
#include <cctype>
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
// message gets; while the server numbers the folder anew at every check, how many checks in a
// row it did, and the digests of the newest messages' header fields, oldest first.
struct TFolderMark {
    std::uint32_t Validity = 0;
    std::uint32_t Next = 0;
    std::uint32_t Renumbered = 0;
    std::optional<std::vector<std::string>> Headers;
    bool operator==(const TFolderMark&) const = default;
};

// The first two lines are all a folder numbered steadily stores, as always.
std::vector<std::string> MarkIds(const TFolderMark& Mark) {
    std::vector<std::string> ids{"uidvalidity=" + std::to_string(Mark.Validity),
                                 "uidnext=" + std::to_string(Mark.Next)};
    if (Mark.Renumbered > 0)
        ids.push_back("renumbered=" + std::to_string(Mark.Renumbered));
    if (Mark.Headers) {
        ids.push_back("headers=" + std::to_string(Mark.Headers->size()));
        for (const std::string& digest : *Mark.Headers)
            ids.push_back("header=" + digest);
    }
    return ids;
}

std::optional<std::uint32_t> NumberAfter(const std::string& Id, std::string_view Prefix,
                                         bool ZeroToo = false) {
    if (Id.compare(0, Prefix.size(), Prefix) != 0)
        return std::nullopt;
    const auto n = ms::ParseIMAPNumber(std::string_view(Id).substr(Prefix.size()));
    return n && (*n > 0 || ZeroToo) ? n : std::nullopt;
}

// Nothing for a list that is not a mark (a POP3 list of the same account cannot be one: the
// account names the protocol).
std::optional<TFolderMark> ParseMark(const std::optional<std::vector<std::string>>& Ids) {
    if (!Ids || Ids->size() < 2)
        return std::nullopt;
    const std::vector<std::string>& ids = *Ids;
    const auto validity = NumberAfter(ids[0], "uidvalidity=");
    const auto next = NumberAfter(ids[1], "uidnext=");
    if (!validity || !next)
        return std::nullopt;
    TFolderMark mark{*validity, *next, 0, std::nullopt};
    std::size_t i = 2;
    if (i < ids.size()) {
        if (const auto n = NumberAfter(ids[i], "renumbered=")) {
            mark.Renumbered = *n;
            ++i;
        }
    }
    if (i < ids.size()) {
        const auto count = NumberAfter(ids[i], "headers=", true);
        if (!count || ids.size() - i - 1 != *count)
            return std::nullopt;
        mark.Headers.emplace();
        for (++i; i < ids.size(); ++i) {
            if (ids[i].rfind("header=", 0) != 0)
                return std::nullopt;
            mark.Headers->push_back(ids[i].substr(7));
        }
    }
    return mark;
}

// Stands for header fields as the server sent them; the same message gives the same digest in
// every session.
std::string FieldsDigest(const std::string& Fields) {
    return QCryptographicHash::hash(QByteArray::fromStdString(Fields), QCryptographicHash::Sha256)
        .toHex()
        .left(32)
        .toStdString();
}

bool SameName(std::string_view A, std::string_view B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Without a UTF-8 sequence the cut left unfinished at the end.
void DropCutCharacter(std::string& Text) {
    std::size_t i = Text.size();
    std::size_t tail = 0;
    while (i > 0 && tail < 3 && (static_cast<unsigned char>(Text[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++tail;
    }
    if (i == 0)
        return;
    const unsigned char lead = static_cast<unsigned char>(Text[i - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && tail + 1 < length)
        Text.erase(i - 1);
}

// Without an encoded word the cut left without its end ("=?UTF-8?B?SGVs").
void DropCutEncodedWord(std::string& Text) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t start = Text.find("=?", at);
        if (start == std::string::npos)
            return;
        const std::size_t q1 = Text.find('?', start + 2);
        const std::size_t q2 = q1 == std::string::npos ? q1 : Text.find('?', q1 + 1);
        const std::size_t end = q2 == std::string::npos ? q2 : Text.find("?=", q2 + 1);
        if (end == std::string::npos) {
            Text.erase(start);
            return;
        }
        at = end + 2;
    }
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

TNewMessage DescribeHeaderFields(const std::string& Fields) {
    ms::TStringList lines;
    lines.SetText(Fields);
    // Whole fields end with a blank line (or are nothing at all); otherwise the last field is
    // cut and is read on its own.
    const bool whole =
        Fields.empty() || Fields == "\r\n" || Fields == "\n" ||
        (Fields.size() >= 2 && Fields.compare(Fields.size() - 2, 2, "\n\n") == 0) ||
        (Fields.size() >= 4 && Fields.compare(Fields.size() - 4, 4, "\r\n\r\n") == 0);
    if (whole || lines.Count() == 0)
        return DescribeMessage(lines);
    std::int32_t first = lines.Count() - 1;
    while (first > 0 && !lines[first].empty() &&
           (lines[first][0] == ' ' || lines[first][0] == '\t'))
        --first;
    std::string cut;
    for (std::int32_t i = first; i < lines.Count(); ++i)
        cut += lines[i];
    while (lines.Count() > first)
        lines.Delete(lines.Count() - 1);
    TNewMessage message = DescribeMessage(lines);
    if (!cut.empty() && cut.back() == '\r')
        cut.pop_back();
    const std::size_t colon = cut.find(':');
    if (colon == std::string::npos)
        return message;
    const std::string_view name = std::string_view(cut).substr(0, colon);
    std::string value = cut.substr(colon + 1);
    DropCutCharacter(value);
    DropCutEncodedWord(value);
    if (SameName(name, "Subject") && message.Subject == "(no subject)") {
        std::string subject = Shorten(ms::DecodeHeaderText(value));
        if (!subject.empty()) {
            // Told as a beginning.
            if (QString::fromUtf8(subject).back() != QChar(0x2026))
                subject += "\xE2\x80\xA6";
            message.Subject = subject;
        }
    } else if (SameName(name, "From") && message.Sender == "(unknown sender)") {
        // Only a display name that ended before the address is known to be whole.
        const std::size_t angle = value.find('<');
        if (angle == std::string::npos)
            return message;
        try {
            ms::TmsMailAddress address;
            ms::ParseMailAddress(value.substr(0, angle) + "<cut@invalid>", address);
            const std::string sender = Shorten(ms::DecodeHeaderText(address.Name().str()));
            if (!sender.empty())
                message.Sender = sender;
        } catch (const ms::Exception&) {
            // Nothing usable.
        }
    }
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

namespace {

using TReport = std::function<void(const std::string&)>;
constexpr std::size_t MaxShown = TNewMailTracker::MaxShown;
constexpr std::size_t MaxNewIds = TNewMailTracker::MaxNewIds;

// What a check found stored for a folder, and what it stored in its place.
struct TMarkClaim {
    std::optional<TFolderMark> Before;
    TFolderMark Stored;
    // The new UIDs are this check's: no other check reads them.
    bool Claimed = false;
    // Numbered anew once more: stored after the header fields are read.
    bool ByHeaders = false;
};

TMarkClaim ClaimMark(TSeenIdStore& Store, const std::string& Account, const TFolderMark& Now,
                     const TReport& Report) {
    TMarkClaim claim;
    claim.Stored = Now;
    std::string notStored;
    {
        std::lock_guard<std::mutex> lock(MailboxLock(Store.Mailbox()));
        claim.Before = ParseMark(Store.Load(Account));
        const std::optional<TFolderMark>& before = claim.Before;
        if (before && before->Validity != Now.Validity && before->Renumbered > 0) {
            claim.ByHeaders = true;
        } else {
            if (before && before->Validity != Now.Validity)
                claim.Stored.Renumbered = 1;
            // UIDNEXT never goes down while UIDVALIDITY stays; a server that says so is not
            // believed.
            if (before && before->Validity == Now.Validity)
                claim.Stored.Next = std::max(Now.Next, before->Next);
            if (!before || claim.Stored != *before) {
                try {
                    Store.Save(Account, MarkIds(claim.Stored));
                    claim.Claimed =
                        before && before->Validity == Now.Validity && Now.Next > before->Next;
                } catch (const ms::Exception& e) {
                    notStored = e.Message();
                }
            }
        }
    }
    if (!notStored.empty())
        Report("Seen messages not stored: " + notStored);
    return claim;
}

// Moves the stored UIDNEXT back to Next (unless another check has stored another mark
// meanwhile), so that the next check reads the messages from there again.
void GiveBack(TSeenIdStore& Store, const std::string& Account, const TMarkClaim& Claim,
              std::uint32_t Next, const TReport& Report) {
    if (!Claim.Claimed)
        return;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(MailboxLock(Store.Mailbox()));
        if (ParseMark(Store.Load(Account)) == Claim.Stored) {
            try {
                Store.Save(Account,
                           MarkIds(TFolderMark{Claim.Stored.Validity, Next, 0, std::nullopt}));
            } catch (const ms::Exception& e) {
                failure = e.Message();
            }
        }
    }
    if (!failure.empty())
        Report("Seen messages not stored: " + failure);
}

// The header fields of the new messages from From on, below Next: their ids in Result, the
// newest MaxShown of them in Newest (oldest first).
struct THeaderRead {
    std::vector<std::pair<std::uint32_t, std::string>> Newest;
    std::uint32_t LastRead = 0;
    std::exception_ptr Error;
    bool BeyondLimits = false;
    bool Read = false;
};

THeaderRead ReadHeaderFields(ms::TmsIMAPClient& Client, std::uint32_t From, std::uint32_t Next,
                             const std::string& Prefix, TNewMailResult& Result) {
    THeaderRead read;
    try {
        read.Read =
            Client.FetchHeaderFields(From, [&](std::uint32_t Uid, const std::string& Fields) {
                // Arrived after the STATUS: the next check's, as the stored UIDNEXT says.
                if (Uid >= Next)
                    return;
                read.LastRead = Uid;
                if (Result.NewIds.size() >= MaxNewIds)
                    return;
                Result.NewIds.push_back(Prefix + std::to_string(Uid));
                if (read.Newest.size() == MaxShown)
                    read.Newest.erase(read.Newest.begin());
                read.Newest.emplace_back(Uid, Fields);
            });
    } catch (const ms::EmsTooMuchDataError&) {
        // The same message would be too much at every check.
        read.Error = std::current_exception();
        read.BeyondLimits = true;
    } catch (...) {
        read.Error = std::current_exception();
    }
    return read;
}

// The messages from From on below Next that were not read are new all the same: the newest of
// them (by UID; never more than the folder holds) told without their headers.
void TellUnread(TNewMailResult& Result, std::uint32_t From, std::uint32_t Next,
                std::uint32_t MessageCount, const std::string& Prefix) {
    const std::size_t cap = std::min(MaxNewIds, static_cast<std::size_t>(MessageCount));
    const std::size_t room = cap > Result.NewIds.size() ? cap - Result.NewIds.size() : 0;
    const std::uint32_t count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(room, Next > From ? Next - From : 0));
    for (std::uint32_t uid = Next - count; uid < Next; ++uid)
        Result.NewIds.push_back(Prefix + std::to_string(uid));
    for (std::uint32_t i = 0; i < count && i < MaxShown; ++i)
        Result.Newest.push_back(TNewMessage{"(unknown sender)", "(no subject)"});
}

} // namespace

bool TNewMailTracker::GiveUpRead(const std::string& Account, std::uint32_t Validity,
                                 std::uint32_t From, bool Refused, bool BeyondLimits) {
    const TFailedRead failed{Validity, From, Refused};
    std::lock_guard<std::mutex> lock(MailboxLock(FStore.Mailbox()));
    const auto it = FFailedReads.find(Account);
    const bool giveUp = BeyondLimits || (it != FFailedReads.end() && it->second == failed);
    if (giveUp)
        FFailedReads.erase(Account);
    else
        FFailedReads[Account] = failed;
    return giveUp;
}

void TNewMailTracker::Track(ms::TmsIMAPClient& Client,
                            const std::function<void(const std::string&)>& Report,
                            TNewMailResult& Result) {
    Result = TNewMailResult();
    Result.WholeListing = false;
    const TFolderMark now{Client.UIDValidity(), Client.UIDNext(), 0, std::nullopt};
    if (now.Validity == 0 || now.Next == 0)
        return; // the server keeps no numbering to compare with

    // Another server, user name or folder is an account of its own, and so is the same one over
    // POP3.
    const std::string account =
        "IMAP\n" + Client.UserName().str() + "\n" + Client.Host().str() + "\n" + Client.Folder();
    const TMarkClaim claim = ClaimMark(FStore, account, now, Report);
    if (claim.ByHeaders) {
        TrackByHeaders(Client, Report, Result, account);
        return;
    }
    const std::optional<TFolderMark>& before = claim.Before;
    // The first check, or a folder numbered anew: what is there is only recorded.
    if (!before || before->Validity != now.Validity)
        return;
    Result.Tracked = true;
    // Nothing to read; a range up to "*" in an empty folder is an error to some servers.
    if (now.Next <= before->Next || Client.MessageCount() == 0)
        return;

    const std::string prefix = std::to_string(now.Validity) + ".";
    const THeaderRead read = ReadHeaderFields(Client, before->Next, now.Next, prefix, Result);
    const std::exception_ptr& error = read.Error;
    if (error || !read.Read) {
        const std::uint32_t from = read.LastRead > 0 ? read.LastRead + 1 : before->Next;
        const bool giveUp = GiveUpRead(account, now.Validity, from, !error, read.BeyondLimits);
        const std::string refusal = error ? std::string() : Client.LastReply();
        if (giveUp) {
            TellUnread(Result, from, now.Next, Client.MessageCount(), prefix);
        } else {
            try {
                GiveBack(FStore, account, claim, from, Report);
            } catch (...) {
                // The report failed; the failure of the read is what ends the check.
                if (!error)
                    throw;
            }
        }
        if (!error && Result.NewIds.empty()) {
            Result = TNewMailResult();
            Result.WholeListing = false;
            Report("Header fields not read: " + refusal +
                   "; new mail is not tracked in this check");
            return;
        }
        if (!error)
            Report("Header fields not read: " + refusal +
                   (giveUp ? "; the messages not read are told without their senders"
                           : "; the rest of the new mail is read again in the next check"));
    } else {
        std::lock_guard<std::mutex> lock(MailboxLock(FStore.Mailbox()));
        FFailedReads.erase(account);
    }
    for (auto it = read.Newest.rbegin();
         it != read.Newest.rend() && Result.Newest.size() < MaxShown; ++it)
        Result.Newest.push_back(DescribeHeaderFields(it->second));
    if (!Result.NewIds.empty()) {
        Report(NewMessagesText(Result.NewCount()));
    } else if (error) {
        Result = TNewMailResult();
        Result.WholeListing = false;
    }
    if (error)
        std::rethrow_exception(error);
}

void TNewMailTracker::TrackByHeaders(ms::TmsIMAPClient& Client,
                                     const std::function<void(const std::string&)>& Report,
                                     TNewMailResult& Result, const std::string& Account) {
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(MailboxLock(FStore.Mailbox()));
        tell = !std::exchange(FToldRenumbering, true);
    }
    if (tell)
        Report("The server numbers its messages anew at every check; new mail is told by its "
               "headers");
    std::vector<std::pair<std::string, std::string>> newest; // digest and fields, oldest first
    if (!Client.FetchNewestHeaderFields(MaxHeaderDigests,
                                        [&](std::uint32_t, const std::string& Fields) {
                                            if (newest.size() < MaxHeaderDigests)
                                                newest.emplace_back(FieldsDigest(Fields), Fields);
                                        })) {
        // The stored mark stays: the next check compares with it.
        Report("Header fields not read: " + Client.LastReply() +
               "; new mail is not tracked in this check");
        return;
    }
    TFolderMark next{Client.UIDValidity(), Client.UIDNext(), 1, std::vector<std::string>()};
    for (const auto& entry : newest)
        next.Headers->push_back(entry.first);
    std::size_t fresh = newest.size(); // the new ones are those from here on
    std::string notStored;
    {
        std::lock_guard<std::mutex> lock(MailboxLock(FStore.Mailbox()));
        // Read again: another check of the mailbox may have stored its own meanwhile.
        const std::optional<TFolderMark> known = ParseMark(FStore.Load(Account));
        if (known)
            next.Renumbered = std::min<std::uint32_t>(known->Renumbered + 1, 1000);
        if (known && known->Headers) {
            Result.Tracked = true;
            // Newer than the newest one known; a message older than that one that was not
            // known came into view because others went, and is not new. Without any known
            // one only an empty folder before makes them all new.
            const std::set<std::string> seen(known->Headers->begin(), known->Headers->end());
            std::size_t after = 0;
            for (std::size_t i = 0; i < newest.size(); ++i)
                if (seen.count(newest[i].first) != 0)
                    after = i + 1;
            if (after > 0 || known->Headers->empty())
                fresh = after;
        }
        try {
            FStore.Save(Account, MarkIds(next));
        } catch (const ms::Exception& e) {
            notStored = e.Message();
        }
    }
    if (!notStored.empty())
        Report("Seen messages not stored: " + notStored);
    for (std::size_t i = fresh; i < newest.size(); ++i)
        Result.NewIds.push_back("header." + newest[i].first);
    for (std::size_t i = newest.size(); i > fresh && Result.Newest.size() < MaxShown; --i)
        Result.Newest.push_back(DescribeHeaderFields(newest[i - 1].second));
    if (!Result.NewIds.empty())
        Report(NewMessagesText(Result.NewCount()));
}
