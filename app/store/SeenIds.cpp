/*
 * Keeps the ids of one mailbox in a small text file and gives them back only when the whole file
 * checks out. Save builds the complete text in memory, writes it to a temporary file in the same
 * folder, flushes it and renames it over the old list. Load reads the file whole, then compares
 * the first line, the account digest and the closing count before it returns the ids. Both share
 * one layout, so a change of format has to be made in both. Load answers a failure with no list,
 * while Save throws.
 */
#include "store/SeenIds.h"

#include "core/msexcept.h"

#include <QCryptographicHash>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Load compares this line in full, so a file with any other first line counts as no list.
constexpr std::string_view Magic = "Postwatch seen ids 1";
// A listing holds at most 200,000 ids of at most 255 characters.
constexpr off_t MaxFileSize = 64 * 1024 * 1024;

// The account is kept only as a digest: the file says nothing about who the user is.
std::string AccountDigest(const std::string& Account) {
    return QCryptographicHash::hash(QByteArray::fromStdString(Account), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

[[noreturn]] void Fail(const std::string& What, int Error) {
    throw ms::EInOutError(What + ": " + std::strerror(Error));
}

// Cuts the path at each slash and makes the parts in turn: "/a/b" tries "/a", then "/a/b".
// Starting at 1 skips the leading slash, which would give an empty part.
void CreateFolders(const std::string& Path) {
    for (std::size_t i = 1; i <= Path.size(); ++i) {
        if (i == Path.size() || Path[i] == '/') {
            const std::string part = Path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                Fail("Cannot create " + part, errno);
        }
    }
}

// 0, or the errno of the failing write.
int WriteAll(int Fd, const std::string& Data) {
    std::size_t done = 0;
    while (done < Data.size()) {
        // One call may take fewer bytes than asked, so the next one goes on from where it stopped.
        const ssize_t n = ::write(Fd, Data.data() + done, Data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing and reports no error would loop forever, so it ends as EIO.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Temporary files a killed save left behind ("." + mailbox + "." + six characters). Saves of one
// mailbox never overlap (one instance, one lock per mailbox), so none of them is in use.
void RemoveLeftovers(const std::string& Folder, const std::string& Mailbox) {
    DIR* dir = ::opendir(Folder.c_str());
    if (dir == nullptr)
        return;
    const std::string prefix = "." + Mailbox + ".";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // For "Email" the prefix ".Email." has 7 characters, so only names of 13 match; the list
        // itself, "Email.ids", has no leading dot.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

} // namespace

TSeenIdStore::TSeenIdStore(std::string Folder, std::string Mailbox)
    : FFolder(std::move(Folder)), FMailbox(std::move(Mailbox)) {
    // The name becomes part of a file name, so a slash must not lead out of the folder, and a dot
    // would blur the prefix that RemoveLeftovers matches.
    bool plain = !FMailbox.empty();
    for (char c : FMailbox) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            plain = false;
    }
    if (!plain)
        throw ms::Exception("Not a mailbox name for the seen-id store");
}

std::string TSeenIdStore::DefaultFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.toLocal8Bit().toStdString() + "/Kestrava/Postwatch/seen/";
}

std::string TSeenIdStore::FileName() const {
    return FFolder + FMailbox + ".ids";
}

std::optional<std::vector<std::string>> TSeenIdStore::Load(const std::string& Account) const {
    const int fd = ::open(FileName().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    struct stat st {};
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxFileSize;
    if (ok) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // An end of file before the expected size means the file shrank meanwhile, and counts
            // as a failure.
            ok = n > 0;
            if (ok)
                done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;

    // Magic, account, the ids, "end <count>": anything else is no list.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos)
            return std::nullopt; // no whole last line
        lines.emplace_back(text, start, lf - start);
        start = lf + 1;
    }
    // The shortest list has three lines, the last being "end 0". Testing the size first keeps the
    // two index accesses valid.
    if (lines.size() < 3 || lines[0] != Magic || lines[1] != "account " + AccountDigest(Account))
        return std::nullopt;
    std::vector<std::string> ids(lines.begin() + 2, lines.end() - 1);
    // With three ids there are six lines, and the last must read "end 3".
    if (lines.back() != "end " + std::to_string(ids.size()))
        return std::nullopt;
    for (const std::string& id : ids) {
        if (id.empty() || id.rfind("end ", 0) == 0)
            return std::nullopt;
    }
    return ids;
}

void TSeenIdStore::Save(const std::string& Account, const std::vector<std::string>& Ids) const {
    std::string text(Magic);
    text += "\naccount " + AccountDigest(Account) + "\n";
    for (const std::string& id : Ids) {
        // Ids come from a checked listing; one that could break the format is a fault here.
        if (id.empty() || id.find_first_of("\r\n ") != std::string::npos)
            throw ms::EInOutError("An id cannot be stored: " + id.substr(0, 40));
        text += id + "\n";
    }
    // An empty Ids is a valid list: Load then returns an empty vector, which differs from no list.
    text += "end " + std::to_string(Ids.size()) + "\n";

    CreateFolders(FFolder.substr(0, FFolder.size() - 1));
    RemoveLeftovers(FFolder, FMailbox);
    // In the target folder, so that the rename stays within one file system; the six X match the
    // length RemoveLeftovers expects.
    std::string temp = FFolder + "." + FMailbox + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        Fail("Cannot write the seen ids of " + FMailbox, errno);
    int error = WriteAll(fd, text);
    // Flushed before the rename, or a crash could leave the final name on incomplete contents.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), FileName().c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        Fail("Cannot write the seen ids of " + FMailbox, error);
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new list is already in place, so a failure from here on is not reported.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}
