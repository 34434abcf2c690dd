// The version information of a file: the ten standard text entries of its version resource.
#pragma once

#include "sys/mssysexport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ms {

// The version resource lives in the ELF section ".kvversion" of an executable (the build writes it,
// see cmake/VersionResource.cmake). Its content, all numbers little-endian:
//
//   "KVVI"  u16 format (1)  u16 reserved (0)  root node
//   node:   u32 Size (the whole node, children included)  u32 KeyLength  u32 ValueLength
//           Key bytes, Value bytes, then child nodes up to Size
//
// The tree has the usual shape: the root's value is the fixed part; its children "StringFileInfo"
// (one child per string table, keyed by language and code page as eight hexadecimal digits, for
// example "100904E4", whose children are the entries with zero-terminated texts) and "VarFileInfo"
// (child "Translation": pairs of u16 language, u16 code page). Anything after the root node is
// ignored (padding a sanitizer may add).
constexpr std::string_view VersionSectionName = ".kvversion";
constexpr std::string_view VersionResourceMagic = "KVVI";
// Sections larger than this are not taken for a version resource.
constexpr std::uint64_t MaxVersionResourceSize = 1u << 20;

// The raw version resource of a file: the content of its ".kvversion" section, or nothing when the
// file is not a readable ELF file or has no such section. Never raises; malformed files give
// nothing.
MSSYS_EXPORT std::optional<std::string> LoadVersionResource(const std::string& FileName);

// The value at SubBlock in a version resource ("\\" for the fixed part,
// "\\VarFileInfo\\Translation", "\\StringFileInfo\\100904E4\\ProductName"). Separators may be
// doubled (empty components are skipped); keys match without regard to ASCII letter case. Nothing
// when the path or the resource is missing or malformed. The view points into Resource.
MSSYS_EXPORT std::optional<std::string_view> VerQueryValue(std::string_view Resource,
                                                           std::string_view SubBlock);

// The ten standard text entries of a file's version resource.
class MSSYS_EXPORT TmsVersionInfo {
public:
    TmsVersionInfo() = default;

    // Fills the entries from the version resource of the named file. A name equal to the last one
    // read (ASCII letter case aside) does nothing. Missing resource, translation table or entry
    // leave the entries empty; raises nothing.
    void ReadFromFile(const std::string& FileName);

    // The file last read.
    const std::string& FileName() const noexcept { return FFileName; }
    // The entries of the first translation's string table.
    const std::string& CompanyName() const noexcept { return FCompanyName; }
    const std::string& FileDescription() const noexcept { return FFileDescription; }
    const std::string& FileVersion() const noexcept { return FFileVersion; }
    const std::string& InternalName() const noexcept { return FInternalName; }
    const std::string& LegalCopyright() const noexcept { return FLegalCopyright; }
    const std::string& LegalTrademarks() const noexcept { return FLegalTrademarks; }
    const std::string& OriginalFilename() const noexcept { return FOriginalFilename; }
    const std::string& ProductName() const noexcept { return FProductName; }
    const std::string& ProductVersion() const noexcept { return FProductVersion; }
    const std::string& Comments() const noexcept { return FComments; }

private:
    std::string FFileName;
    std::string FCompanyName;
    std::string FFileDescription;
    std::string FFileVersion;
    std::string FInternalName;
    std::string FLegalCopyright;
    std::string FLegalTrademarks;
    std::string FOriginalFilename;
    std::string FProductName;
    std::string FProductVersion;
    std::string FComments;
};

} // namespace ms
