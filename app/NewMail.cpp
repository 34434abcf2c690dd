#include "NewMail.h"

#include "core/msexcept.h"
#include "core/msstringlist.h"
#include "core/msstrutils.h"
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
