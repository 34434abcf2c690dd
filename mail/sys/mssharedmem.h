#pragma once

#include "sys/mssysexport.h"

#include <cstdint>
#include <string>

namespace ms {

// A named block of memory shared between the processes of one user: a small file, mapped.
//
// Name is the file's path. Only a place where no other user can create or change anything is
// trusted: the folder must be a directory of this user that nobody else may write to, and the
// file a regular file of this user that nobody else may read or write. Anything else raises
// EOSError naming the path, without opening it. A fresh block is zero-filled at mode 0600. Unlike
// a Windows mapping the block outlives its processes: one left by a killed process is simply
// opened again, and Unlink removes it.
class MSSYS_EXPORT TSharedMemory {
public:
    // Opens or creates the block of Size bytes (at least 4) at the path Name.
    TSharedMemory(const std::string& Name, std::int32_t Size);
    ~TSharedMemory();
    TSharedMemory(const TSharedMemory&) = delete;
    TSharedMemory& operator=(const TSharedMemory&) = delete;

    // The descriptor, the mapped memory, its size in bytes and the block's name.
    int MappingHandle() const noexcept { return FMappingHandle; }
    void* Memory() const noexcept { return FMemory; }
    std::int32_t Size() const noexcept { return FSize; }
    const std::string& Name() const noexcept { return FName; }

    // The first four bytes as one value in machine byte order (atomic, for readers in other
    // processes).
    std::uint32_t ReadValue() const;
    void WriteValue(std::uint32_t Value);
    // Removes the name; processes that have the block open keep it.
    void Unlink();

    // Why Folder is no place for a block ("" when it is one): not a directory, another user's, or
    // writable by others.
    static std::string CheckFolder(const std::string& Folder);

private:
    std::string FName;
    int FMappingHandle = -1;
    void* FMemory = nullptr;
    std::int32_t FSize = 0;
};

} // namespace ms
