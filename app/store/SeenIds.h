// The unique ids of the messages a mailbox has already shown, kept between runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

// One file per mailbox in the per-user data folder, beside the logs (never in the settings
// file): private to the user (0600), replaced atomically, so a crash at any moment leaves either
// the old list or the new one. The list belongs to one account; a list of another account (the
// server or user name was changed) counts as none. Thread-safe for different stores; callers
// serialise the use of one mailbox.
class TSeenIdStore {
public:
    // Folder ends in a slash; Mailbox is the mailbox's settings group ("Email", "Mailbox2"). A
    // name that is not letters, digits, "-" and "_" is refused with ms::Exception.
    TSeenIdStore(std::string Folder, std::string Mailbox);

    // $XDG_DATA_HOME/Kestrava/Postwatch/seen/ (usually ~/.local/share/...).
    static std::string DefaultFolder();

    const std::string& Mailbox() const noexcept { return FMailbox; }
    std::string FileName() const;

    // The stored ids of Account, or nothing when there is no usable list: no file, a list of
    // another account, or a file that is not a whole list.
    std::optional<std::vector<std::string>> Load(const std::string& Account) const;
    // Replaces the list: a new private file in the folder (created 0700 when missing), written
    // and flushed to disk, renamed over the old one, the folder flushed. Raises ms::EInOutError;
    // the old list is then untouched.
    void Save(const std::string& Account, const std::vector<std::string>& Ids) const;

private:
    std::string FFolder;
    std::string FMailbox;
};
