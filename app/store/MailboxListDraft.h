// The mailbox list as the Options dialog edits it, kept apart from the settings until OK.
#pragma once

#include "store/ServerCheckRegistry.h"

#include <string>
#include <vector>

// The configured mailboxes, read once from the store without waiting for the keyring (a
// password only the keyring holds is not read: KeepPassword). Every change is checked as the
// store checks it and made to the draft alone, in memory; Apply replays the changes, in the order
// they were made, against the store. Dropping the draft leaves the settings file and the keyring
// as they were. Main thread only.
class TMailboxListDraft {
public:
    // A file that cannot be read raises here.
    explicit TMailboxListDraft(const TServerRegistry& Registry);
    ~TMailboxListDraft();
    TMailboxListDraft(const TMailboxListDraft&) = delete;
    TMailboxListDraft& operator=(const TMailboxListDraft&) = delete;

    int Count() const noexcept { return static_cast<int>(FBoxes.size()); }
    // As the store would show them once the draft is applied (MailboxDisplayNames).
    std::vector<std::string> Names() const;
    const TMailboxSettings& Mailbox(int Index) const;
    // Stays with a mailbox wherever it moves, and differs between any two: tells whether the
    // first place holds another mailbox than before.
    int Identity(int Index) const;

    // As the store's calls of the same names, with the same refusals (a refused change leaves
    // the draft as it was).
    void WriteMailbox(int Index, const TMailboxSettings& Value);
    int AddMailbox(const TMailboxSettings& Value);
    void RemoveMailbox(int Index);
    void MoveMailbox(int Index, int Delta);
    void SetMailboxEnabled(int Index, bool Value);

    // Whether there is anything to apply.
    bool Changed() const noexcept { return !FChanges.empty(); }
    // Replays the changes against the store in their order, each forgotten once it is made, so
    // the draft then matches the store; the first failure raises and stops there.
    void Apply(TServerRegistry& Registry);

private:
    enum class TKind { Write, Add, Remove, Move, Enable };
    struct TChange {
        TKind Kind;
        int Index = 0;
        int Delta = 0; // Move; for Enable 1 on, 0 off
        TMailboxSettings Value;
    };
    void CheckIndex(int Index, int Count) const;

    std::vector<TMailboxSettings> FBoxes;
    std::vector<int> FIdentities;
    int FNextIdentity = 0;
    std::vector<TChange> FChanges;
};
