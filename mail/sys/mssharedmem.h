#pragma once

#include "sys/mssysexport.h"

#include <cstdint>
#include <string>

namespace ms {

// A named block of memory shared between the processes of one user (POSIX shared memory).
//
// The block is opened, or created zero-filled, at mode 0600; a block of that name that belongs to
// another user is refused. Unlike a Windows mapping the name outlives its processes: a block left
// by a killed process is simply opened again, and Unlink removes the name.
class MSSYS_EXPORT TSharedMemory {
public:
    // Name is a POSIX shared-memory name ("/name"); a name without the slash gets one.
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

private:
    std::string FName;
    int FMappingHandle = -1;
    void* FMemory = nullptr;
    std::int32_t FSize = 0;
};

} // namespace ms
