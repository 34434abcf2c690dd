/*
 * Maps a small file into memory so that processes of one user can share a value through it. The
 * constructor does all the checking: it opens the folder, judges it, opens the file through that
 * folder descriptor, judges the file, and only then sizes and maps it. ReadValue and WriteValue
 * work on the first four mapped bytes and rely on a constructor that succeeded. Destruction unmaps
 * and closes but leaves the file in place until Unlink is called.
 */
#include "mssharedmem.h"

#include "core/msexcept.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ms {

namespace {

[[noreturn]] void Refuse(const std::string& Path, const std::string& Why, int Code) {
    throw EOSError(Path + ": " + Why, Code);
}

[[noreturn]] void RefuseErrno(const std::string& Path, int Code) {
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    Refuse(Path, strerror_r(Code, buffer, sizeof buffer), Code);
}

// The mask 0022 covers the write bits of group and others: mode 0755 passes, while 0775 is
// refused.
std::string FolderProblem(const struct stat& St) {
    if (!S_ISDIR(St.st_mode))
        return "not a folder";
    if (St.st_uid != ::geteuid())
        return "the folder belongs to another user";
    if ((St.st_mode & 0022) != 0)
        return "others may write to the folder";
    return {};
}

} // namespace

// Looks the folder up by its path, so the answer holds only for this moment; the constructor
// applies the same rules again to the folder it has opened.
std::string TSharedMemory::CheckFolder(const std::string& Folder) {
    struct stat st {};
    if (::stat(Folder.c_str(), &st) != 0) {
        char buffer[256] = {};
        return strerror_r(errno, buffer, sizeof buffer);
    }
    return FolderProblem(st);
}

TSharedMemory::TSharedMemory(const std::string& Name, std::int32_t Size)
    : FName(Name), FSize(Size) {
    // ReadValue and WriteValue touch four bytes. The test also keeps out negative sizes, which the
    // casts to size_t would turn into huge ones.
    if (Size < 4)
        throw Exception("Shared memory block too small");
    const std::size_t slash = Name.rfind('/');
    if (slash == std::string::npos || slash + 1 == Name.size())
        Refuse(Name, "not the path of a file", EINVAL);
    // "/run/x/block" gives the folder "/run/x" and the entry "block"; for "/block" the part before
    // the slash is empty and the root folder is meant.
    const std::string folder = slash == 0 ? std::string("/") : Name.substr(0, slash);

    // The folder is opened first and the file through it, so what was checked is what is used.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        RefuseErrno(folder, errno);
    struct stat st {};
    if (::fstat(dir, &st) != 0) {
        const int e = errno;
        ::close(dir);
        RefuseErrno(folder, e);
    }
    if (const std::string why = FolderProblem(st); !why.empty()) {
        ::close(dir);
        Refuse(folder, why, EACCES);
    }
    // O_NONBLOCK keeps the open from waiting on a special file before the type check below can
    // refuse it.
    FMappingHandle = ::openat(dir, Name.c_str() + slash + 1,
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    const int openError = errno;
    ::close(dir);
    if (FMappingHandle < 0)
        RefuseErrno(Name, openError);
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed in the handler here.
    try {
        if (::fstat(FMappingHandle, &st) != 0)
            RefuseErrno(Name, errno);
        // Someone else's block could lie to us about the running instance.
        if (!S_ISREG(st.st_mode))
            Refuse(Name, "not a regular file", EACCES);
        if (st.st_uid != ::geteuid())
            Refuse(Name, "the block belongs to another user", EACCES);
        if ((st.st_mode & 0077) != 0)
            Refuse(Name, "others may read or write the block", EACCES);
        // A new or short file grows with zero bytes. A longer one is not cut, since another
        // process may have more of it mapped.
        if (st.st_size < Size && ::ftruncate(FMappingHandle, Size) != 0)
            RefuseErrno(Name, errno);
        void* p = ::mmap(nullptr, static_cast<std::size_t>(Size), PROT_READ | PROT_WRITE,
                         MAP_SHARED, FMappingHandle, 0);
        if (p == MAP_FAILED)
            RefuseErrno(Name, errno);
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

// The descriptor and the mapping stay usable afterwards; a later constructor call with the same
// name creates a new block.
void TSharedMemory::Unlink() {
    ::unlink(FName.c_str());
}

} // namespace ms
