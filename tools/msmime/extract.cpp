#include "extract.h"

#include "io.h"

#include "core/msstrutils.h"
#include "message/msmsgcls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace msmime {

using ms::Exception;

namespace {

// The name under which an attachment is written into the extraction folder. The name comes from
// the message, so only its file part counts, and one that could point elsewhere is replaced.
std::string SafeName(std::string_view FileName, const std::string& Fallback) {
    std::string name = ms::ExtractFilePart(FileName);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        name = Fallback;
    return name;
}

// The longest extension kept whole when a name is shortened; a longer one is cut as the rest is.
constexpr std::size_t KeptExtension = 32;

// The first Size bytes of Text, less the start of a UTF-8 character the cut would split.
std::string CutBefore(const std::string& Text, std::size_t Size) {
    std::size_t end = Size;
    // A continuation byte right after the cut: back to the start of its character.
    while (end > 0 && Size - end < 3 && (static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80)
        --end;
    if ((static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80)
        end = Size; // no character start near the cut: not UTF-8, the bytes are cut as they are
    return Text.substr(0, end);
}

// Name cut to at most Limit bytes, never inside a UTF-8 character (a name in another character
// set loses at most three more bytes). A short extension stays, and the cut comes before it.
std::string Shortened(const std::string& Name, std::size_t Limit) {
    if (Name.size() <= Limit)
        return Name;
    const std::size_t dot = Name.rfind('.');
    if (dot != std::string::npos && dot > 0 && Name.size() - dot <= KeptExtension &&
        Name.size() - dot < Limit / 2)
        return CutBefore(Name.substr(0, dot), Limit - (Name.size() - dot)) + Name.substr(dot);
    return CutBefore(Name, Limit);
}

// Name with the number K after it (none for 0), in at most Limit bytes.
std::string Numbered(const std::string& Name, std::size_t K, std::size_t Limit) {
    std::string number;
    if (K != 0)
        number.append(".").append(std::to_string(K));
    return Shortened(Name, Limit > number.size() ? Limit - number.size() : 0) + number;
}

// A new file in the folder Dir (DirName for the errors) for Name: an existing file is never
// replaced, the name gets ".1", ".2", ... from Next until a free one is found. A name longer
// than the folder takes (NameMax bytes, less where the file system refuses that) is shortened
// first. Returns the open file and sets Used to the name it has.
int CreateFreeName(int Dir, const std::string& DirName, const std::string& Name,
                   std::map<std::string, std::size_t>& Next, std::size_t NameMax,
                   std::string& Used) {
    std::size_t limit = NameMax;
    for (std::size_t k = Next[Name];;) {
        const std::string name = Numbered(Name, k, limit);
        const int fd =
            ::openat(Dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            Next[Name] = k + 1;
            Used = name;
            return fd;
        }
        if (errno == EEXIST) {
            ++k;
            continue;
        }
        // Some file systems take fewer bytes than they say: shorter, with the same number.
        if (errno == ENAMETOOLONG && name.size() > 16) {
            limit = std::min(limit, name.size()) * 3 / 4;
            continue;
        }
        throw Exception(ms::EscapeControls(DirName + "/" + name) + ": " + std::strerror(errno));
    }
}

// Writes Data to the new file Fd, called Name in the folder Dir, and closes it. A file that
// cannot be written whole is removed again.
void WriteWhole(int Dir, int Fd, const std::string& Name, const std::string& Path,
                std::string_view Data) {
    bool open = true;
    try {
        WriteAll(Fd, Data, Path);
        open = false;
        if (::close(Fd) != 0)
            throw Exception(Path + ": " + std::strerror(errno));
    } catch (const Exception& e) {
        if (open)
            ::close(Fd);
        const bool removed = ::unlinkat(Dir, Name.c_str(), 0) == 0;
        throw Exception(e.Message() + (removed ? " (the incomplete file was removed)"
                                               : " (the file was left incomplete)"));
    }
}

} // namespace

TExtractFolder::TExtractFolder(std::string Name) : FName(std::move(Name)) {
    if (::mkdir(FName.c_str(), 0777) != 0 && errno != EEXIST)
        throw Exception(FName + ": " + std::strerror(errno));
    FDir = ::open(FName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FDir < 0)
        throw Exception(FName + ": " + std::strerror(errno));
    const long max = ::fpathconf(FDir, _PC_NAME_MAX);
    FNameMax = max > 0 ? static_cast<std::size_t>(max) : 255;
}

TExtractFolder::~TExtractFolder() {
    ::close(FDir);
}

std::string TExtractFolder::Save(std::string_view FileName, const std::string& Fallback,
                                 std::string_view Data) {
    std::string name;
    const int fd = CreateFreeName(FDir, FName, SafeName(FileName, Fallback), FNext, FNameMax, name);
    WriteWhole(FDir, fd, name, ms::EscapeControls(FName + "/" + name), Data);
    std::string path = FName + "/" + name;
    FWritten.push_back(path);
    return path;
}

Exception TExtractFolder::FailedPartWay(const Exception& Error, std::size_t Total,
                                        const char* Noun) const {
    std::string text = Error.Message() + "\n";
    if (FWritten.empty()) {
        text += "nothing was written";
    } else {
        text += "written before the failure (" + std::to_string(FWritten.size()) + " of " +
                std::to_string(Total) + " " + Noun + "):";
        for (const std::string& path : FWritten)
            text += "\n  " + ms::EscapeControls(path);
    }
    return Exception(text);
}

} // namespace msmime
