#include "mssharedmem.h"

#include "core/msexcept.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ms {

TSharedMemory::TSharedMemory(const std::string& Name, std::int32_t Size)
    : FName(!Name.empty() && Name[0] == '/' ? Name : "/" + Name), FSize(Size) {
    if (Size < 4)
        throw Exception("Shared memory block too small");
    FMappingHandle = ::shm_open(FName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (FMappingHandle < 0)
        RaiseLastOSError();
    try {
        struct stat st {};
        if (::fstat(FMappingHandle, &st) != 0)
            RaiseLastOSError();
        // Someone else's block could lie to us about the running instance.
        if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
            RaiseOSError(EACCES);
        if (st.st_size < Size && ::ftruncate(FMappingHandle, Size) != 0)
            RaiseLastOSError();
        void* p = ::mmap(nullptr, static_cast<std::size_t>(Size), PROT_READ | PROT_WRITE,
                         MAP_SHARED, FMappingHandle, 0);
        if (p == MAP_FAILED)
            RaiseLastOSError();
        FMemory = p;
    } catch (...) {
        ::close(FMappingHandle);
        throw;
    }
}

TSharedMemory::~TSharedMemory() {
    if (FMemory != nullptr)
        ::munmap(FMemory, static_cast<std::size_t>(FSize));
    if (FMappingHandle >= 0)
        ::close(FMappingHandle);
}

std::uint32_t TSharedMemory::ReadValue() const {
    return __atomic_load_n(static_cast<std::uint32_t*>(FMemory), __ATOMIC_SEQ_CST);
}

void TSharedMemory::WriteValue(std::uint32_t Value) {
    __atomic_store_n(static_cast<std::uint32_t*>(FMemory), Value, __ATOMIC_SEQ_CST);
}

void TSharedMemory::Unlink() {
    ::shm_unlink(FName.c_str());
}

} // namespace ms
