#pragma once

#include "sys/mssysexport.h"

#include <cstdint>
#include <string>

#include <QString>

namespace ms {

// Access mask of the registry API; kept so callers can state what they need. Every mask opens the
// settings file for reading and writing here.
constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// An ini-style view of one settings key: a section is a group, an entry is a string value in it,
// and numbers and Booleans are stored as text.
//
// The key path "\Software\ORGANISATION\APPLICATION" names the file
// $XDG_CONFIG_HOME/ORGANISATION/APPLICATION.conf (the native QSettings file on Linux). The file
// holds secrets (the scrambled password), so it is created at mode 0600 and kept so after every
// write. Nothing is cached: every operation reads the file anew. Operations are serialised across
// the process (QSettings shares its file cache between all its objects), so objects may be shared
// by several threads and used from several threads at once.
class MSSYS_EXPORT TmsRegIniFile {
public:
    // Opens the settings file that the key path FileName names.
    explicit TmsRegIniFile(const std::string& FileName, std::uint32_t Access = KEY_ALL_ACCESS);
    // A settings file given by its path (tests and tools); created like the above.
    static TmsRegIniFile ForFile(const QString& Path);

    TmsRegIniFile(const TmsRegIniFile&) = delete;
    TmsRegIniFile& operator=(const TmsRegIniFile&) = delete;
    // Takes over Other's file.
    TmsRegIniFile(TmsRegIniFile&& Other) noexcept;

    // The key path, the access mask it was opened with and the file it names.
    const std::string& FileName() const noexcept { return FFileName; }
    std::uint32_t Access() const noexcept { return FAccess; }
    const QString& Path() const noexcept { return FPath; }

    // A missing section or entry gives Default; an entry that is not a plain string (a list, for
    // example) raises Exception "Invalid data type for '<Ident>'".
    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // Raises Exception "Failed to set data for '<Ident>'" when the file cannot be written.
    void WriteString(const std::string& Section, const std::string& Ident,
                     const std::string& Value);
    // Text that is not a valid 32-bit integer gives Default.
    std::int32_t ReadInteger(const std::string& Section, const std::string& Ident,
                             std::int32_t Default) const;
    void WriteInteger(const std::string& Section, const std::string& Ident, std::int32_t Value);
    // Any non-zero number is true; text that is not a number gives Default.
    bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;
    void WriteBool(const std::string& Section, const std::string& Ident, bool Value);
    // Removes the entry; a missing one is no error. Raises as WriteString does.
    void DeleteValue(const std::string& Section, const std::string& Ident);

    // The file a key path names, or an empty text for a path that names no file of ours.
    static QString PathForKey(const std::string& FileName);

private:
    TmsRegIniFile(std::string FileName, QString Path, std::uint32_t Access);
    void Open();
    void KeepPrivate() const;

    std::string FFileName;
    QString FPath;
    std::uint32_t FAccess;
};

} // namespace ms
