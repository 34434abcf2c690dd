// What the check service tells: the state of each mailbox, the tray's texts and picture, the
// status for status bars.
#include "service/CheckService.h"

#include "store/ServerCheckRegistry.h"

#include <algorithm>
#include <utility>

// Turns the per-mailbox records in FBoxes, together with the service's flags and countdown, into
// what the user sees: one snapshot for the tray, another for status bars. Both are rebuilt from
// the live fields on each call, so they show the moment of the call. A single mailbox is read
// through Alone(), several by walking FBoxes. When the user has looked at the mail, the counts are
// cleared first and listeners told afterwards.
std::vector<TCheckService::TBoxStatus> TCheckService::Boxes() const {
    std::vector<TBoxStatus> out;
    for (const TBox& box : FBoxes) {
        if (box.Enabled)
            out.push_back(StatusOf(box));
    }
    return out;
}

TCheckService::TBoxStatus TCheckService::StatusOf(const TBox& Box) const {
    return TBoxStatus{Box.Name,       Box.Running > 0,
                      Box.LastResult, static_cast<std::int32_t>(Box.Unlooked.size()),
                      Box.Unread,     Box.Advice};
}

void TCheckService::SetLastResult(std::int32_t Value) {
    Alone().LastResult = Value;
}

void TCheckService::SetLastUnread(bool Value) {
    Alone().Unread = Value;
}

// Disabled mailboxes are counted here too, unlike in MailCount with several.
std::int32_t TCheckService::UnlookedCount() const noexcept {
    std::size_t count = 0;
    for (const TBox& box : FBoxes)
        count += box.Unlooked.size();
    return static_cast<std::int32_t>(count);
}

// A last result of -1 marks a failed check. A lone mailbox stays quiet during any check; with
// several, only those still running are passed over, so one failure shows before the round ends.
bool TCheckService::Trouble() const {
    if (!Several())
        return !FChecking && Alone().LastResult == -1;
    for (const TBox& box : FBoxes)
        if (box.Enabled && box.Running == 0 && box.LastResult == -1)
            return true;
    return false;
}

// Mailboxes that count unread give their last result, with -1 raised to 0; the others give their
// unlooked mails. Results of 4 and -1 unread plus 2 unlooked make 4 + 0 + 2 = 6.
std::int64_t TCheckService::MailCount() const {
    if (!Several())
        return Alone().Unread ? std::max(Alone().LastResult, 0) : UnlookedCount();
    std::int64_t count = 0;
    for (const TBox& box : FBoxes) {
        if (box.Enabled && box.Running == 0)
            count += box.Unread ? std::max(box.LastResult, 0)
                                : static_cast<std::int64_t>(box.Unlooked.size());
    }
    return count;
}

// Last results stay untouched, so a mailbox that counts unread keeps its number in MailCount.
void TCheckService::MailLookedAt() {
    if (UnlookedCount() == 0)
        return;
    for (TBox& box : FBoxes)
        box.Unlooked.clear();
    NotifyStatus();
    // While a check runs the tip says so; the next refresh has no count then.
    if (!FChecking)
        UpdateTrayStatus();
}

TTrayState TCheckService::TrayState() const {
    TTrayState state;
    state.Several = Several();
    state.Stopped = Stopped();
    state.WaitingForNetwork = FWaitingForNetwork;
    // With several, no next-check line while the round is still under way: no countdown runs
    // then.
    if (!(state.Several && FChecking) && !state.WaitingForNetwork && !state.Stopped &&
        FRegistry->ShowNextCheck())
        state.NextCheckSeconds = FSecondsLeft;
    if (state.Several) {
        state.Boxes = Boxes();
    } else {
        state.Boxes.push_back(StatusOf(Alone()));
    }
    return state;
}

TServiceStatus TCheckService::Status() const {
    TServiceStatus status;
    // The order is the precedence: a check under way while sleeping is still told as Sleeping.
    if (FSleeping)
        status.State = TServiceState::Sleeping;
    else if (FChecking)
        status.State = TServiceState::Checking;
    else if (FWaitingForNetwork)
        status.State = TServiceState::WaitingForNetwork;
    else if (Active())
        status.State = TServiceState::Running;
    else
        status.State = TServiceState::Stopped;
    const std::optional<TStatusTime> now = Clock ? std::optional(Clock()) : std::nullopt;
    std::optional<TStatusTime> next;
    // At 1000 with 90 seconds left this gives 1090; without a clock, or in any other state, it
    // stays empty.
    if (status.State == TServiceState::Running && now)
        next = TStatusTime{now->Utc + FSecondsLeft, now->Offset};
    const auto add = [&](const TBox& Box) {
        TMailboxStatus m;
        m.Name = Box.Name.empty() ? Box.Key : Box.Name;
        m.Imap = Box.Imap;
        m.New = static_cast<std::int32_t>(Box.Unlooked.size());
        m.Checking = Box.Running > 0;
        m.LastCheck = Box.LastCheck;
        m.NextCheck = next;
        // A failed check gives only the error text; both counts stay unset rather than zero.
        if (Box.LastCheck && Box.Failed) {
            m.Error = Box.FailureText;
        } else if (Box.LastCheck) {
            if (Box.Imap.value_or(false)) {
                m.Unread = Box.LastResult;
                // Zero is a known, empty folder; a negative number means unknown.
                if (Box.FolderMessages >= 0)
                    m.Count = Box.FolderMessages;
            } else {
                m.Count = Box.LastResult;
            }
        }
        status.Mailboxes.push_back(std::move(m));
    };
    if (FBoxes.empty() && FRegistry) {
        // No round yet: the configured mailboxes, nothing known of them.
        for (const TMailbox& m : FMailboxes()) {
            // A copy, so the shared blank entry keeps no name or key.
            TBox box = FUnlisted;
            box.Name = m.Name;
            box.Key = m.Key;
            if (m.Enabled)
                add(box);
        }
    } else if (FBoxes.empty()) {
        add(FUnlisted);
    } else {
        for (const TBox& box : FBoxes)
            if (box.Enabled)
                add(box);
    }
    return status;
}

void TCheckService::UpdateTrayStatus() {
    if (!FRegistry)
        return;
    // Tip and picture come from one snapshot, so they agree.
    const TTrayStatus status = TrayState().Status();
    emit TipChanged(status.Tip);
    emit PictureChanged(status.Picture);
}
