/*
 * Reads the version texts of an executable from a named ELF section and offers them as plain
 * strings. LoadVersionResource opens the file and walks its section table to copy out the
 * section's content. VerQueryValue then follows a backslash-separated path down the tree of nodes
 * in that content, and ReadFromFile uses it first for the translation and then for ten texts below
 * the matching string table. Offsets and lengths from the file are checked before use, and a
 * mismatch ends in an empty result instead of an exception.
 */
#include "sys/msvinfo.h"

#include "core/msstrutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ms {

namespace {

// Closes the descriptor on every path.
class TFd {
public:
    explicit TFd(int Fd) noexcept : FFd(Fd) {}
    ~TFd() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const noexcept { return FFd; }

private:
    int FFd;
};

// Random access to a regular file with every read checked against its size.
class TFileReader {
public:
    // The descriptor is borrowed: the caller must keep it open for as long as the reader is used.
    TFileReader(int Fd, std::uint64_t Size) : FFd(Fd), FSize(Size) {}

    std::uint64_t Size() const noexcept { return FSize; }

    bool Read(std::uint64_t Offset, std::uint64_t Length, void* Buffer) const {
        // Subtracting instead of adding keeps the test from wrapping round with huge numbers. With
        // 100 bytes in the file, offset 90 and length 20 fail because 20 is more than the 10 left.
        if (Offset > FSize || Length > FSize - Offset)
            return false;
        auto* out = static_cast<char*>(Buffer);
        while (Length > 0) {
            // pread may deliver less than was asked for, so the loop goes on from where it
            // stopped. A result of zero means the file has become shorter since its size was
            // taken.
            const ssize_t got = ::pread(FFd, out, Length, static_cast<off_t>(Offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            out += got;
            Offset += static_cast<std::uint64_t>(got);
            Length -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

private:
    int FFd;
    std::uint64_t FSize;
};

// Integers of the ELF file in its own byte order.
struct TByteOrder {
    bool Big = false;

    // Takes the most significant byte first. The bytes 01 02 give 0x0201 in a little-endian file,
    // where index runs 1, 0, and 0x0102 in a big-endian one.
    std::uint64_t Get(const unsigned char* p, int Width) const {
        std::uint64_t v = 0;
        for (int i = 0; i < Width; ++i) {
            const int index = Big ? i : Width - 1 - i;
            v = (v << 8) | p[index];
        }
        return v;
    }
};

// The section header fields needed here, widened so that 32-bit and 64-bit files share the code
// that follows.
struct TSection {
    std::uint32_t Name = 0;
    std::uint32_t Type = 0;
    std::uint64_t Offset = 0;
    std::uint64_t Size = 0;
    std::uint32_t Link = 0;
};

// A section of this type takes up no bytes in the file, so its offset and size must not be used
// for reading.
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t SHN_XINDEX = 0xFFFF;
// More sections than this is no executable we wrote.
constexpr std::uint64_t MaxSections = 1u << 16;

std::optional<std::string> FindVersionSection(const TFileReader& File) {
    unsigned char ident[64] = {};
    if (!File.Read(0, 16, ident) || std::memcmp(ident,
                                                "\x7F"
                                                "ELF",
                                                4) != 0)
        return std::nullopt;
    // Byte 4 tells 32-bit files (1) from 64-bit ones (2), and byte 5 little-endian (1) from
    // big-endian (2). Both must be known before any wider field can be read.
    const bool is64 = ident[4] == 2;
    if (ident[4] != 1 && !is64)
        return std::nullopt;
    if (ident[5] != 1 && ident[5] != 2)
        return std::nullopt;
    const TByteOrder order{ident[5] == 2};

    const std::uint64_t headerSize = is64 ? 64 : 52;
    if (!File.Read(0, headerSize, ident))
        return std::nullopt;
    const std::uint64_t shoff = is64 ? order.Get(ident + 0x28, 8) : order.Get(ident + 0x20, 4);
    const std::uint64_t shentsize = order.Get(ident + (is64 ? 0x3A : 0x2E), 2);
    std::uint64_t shnum = order.Get(ident + (is64 ? 0x3C : 0x30), 2);
    std::uint64_t shstrndx = order.Get(ident + (is64 ? 0x3E : 0x32), 2);
    // The file's own entry size may be larger than the known header. It sets the distance between
    // entries, while only the known part is read.
    const std::uint64_t minEntry = is64 ? 64 : 40;
    if (shoff == 0 || shentsize < minEntry)
        return std::nullopt;

    auto readSection = [&](std::uint64_t Index, TSection& Out) {
        // The division guards the multiplication below against overflow. An index equal to the
        // quotient still passes, but then File.Read refuses it because fewer bytes than one entry
        // are left.
        if (shoff > File.Size() || Index > (File.Size() - shoff) / shentsize)
            return false;
        unsigned char raw[64];
        if (!File.Read(shoff + Index * shentsize, minEntry, raw))
            return false;
        Out.Name = static_cast<std::uint32_t>(order.Get(raw, 4));
        Out.Type = static_cast<std::uint32_t>(order.Get(raw + 4, 4));
        Out.Offset = is64 ? order.Get(raw + 24, 8) : order.Get(raw + 16, 4);
        Out.Size = is64 ? order.Get(raw + 32, 8) : order.Get(raw + 20, 4);
        Out.Link = static_cast<std::uint32_t>(order.Get(raw + (is64 ? 40 : 24), 4));
        return true;
    };

    // Counts that do not fit the header live in the first section header.
    if (shnum == 0 || shstrndx == SHN_XINDEX) {
        TSection first;
        if (!readSection(0, first))
            return std::nullopt;
        if (shnum == 0)
            shnum = first.Size;
        if (shstrndx == SHN_XINDEX)
            shstrndx = first.Link;
    }
    // The count may come from a 64-bit field of the file, so the limit also bounds the search
    // loop.
    if (shnum == 0 || shnum > MaxSections || shstrndx >= shnum)
        return std::nullopt;

    TSection names;
    if (!readSection(shstrndx, names) || names.Type == SHT_NOBITS)
        return std::nullopt;

    // The name with its terminating zero.
    std::string wanted(VersionSectionName);
    // Comparing the zero as well stops a longer name that merely begins with the wanted one from
    // matching.
    wanted.push_back('\0');
    std::vector<char> name(wanted.size());
    for (std::uint64_t i = 0; i < shnum; ++i) {
        TSection section;
        if (!readSection(i, section))
            return std::nullopt;
        // The order matters: once Name is known to be below names.Size, the subtraction cannot
        // wrap. An unusable name only skips its section, whereas an unreadable section header ends
        // the search.
        if (section.Type == SHT_NOBITS || section.Name >= names.Size ||
            wanted.size() > names.Size - section.Name)
            continue;
        if (names.Offset > File.Size() || section.Name > File.Size() - names.Offset)
            continue;
        if (!File.Read(names.Offset + section.Name, wanted.size(), name.data()) ||
            std::memcmp(name.data(), wanted.data(), wanted.size()) != 0)
            continue;
        // Tested before the string is allocated, so a false size in the file cannot claim much
        // memory.
        if (section.Size > MaxVersionResourceSize)
            return std::nullopt;
        std::string content(static_cast<std::size_t>(section.Size), '\0');
        if (!File.Read(section.Offset, section.Size, content.data()))
            return std::nullopt;
        return content;
    }
    return std::nullopt;
}

// One node of the resource tree, checked to lie inside its parent.
struct TNode {
    std::string_view Key;
    std::string_view Value;
    std::string_view Children;
};

// Little-endian whatever the byte order of the ELF file. The caller must make sure that four bytes
// exist at At.
std::uint32_t GetU32(std::string_view Data, std::size_t At) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(Data[At + static_cast<std::size_t>(i)]);
    return v;
}

// Splits the node at the start of Data; Rest is what follows it.
std::optional<TNode> ParseNode(std::string_view Data, std::string_view& Rest) {
    constexpr std::size_t header = 12;
    if (Data.size() < header)
        return std::nullopt;
    const std::uint64_t size = GetU32(Data, 0);
    const std::uint64_t keyLength = GetU32(Data, 4);
    const std::uint64_t valueLength = GetU32(Data, 8);
    // The lengths are held in 64 bits, so their sum cannot wrap. For size 30, key length 5 and
    // value length 4 the key starts at 12, the value at 17, and 9 bytes of children at 21.
    if (size < header || size > Data.size() || keyLength + valueLength > size - header)
        return std::nullopt;
    TNode node;
    node.Key = Data.substr(header, keyLength);
    node.Value = Data.substr(header + keyLength, valueLength);
    node.Children =
        Data.substr(header + keyLength + valueLength, size - header - keyLength - valueLength);
    Rest = Data.substr(size);
    return node;
}

// Each parsed node is at least 12 bytes long, so the rest shrinks every time and the loop ends. Of
// several children with the same key the first is taken, and a malformed one before it ends the
// search.
std::optional<TNode> FindChild(std::string_view Children, std::string_view Key) {
    std::string_view rest = Children;
    while (!rest.empty()) {
        std::string_view next;
        const std::optional<TNode> child = ParseNode(rest, next);
        if (!child)
            return std::nullopt;
        if (SameText(child->Key, Key))
            return child;
        rest = next;
    }
    return std::nullopt;
}

// The mask limits the text to four digits, so it fits the buffer with its zero: 0x4E4 becomes
// "04E4".
std::string HexWord(std::uint32_t Value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", Value & 0xFFFFu);
    return text;
}

} // namespace

std::optional<std::string> LoadVersionResource(const std::string& FileName) {
    // Non-blocking, so that a name that turns out to be a pipe cannot stall the caller.
    const TFd fd(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0)
        return std::nullopt;
    struct stat info {};
    // Only a regular file has a size that the reader can use as its limit.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FindVersionSection(TFileReader(fd.Get(), static_cast<std::uint64_t>(info.st_size)));
}

// Each round strips leading separators, takes one key and steps down to that child. The path
// "\VarFileInfo\Translation" visits two levels and returns the second node's value; a path of
// separators alone returns the root's value.
std::optional<std::string_view> VerQueryValue(std::string_view Resource,
                                              std::string_view SubBlock) {
    if (Resource.size() < 8 || Resource.substr(0, 4) != VersionResourceMagic || Resource[4] != 1 ||
        Resource[5] != 0)
        return std::nullopt;
    std::string_view rest;
    std::optional<TNode> node = ParseNode(Resource.substr(8), rest);
    while (node) {
        while (!SubBlock.empty() && SubBlock.front() == '\\')
            SubBlock.remove_prefix(1);
        if (SubBlock.empty())
            return node->Value;
        const std::size_t end = SubBlock.find('\\');
        const std::string_view key = SubBlock.substr(0, end);
        // The separator stays at the front of the remaining path and is removed at the start of
        // the next round.
        SubBlock = end == std::string_view::npos ? std::string_view() : SubBlock.substr(end);
        node = FindChild(node->Children, key);
    }
    return std::nullopt;
}

void TmsVersionInfo::ReadFromFile(const std::string& FileName) {
    // A file that changed on disk is therefore not read again under the same name by the same
    // object.
    if (UpperCase(FileName) == UpperCase(FFileName))
        return;
    // The two lists run in parallel: position i in one must belong to position i in the other.
    std::string* const entries[] = {
        &FCompanyName,     &FFileDescription,  &FFileVersion, &FInternalName,   &FLegalCopyright,
        &FLegalTrademarks, &FOriginalFilename, &FProductName, &FProductVersion, &FComments};
    static constexpr std::array<const char*, 10> names = {
        "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
        "LegalTrademarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments"};
    for (std::string* entry : entries)
        entry->clear();
    // Set before the file is loaded, so a file that gave nothing counts as read too and is not
    // tried again.
    FFileName = FileName;

    const std::optional<std::string> resource = LoadVersionResource(FileName);
    if (!resource)
        return;
    const std::optional<std::string_view> translation =
        VerQueryValue(*resource, "\\\\VarFileInfo\\\\Translation");
    if (!translation || translation->size() < 4)
        return;
    // The first translation only: language, then code page.
    const auto word = [&](std::size_t At) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>((*translation)[At])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>((*translation)[At + 1])) << 8;
    };
    // The bytes 09 10 E4 04 give the words 0x1009 and 0x04E4, hence the table key "100904E4".
    const std::string lang = HexWord(word(0)) + HexWord(word(2));

    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::optional<std::string_view> value =
            VerQueryValue(*resource, "\\\\StringFileInfo\\\\" + lang + "\\\\" + names[i]);
        if (!value)
            continue;
        // The text ends at its first zero byte; without one, find returns npos and the whole value
        // is taken.
        const std::size_t zero = value->find('\0');
        *entries[i] = std::string(value->substr(0, zero));
    }
}

} // namespace ms
