/*
 * Keeps an editable copy of the mailbox list and a log of the edits made to it. Each edit is
 * checked first, then logged in FChanges and carried out on FBoxes; Apply replays the log on a
 * registry. A logged index is valid only for the list as it stood at that edit, so the order must
 * be kept. FIdentities runs parallel to FBoxes, and both must change together.
 */
#include "store/MailboxListDraft.h"

#include "core/msexcept.h"

#include <utility>

TMailboxListDraft::TMailboxListDraft(const TServerRegistry& Registry) {
    const int count = Registry.MailboxCount();
    for (int i = 0; i < count; ++i) {
        FBoxes.push_back(Registry.ReadMailbox(i, false));
        // Identities are handed out once and not reused, so a mailbox can be recognised after
        // moves and removals.
        FIdentities.push_back(FNextIdentity++);
    }
}

TMailboxListDraft::~TMailboxListDraft() {
    for (TMailboxSettings& box : FBoxes)
        WipeString(box.Password);
    for (TChange& change : FChanges)
        WipeString(change.Value.Password);
}

std::vector<std::string> TMailboxListDraft::Names() const {
    return MailboxDisplayNames(FBoxes);
}

// The reference points into FBoxes, so adding or removing a mailbox may invalidate it.
const TMailboxSettings& TMailboxListDraft::Mailbox(int Index) const {
    CheckIndex(Index, Count());
    return FBoxes[static_cast<std::size_t>(Index)];
}

int TMailboxListDraft::Identity(int Index) const {
    CheckIndex(Index, Count());
    return FIdentities[static_cast<std::size_t>(Index)];
}

void TMailboxListDraft::CheckIndex(int Index, int Count) const {
    // Count is a parameter because WriteMailbox also allows the index just past the end. The
    // message counts from 1: index 2 is "Mailbox 3".
    if (Index < 0 || Index >= Count)
        throw ms::Exception("Mailbox " + std::to_string(Index + 1) + " does not exist");
}

namespace {
// What the draft knows of a mailbox once Value is stored: a kept password stays unknown.
TMailboxSettings Known(const TMailboxSettings& Value) {
    TMailboxSettings box = Value;
    if (box.KeepPassword)
        WipeString(box.Password);
    return box;
}
} // namespace

void TMailboxListDraft::WriteMailbox(int Index, const TMailboxSettings& Value) {
    CheckIndex(Index, Count() + 1);
    // Validation throws before anything is logged, so a refused value leaves the draft as it was.
    ValidateMailboxSettings(Index, Value, Names());
    FChanges.push_back({TKind::Write, Index, 0, Known(Value)});
    if (Index == Count()) {
        FBoxes.push_back(Known(Value));
        FIdentities.push_back(FNextIdentity++);
        return;
    }
    TMailboxSettings& box = FBoxes[static_cast<std::size_t>(Index)];
    // The old password is wiped before the assignment replaces it. The identity stays, as this is
    // still the same mailbox.
    WipeString(box.Password);
    box = Known(Value);
}

int TMailboxListDraft::AddMailbox(const TMailboxSettings& Value) {
    const int index = Count();
    ValidateMailboxSettings(index, Value, Names());
    FChanges.push_back({TKind::Add, index, 0, Known(Value)});
    FBoxes.push_back(Known(Value));
    FIdentities.push_back(FNextIdentity++);
    return index;
}

void TMailboxListDraft::RemoveMailbox(int Index) {
    CheckIndex(Index, Count());
    if (Count() == 1)
        throw ms::Exception("The only mailbox cannot be removed");
    FChanges.push_back({TKind::Remove, Index, 0, {}});
    WipeString(FBoxes[static_cast<std::size_t>(Index)].Password);
    FBoxes.erase(FBoxes.begin() + Index);
    FIdentities.erase(FIdentities.begin() + Index);
}

void TMailboxListDraft::MoveMailbox(int Index, int Delta) {
    // Both ends are checked before logging: Index 0 with Delta -1 is refused, Index 2 with Delta
    // -1 exchanges entries 2 and 1.
    CheckIndex(Index, Count());
    CheckIndex(Index + Delta, Count());
    FChanges.push_back({TKind::Move, Index, Delta, {}});
    std::swap(FBoxes[static_cast<std::size_t>(Index)],
              FBoxes[static_cast<std::size_t>(Index + Delta)]);
    std::swap(FIdentities[static_cast<std::size_t>(Index)],
              FIdentities[static_cast<std::size_t>(Index + Delta)]);
}

void TMailboxListDraft::SetMailboxEnabled(int Index, bool Value) {
    CheckIndex(Index, Count());
    // Delta carries the flag here, as 1 or 0, and Apply turns it back into a bool.
    FChanges.push_back({TKind::Enable, Index, Value ? 1 : 0, {}});
    FBoxes[static_cast<std::size_t>(Index)].Enabled = Value;
}

void TMailboxListDraft::Apply(TServerRegistry& Registry) {
    // A change leaves the log only after the registry call has returned. If that call throws, this
    // change and the later ones remain, and another Apply resumes with it; after full success a
    // second Apply does nothing.
    while (!FChanges.empty()) {
        TChange& change = FChanges.front();
        switch (change.Kind) {
        case TKind::Write:
            Registry.WriteMailbox(change.Index, change.Value);
            break;
        case TKind::Add:
            Registry.AddMailbox(change.Value);
            break;
        case TKind::Remove:
            Registry.RemoveMailbox(change.Index);
            break;
        case TKind::Move:
            Registry.MoveMailbox(change.Index, change.Delta);
            break;
        case TKind::Enable:
            Registry.SetMailboxEnabled(change.Index, change.Delta != 0);
            break;
        }
        WipeString(change.Value.Password);
        FChanges.erase(FChanges.begin());
    }
}
